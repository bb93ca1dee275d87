// FaultInjectingFileLayer: a FileLayer for tests that simulates losing power. It watches every
// routed call on paths under one root directory and remembers what a power cut would keep:
//
// - file data: bytes written since the file's last fsync/fdatasync are not durable. At a cut a
//   file is cut back to its length at that sync, and bytes it had then are put back where they
//   were overwritten or truncated away;
// - names: an entry of a directory (a created, renamed or removed file; a file or directory
//   made by anyone, LMDB included) is durable only once that directory has been fsynced. At a
//   cut, entries made since then disappear and entries removed or replaced since then come
//   back with their durable bytes. A directory never synced since it was made keeps nothing.
//
// - syncfs: a syncfs through a descriptor of a file under the root makes everything under the
//   root durable at once, the bytes of every file and the entries of every directory, as the
//   real call does for the whole file system (which the root is taken to be).
//
// What exists under the root when the layer is made counts as durable. Calls it cannot route
// (LMDB's own writes, std::filesystem removals) count as durable at once; only their names
// follow the directory rule. Inode numbers of files removed around the layer may be reused
// without it noticing, so tests remove files through the routed calls.
//
// fail_after(n) makes the machine lose power after n more routed calls that change something
// under the root: from then on every such call fails with EIO and changes nothing. The test
// then closes everything that uses the files, calls power_cut(), which rewrites the tree to
// what the disk would hold, and reopens.
//
// A sync under the root only updates the layer's bookkeeping; the real one is skipped, since
// the durable state is the layer's to decide. Thread-safe: one mutex around every call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "zinq/fs/file_layer.hpp"

namespace zinq::fs {

class FaultInjectingFileLayer final : public FileLayer {
 public:
  explicit FaultInjectingFileLayer(std::filesystem::path root);
  ~FaultInjectingFileLayer() override;
  FaultInjectingFileLayer(const FaultInjectingFileLayer&) = delete;
  FaultInjectingFileLayer& operator=(const FaultInjectingFileLayer&) = delete;

  // Power goes after `calls` more changing calls under the root.
  void fail_after(std::uint64_t calls);
  // Changing calls under the root that went through since the layer was made or last cut.
  [[nodiscard]] std::uint64_t calls() const;
  // True once the power has gone.
  [[nodiscard]] bool failed() const;
  // Rewrites the tree under the root to what a power cut now leaves, then starts afresh with
  // that as the durable state and the power back on. The error names what could not be done.
  [[nodiscard]] std::expected<void, std::string> power_cut();

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset) override;
  int fsync(int fd) override;
  int fdatasync(int fd) override;
  int syncfs(int fd) override;
  int ftruncate(int fd, off_t length) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;

 private:
  struct State;
  int sync(int fd, bool data_only);
  std::unique_ptr<State> state_;
};

// Installs a layer for the life of the scope and restores the previous one after it.
class ScopedFileLayer {
 public:
  explicit ScopedFileLayer(FileLayer& layer) : previous_(install_file_layer(&layer)) {}
  ~ScopedFileLayer() { install_file_layer(previous_); }
  ScopedFileLayer(const ScopedFileLayer&) = delete;
  ScopedFileLayer& operator=(const ScopedFileLayer&) = delete;

 private:
  FileLayer* previous_;
};

}  // namespace zinq::fs
