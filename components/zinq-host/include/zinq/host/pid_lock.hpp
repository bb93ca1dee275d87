// zinq.pid in a node directory: a serving node holds an exclusive flock on it for as long as it
// runs (and writes its process id into it), so `destroy` can tell a running node from a stale
// file and never removes the directory of a node that is serving.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace zinq::host {

inline constexpr std::string_view kPidFileName = "zinq.pid";

class PidFileLock {
 public:
  // Creates the file if needed (0600, never through a symbolic link) and takes the exclusive
  // lock without waiting; writes the process id when `write_pid` (on a full disk the file is
  // held empty and wrote_pid() says so). Fails with "{path} is locked by another process" when
  // someone holds it, or the system's text.
  [[nodiscard]] static std::expected<PidFileLock, std::string> acquire(
      const std::filesystem::path& file, bool write_pid = true);
  // Takes the exclusive lock on an existing file without creating one: an absent file gives an
  // empty lock (nothing held, nothing to hold).
  [[nodiscard]] static std::expected<PidFileLock, std::string> acquire_existing(
      const std::filesystem::path& file);

  PidFileLock(PidFileLock&& other) noexcept;
  PidFileLock& operator=(PidFileLock&& other) noexcept;
  PidFileLock(const PidFileLock&) = delete;
  PidFileLock& operator=(const PidFileLock&) = delete;
  // Releases the lock; a lock that wrote the process id removes the file first.
  ~PidFileLock();

  [[nodiscard]] bool holds_file() const { return fd_ >= 0; }
  // False when the disk had no room for the process id: the file is held empty.
  [[nodiscard]] bool wrote_pid() const { return owns_ && wrote_pid_; }

 private:
  PidFileLock(int fd, std::filesystem::path file, bool owns) : fd_(fd), file_(std::move(file)), owns_(owns) {}
  void release() noexcept;

  int fd_ = -1;
  std::filesystem::path file_;
  bool owns_ = false;  // made the file its own: removes it when released
  bool wrote_pid_ = true;
};

}  // namespace zinq::host
