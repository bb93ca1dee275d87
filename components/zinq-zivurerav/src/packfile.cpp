/*
 * Wraps the file descriptors behind segment storage: one type holds a directory open to sync its
 * whole file system, the other reads, writes, cuts and syncs one segment. Both own their
 * descriptor, can be moved, and close it when destroyed. Reads and writes name their offset, so no
 * file position is shared between calls. Written bytes are durable only after a later sync, and
 * failures come back as errors carrying the path and the system's text.
 */
#include "zinq/zivurerav/packfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <utility>

#include <zinq/fs/file_layer.hpp>
#include <zinq/fs/file_ops.hpp>

namespace zinq::zivurerav {
namespace {

fs::FsError read_error(const std::filesystem::path& path, int err) {
  return fs::FsError::read(fs::display_path(path), fs::os_error_text(err));
}
fs::FsError write_error(const std::filesystem::path& path, int err) {
  return fs::FsError::write(fs::display_path(path), fs::os_error_text(err));
}

// Linux reports writeback errors through syncfs from 5.8 on; before, it answered 0 whatever
// happened.
bool kernel_reports_syncfs_errors() {
  // Worked out once, on the first call, and kept for the life of the process. A release that
  // cannot be queried or parsed counts as too old, which turns the shared sync off.
  static const bool reports = [] {
    utsname names{};
    if (::uname(&names) != 0) return false;
    int major = 0;
    int minor = 0;
    if (std::sscanf(names.release, "%d.%d", &major, &minor) != 2) return false;
    // 5.15 passes by its minor number and 6.1 by its major alone, while 4.19 fails both tests
    // although 19 is above 8.
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return reports;
}

// File systems whose syncfs writes back every dirty file and flushes the device itself.
bool syncfs_flushes_itself(long type) {
  constexpr long kExt4 = 0xEF53;
  constexpr long kXfs = 0x58465342;
  constexpr long kBtrfs = 0x9123683E;
  constexpr long kF2fs = 0xF2F52010;
  constexpr long kTmpfs = 0x01021994;
  return type == kExt4 || type == kXfs || type == kBtrfs || type == kF2fs || type == kTmpfs;
}

}  // namespace

// Answers nullopt, not an error, whenever one syncfs cannot stand in for a sync per file;
// SegmentSyncs then syncs each segment by itself.
std::optional<FileSystemSync> FileSystemSync::open(const std::filesystem::path& dir) {
  if (!kernel_reports_syncfs_errors()) return std::nullopt;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct statfs about {};
  struct stat st {};
  if (::fstatfs(fd, &about) != 0 || !syncfs_flushes_itself(static_cast<long>(about.f_type)) ||
      ::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // The device number is kept so that a caller can tell which segments lie on this file system and
  // are covered by sync().
  return FileSystemSync(fd, static_cast<std::uint64_t>(st.st_dev), dir);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
FileSystemSync::FileSystemSync(FileSystemSync&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), device_(other.device_), dir_(std::move(other.dir_)) {}

FileSystemSync& FileSystemSync::operator=(FileSystemSync&& other) noexcept {
  // Without this test, assigning an object to itself would close its descriptor and then keep the
  // closed number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    dir_ = std::move(other.dir_);
  }
  return *this;
}

FileSystemSync::~FileSystemSync() {
  if (fd_ >= 0) ::close(fd_);
}

// An error names the directory, since syncfs does not tell which file failed; SegmentSyncs puts
// each segment's own path in its place.
std::expected<void, fs::FsError> FileSystemSync::sync() const {
  if (fs::sys::syncfs(fd_) != 0) return std::unexpected(write_error(dir_, errno));
  return {};
}

SegmentFile::SegmentFile(SegmentFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SegmentFile& SegmentFile::operator=(SegmentFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SegmentFile::~SegmentFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<SegmentFile, fs::FsError> SegmentFile::open_read(
    const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(read_error(path, errno));
  return SegmentFile(fd, path);
}

// Opens an existing file as it is and creates one only when none is there. Despite the name there
// is no O_APPEND: write_all_at puts bytes where its caller says. `created` is set only on success
// and may be null.
std::expected<SegmentFile, fs::FsError> SegmentFile::create_append(
    const std::filesystem::path& path, bool* created) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  bool made = false;
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL keeps `made` truthful: if another process creates the file between the two opens,
    // this one fails with EEXIST instead of claiming it.
    fd = fs::sys::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    made = fd >= 0;
  }
  if (fd < 0) return std::unexpected(write_error(path, errno));
  if (created) *created = made;
  return SegmentFile(fd, path);
}

std::expected<SegmentFile, fs::FsError> SegmentFile::create_new(
    const std::filesystem::path& path) {
  int fd = fs::sys::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(write_error(path, errno));
  return SegmentFile(fd, path);
}

// Fills all of `out` or fails, going on after short reads; when it fails, the front of `out` may
// already be overwritten. An empty `out` succeeds without a read.
std::expected<void, fs::FsError> SegmentFile::read_exact_at(std::uint64_t offset,
                                                            std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(path_, errno));
    }
    if (n == 0) return std::unexpected(fs::FsError::read(fs::display_path(path_), "early eof"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes the buffers back to back from `offset`. A failure can leave some of the bytes in the
// file, so the caller must cut them off or write over them.
std::expected<void, fs::FsError> SegmentFile::write_all_at(
    std::uint64_t offset, std::span<const std::span<const std::uint8_t>> buffers) {
  std::vector<iovec> iov;
  iov.reserve(buffers.size());
  for (auto b : buffers) {
    // Empty buffers are dropped because a call holding nothing else would return 0, which is taken
    // below as a failed write. The cast is needed only because iovec has no const form; pwritev
    // just reads the bytes.
    if (!b.empty()) iov.push_back({const_cast<std::uint8_t*>(b.data()), b.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    // The system refuses more than IOV_MAX buffers in one call, so a longer list goes out over
    // several rounds.
    int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = fs::sys::pwritev(fd_, iov.data() + first, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(write_error(path_, errno));
    }
    if (n == 0) {
      return std::unexpected(
          fs::FsError::write(fs::display_path(path_), "failed to write whole buffer"));
    }
    offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    // Steps past what was written. With buffers of 40 and 100 bytes and n = 60, the first is
    // passed, left becomes 20, and the second resumes 20 bytes in with 80 to go.
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

std::expected<void, fs::FsError> SegmentFile::sync() {
  if (fs::sys::fdatasync(fd_) != 0) return std::unexpected(write_error(path_, errno));
  return {};
}

std::expected<std::uint64_t, fs::FsError> SegmentFile::device() const {
  auto st = status();
  if (!st) return std::unexpected(std::move(st.error()));
  return static_cast<std::uint64_t>(st->st_dev);
}

std::expected<void, fs::FsError> SegmentFile::truncate(std::uint64_t length) {
  if (fs::sys::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    return std::unexpected(write_error(path_, errno));
  }
  return {};
}

std::expected<std::uint64_t, fs::FsError> SegmentFile::length() const {
  auto st = status();
  if (!st) return std::unexpected(std::move(st.error()));
  return static_cast<std::uint64_t>(st->st_size);
}

std::expected<struct stat, fs::FsError> SegmentFile::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return std::unexpected(fs::FsError::read(
        fs::display_path(path_), "metadata query failed: " + fs::os_error_text(errno)));
  }
  return st;
}

// Syncing a file does not by itself make its name durable; a new or removed entry needs its
// directory synced too.
std::expected<void, fs::FsError> sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(fs::FsError::dir(fs::display_path(dir), fs::os_error_text(errno)));
  }
  int rc = fs::sys::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    return std::unexpected(fs::FsError::dir(fs::display_path(dir), fs::os_error_text(err)));
  }
  return {};
}

}  // namespace zinq::zivurerav
