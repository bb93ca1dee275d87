// Packfile segments on disk: SegmentFile, a file handle with positional reads and writes that
// report failures as FsError naming the file, and WriterLane, one of a workspace's eight
// append writers with the segment it appends to.
//
// A lane writes each entry at the offset it counts (never at whatever the file's end is), and
// cuts the file back to that offset when an append fails part-way, so the offset recorded for
// the next entry is always where its bytes are. Blocking calls; one owner at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include <zinq/fs/fs_error.hpp>

namespace zinq::zivurerav {

class SegmentFile {
 public:
  SegmentFile() = default;
  SegmentFile(SegmentFile&& other) noexcept;
  SegmentFile& operator=(SegmentFile&& other) noexcept;
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;
  ~SegmentFile();

  // An existing file, for reading. Fails with Read.
  [[nodiscard]] static std::expected<SegmentFile, fs::FsError> open_read(
      const std::filesystem::path& path);
  // For reading and writing, created when missing; `created` tells which. Fails with Write.
  [[nodiscard]] static std::expected<SegmentFile, fs::FsError> create_append(
      const std::filesystem::path& path, bool* created = nullptr);
  // A fresh file that must not exist yet, for writing. Fails with Write.
  [[nodiscard]] static std::expected<SegmentFile, fs::FsError> create_new(
      const std::filesystem::path& path);

  // Exactly out.size() bytes from `offset`; a short file fails with "early eof".
  [[nodiscard]] std::expected<void, fs::FsError> read_exact_at(std::uint64_t offset,
                                                               std::span<std::uint8_t> out) const;
  // Every byte of every buffer, in order, from `offset`; partial writes are repeated and a
  // write that takes nothing fails.
  [[nodiscard]] std::expected<void, fs::FsError> write_all_at(
      std::uint64_t offset, std::span<const std::span<const std::uint8_t>> buffers);
  // Forces the written data to the disk (fdatasync). Fails with Write.
  [[nodiscard]] std::expected<void, fs::FsError> sync();
  // The file system the file lies on (its st_dev). Fails with Read, "metadata query failed: {}".
  [[nodiscard]] std::expected<std::uint64_t, fs::FsError> device() const;
  // Cuts the file to `length` bytes. Fails with Write.
  [[nodiscard]] std::expected<void, fs::FsError> truncate(std::uint64_t length);
  // The file's current length. Fails with Read, "metadata query failed: {}".
  [[nodiscard]] std::expected<std::uint64_t, fs::FsError> length() const;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }

 private:
  // fstat of the open file. Fails with Read, "metadata query failed: {}".
  [[nodiscard]] std::expected<struct stat, fs::FsError> status() const;
  SegmentFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Forces a directory's entries (created, renamed, removed files) to the disk.
[[nodiscard]] std::expected<void, fs::FsError> sync_directory(const std::filesystem::path& dir);

// One descriptor on a directory, kept open from the store's start: a syncfs through it forces
// the written data of every file on that directory's file system to the disk, one flush of the
// device for many segments. Since Linux 5.8 it also reports a writeback error that any file
// there met since the descriptor was opened, so a descriptor opened before the store's first
// write misses none of the store's. Only where that report can be trusted is there one:
// Linux 5.8 or later, and a local file system whose syncfs writes back and flushes the device
// itself (ext4, XFS, Btrfs, F2FS, tmpfs); elsewhere (older kernels, FUSE, overlays, network
// file systems) each segment keeps its own fdatasync.
class FileSystemSync {
 public:
  // None where syncfs cannot be trusted, or the directory cannot be opened.
  [[nodiscard]] static std::optional<FileSystemSync> open(const std::filesystem::path& dir);
  FileSystemSync(FileSystemSync&& other) noexcept;
  FileSystemSync& operator=(FileSystemSync&& other) noexcept;
  FileSystemSync(const FileSystemSync&) = delete;
  FileSystemSync& operator=(const FileSystemSync&) = delete;
  ~FileSystemSync();

  [[nodiscard]] std::uint64_t device() const { return device_; }
  // Fails with Write, naming the directory.
  [[nodiscard]] std::expected<void, fs::FsError> sync() const;

 private:
  FileSystemSync(int fd, std::uint64_t device, std::filesystem::path dir)
      : fd_(fd), device_(device), dir_(std::move(dir)) {}
  int fd_ = -1;
  std::uint64_t device_ = 0;
  std::filesystem::path dir_;
};

struct WriterLane {
  std::uint32_t segment_id = 0;  // the segment this lane appends to
  std::uint64_t size = 0;        // where the lane's next entry starts
  SegmentFile segment;
  bool dirty = false;            // appended to since its last sync
};

}  // namespace zinq::zivurerav
