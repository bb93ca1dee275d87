/*
 * Replaces a file in one step, so that a reader of the target finds either the old contents or the
 * new ones. Bytes are collected in a temporary file next to the target; commit syncs and closes
 * it, renames it over the target and syncs the directory, in that order. The calls go create,
 * write as often as needed, then commit. An open descriptor in fd_ means that the object still
 * owns the temporary file and removes it when destroyed, while -1 means that there is nothing left
 * to clean up.
 */
#include "zinq/fs/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include "zinq/fs/file_layer.hpp"

namespace zinq::fs {
namespace {

// Bounds the search for a free temporary name; only a name that already exists leads to another
// attempt.
constexpr int kCreateAttempts = 16;

// A bare name such as "a.toml" has an empty parent path, which open() would reject, so "." stands
// in for it.
std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Syncs the directory so that the rename itself survives a crash. File systems that cannot
// sync a directory say EINVAL; there is nothing more to do on those.
std::expected<void, FsError> sync_directory(const std::filesystem::path& target) {
  const int dfd = ::open(parent_or_dot(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    return std::unexpected(
        FsError::write(display_path(target), "directory sync failed: " + os_error_text(errno)));
  }
  int rc = sys::fsync(dfd);
  // Saved at once because close() may overwrite errno.
  const int err = errno;
  ::close(dfd);
  if (rc != 0 && err != EINVAL) {
    return std::unexpected(
        FsError::write(display_path(target), "directory sync failed: " + os_error_text(err)));
  }
  return {};
}

}  // namespace

// Gives 16 hexadecimal digits for 8 random bytes, high half first: the byte 0x3f becomes "3f".
// Bytes that getrandom did not fill stay zero, and the process id is then appended.
std::string random_suffix() {
  std::array<unsigned char, 8> raw{};
  std::size_t got = 0;
  while (got < raw.size()) {
    const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // fall back to the bytes we have plus the pid below; O_EXCL still guards us
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  if (got < raw.size()) out += std::to_string(::getpid());
  return out;
}

std::expected<AtomicFile, FsError> AtomicFile::create(const std::filesystem::path& target,
                                                      FileSecrecy secrecy) {
  // The mode the new file ends with: 0600 for secrets; the old file's for a replacement; else
  // whatever 0666 and the umask give, as for any new file.
  bool set_mode = false;
  mode_t mode = 0600;
  if (secrecy == FileSecrecy::Secret) {
    set_mode = true;
  } else {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at the target does not pass on the mode of
    // the file it points to. The rename later replaces the link itself.
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      set_mode = true;
      mode = st.st_mode & 07777;
    }
  }
  // When a mode is to be set, the file starts as 0600, so nobody else can open it before fchmod
  // gives it its final mode. Otherwise 0666 lets the umask decide.
  const mode_t create_mode = set_mode ? 0600 : 0666;

  std::filesystem::path temp;
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // Appending to the target's own path keeps both files in one directory, because rename cannot
    // cross file systems.
    temp = target;
    temp += ".tmp." + random_suffix();
    fd = sys::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (fd >= 0) break;
    err = errno;
    if (err != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(FsError::write(display_path(temp), os_error_text(err)));

  // From here the object owns the descriptor and the file, so the error return below also removes
  // the temporary file.
  AtomicFile file(fd, target, temp);
  if (set_mode && ::fchmod(fd, mode) != 0) {
    return std::unexpected(FsError::write(display_path(temp), os_error_text(errno)));
  }
  return file;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // Drops this object's own unfinished file first; overwriting fd_ and temp_ would leak the
    // descriptor and leave the file behind.
    discard();
    fd_ = std::exchange(other.fd_, -1);
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  sys::unlink(temp_.c_str());
}

std::expected<void, FsError> AtomicFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(FsError::write(display_path(temp_), "file is closed"));
  while (!bytes.empty()) {
    const ssize_t n = sys::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FsError::write(display_path(temp_), os_error_text(errno)));
    }
    // A write may take fewer bytes than asked: if 4096 of 10000 are taken, the loop goes on with
    // the remaining 5904.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, FsError> AtomicFile::commit() {
  if (fd_ < 0) return std::unexpected(FsError::write(display_path(temp_), "file is closed"));
  // The data must be durable before the rename, or a crash could leave the target's name on an
  // empty or partial file.
  if (sys::fsync(fd_) != 0) {
    auto error = FsError::write(display_path(temp_), os_error_text(errno));
    discard();
    return std::unexpected(std::move(error));
  }
  // close() can report a deferred write error (NFS); the data is not safe then.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    auto error = FsError::write(display_path(temp_), os_error_text(errno));
    // fd_ is already -1, so discard() would do nothing and the file is unlinked directly.
    sys::unlink(temp_.c_str());
    return std::unexpected(std::move(error));
  }
  if (sys::rename(temp_.c_str(), target_.c_str()) != 0) {
    auto error =
        FsError::write(display_path(target_), "atomic rename failed: " + os_error_text(errno));
    sys::unlink(temp_.c_str());
    return std::unexpected(std::move(error));
  }
  // The rename has already happened, so an error from here means that the new contents are in
  // place but may not survive a crash.
  return sync_directory(target_);
}

}  // namespace zinq::fs
