// The system calls through which state files and their directories change. The file code of
// this component (atomic replacement, removal) and the stores built on it (custody segments)
// write, sync, truncate, rename and remove through zinq::fs::sys, never through the C library
// directly. By default those are the plain calls. A test installs a FileLayer to see every one
// of them, for instance FaultInjectingFileLayer, which forgets at a simulated power cut what
// was never synced.
//
// install_file_layer is for tests: it applies to every thread at once and must not race with
// calls in flight. Reads, directory listings and directory creation are not routed.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace zinq::fs {

class FileLayer {
 public:
  virtual ~FileLayer() = default;
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset) = 0;
  virtual int fsync(int fd) = 0;
  virtual int fdatasync(int fd) = 0;
  // Every file and directory of the file system `fd` lies on. A layer that does not override
  // it lets the plain call through: one that counts or fails syncs must override it too.
  virtual int syncfs(int fd);
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
};

// Routes the calls below through `layer` (nullptr: the plain calls again); answers the layer
// that was installed before.
FileLayer* install_file_layer(FileLayer* layer) noexcept;

// The calls as the C library has them (-1 and errno on failure).
namespace sys {
int open(const char* path, int flags, mode_t mode = 0);
ssize_t write(int fd, const void* data, std::size_t size);
ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset);
int fsync(int fd);
int fdatasync(int fd);
// Writes back the data and metadata of the whole file system `fd` lies on: one cache flush of
// the device instead of one per file. Since Linux 5.8 it reports a writeback error that any
// file of that file system met since `fd` was opened (or since its last syncfs); earlier
// kernels answer 0 regardless, so durability code must not rely on it there.
int syncfs(int fd);
int ftruncate(int fd, off_t length);
int rename(const char* from, const char* to);
int unlink(const char* path);
}  // namespace sys

}  // namespace zinq::fs
