/*
 * Sends a small set of file system calls through one process-wide, replaceable layer. Each wrapper
 * in sys loads the installed FileLayer pointer and hands the call to that object, or calls the
 * system function of the same name when the pointer is null.
 */
#include "zinq/fs/file_layer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace zinq::fs {
namespace {

std::atomic<FileLayer*> g_layer{nullptr};

FileLayer* layer() noexcept { return g_layer.load(std::memory_order_acquire); }

}  // namespace

int FileLayer::syncfs(int fd) { return ::syncfs(fd); }

// Returns the layer that was active, so a caller can put it back later; passing null brings direct
// system calls back. The exchange does not wait for calls already running in the old layer, so
// that object has to outlive them.
FileLayer* install_file_layer(FileLayer* next) noexcept {
  return g_layer.exchange(next, std::memory_order_acq_rel);
}

namespace sys {

int open(const char* path, int flags, mode_t mode) {
  if (FileLayer* l = layer()) return l->open(path, flags, mode);
  return ::open(path, flags, mode);
}

ssize_t write(int fd, const void* data, std::size_t size) {
  if (FileLayer* l = layer()) return l->write(fd, data, size);
  return ::write(fd, data, size);
}

ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset) {
  if (FileLayer* l = layer()) return l->pwritev(fd, iov, count, offset);
  return ::pwritev(fd, iov, count, offset);
}

int fsync(int fd) {
  if (FileLayer* l = layer()) return l->fsync(fd);
  return ::fsync(fd);
}

int fdatasync(int fd) {
  if (FileLayer* l = layer()) return l->fdatasync(fd);
  return ::fdatasync(fd);
}

int syncfs(int fd) {
  if (FileLayer* l = layer()) return l->syncfs(fd);
  return ::syncfs(fd);
}

int ftruncate(int fd, off_t length) {
  if (FileLayer* l = layer()) return l->ftruncate(fd, length);
  return ::ftruncate(fd, length);
}

int rename(const char* from, const char* to) {
  if (FileLayer* l = layer()) return l->rename(from, to);
  return ::rename(from, to);
}

int unlink(const char* path) {
  if (FileLayer* l = layer()) return l->unlink(path);
  return ::unlink(path);
}

}  // namespace sys
}  // namespace zinq::fs
