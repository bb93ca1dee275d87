/*
 * Takes an exclusive, non-blocking flock on a file and holds it for the lifetime of a movable
 * object. One way in creates the file and can write the process id into it; the other locks only a
 * file that already exists. Both hand the descriptor to the object, whose release step closes it,
 * which drops the lock, and first unlinks the file if this object wrote to it.
 */
#include <zinq/host/pid_lock.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace zinq::host {
namespace {

std::string system_text(const std::filesystem::path& file, int error) {
  return file.string() + ": " + std::strerror(error);
}

}  // namespace

std::expected<PidFileLock, std::string> PidFileLock::acquire(const std::filesystem::path& file,
                                                             bool write_pid) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_text(file, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unexpected(file.string() + " is locked by another process");
    return std::unexpected(system_text(file, error));
  }
  // From here the object closes the descriptor on every return; with owns_ false the file itself
  // stays.
  PidFileLock lock(fd, file, false);
  if (write_pid) {
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0) return std::unexpected(system_text(file, errno));
    // Set before the write, so a write error that ends the start also removes the file it had just
    // emptied.
    lock.owns_ = true;
    if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      // A full disk leaves the file empty, and the lock is what keeps a second serve and
      // `destroy` away: the node still serves what it holds. Any other failure ends the start.
      const int error = errno;
      if (error != ENOSPC && error != EDQUOT) return std::unexpected(system_text(file, error));
      (void)::ftruncate(fd, 0);
      lock.wrote_pid_ = false;
    }
  }
  return lock;
}

std::expected<PidFileLock, std::string> PidFileLock::acquire_existing(
    const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing file counts as success: descriptor -1 means nothing is locked, and release()
    // returns at once.
    if (errno == ENOENT) return PidFileLock(-1, file, false);
    return std::unexpected(system_text(file, errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unexpected(file.string() + " is locked by another process");
    return std::unexpected(system_text(file, error));
  }
  return PidFileLock(fd, file, false);
}

// The source is left with -1, so its copied owns_ can no longer unlink the file.
PidFileLock::PidFileLock(PidFileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_(std::move(other.file_)),
      owns_(other.owns_),
      wrote_pid_(other.wrote_pid_) {}

PidFileLock& PidFileLock::operator=(PidFileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    file_ = std::move(other.file_);
    owns_ = other.owns_;
    wrote_pid_ = other.wrote_pid_;
  }
  return *this;
}

PidFileLock::~PidFileLock() { release(); }

void PidFileLock::release() noexcept {
  if (fd_ < 0) return;
  // Removed while still locked, so no other process can take over a file about to vanish.
  if (owns_) ::unlink(file_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace zinq::host
