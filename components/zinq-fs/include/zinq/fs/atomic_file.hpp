// AtomicFile: the replacement of one state file in steps. `create` opens a fresh temporary file
// beside the target, `write` appends to it, and `commit` forces it to disk, renames it over the
// target and syncs the directory. Until `commit` succeeds the target is untouched; an AtomicFile
// dropped before that removes its temporary file. A process killed in between leaves the old
// target intact and at most a stray "<name>.tmp.<random>" beside it.
//
// One AtomicFile belongs to one thread at a time; it is movable, not copyable.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "zinq/fs/file_ops.hpp"
#include "zinq/fs/fs_error.hpp"

namespace zinq::fs {

// 16 lower-case hex digits from the kernel's random source (the process id after them when it
// gives fewer bytes): a temporary file's name that concurrent writers do not share; the file is
// still created with O_EXCL.
[[nodiscard]] std::string random_suffix();

class AtomicFile {
 public:
  // Creates the temporary file with O_CREAT|O_EXCL|O_NOFOLLOW under a random name, mode 0600
  // for secret files, else the mode of the existing target (new files: 0666 less the umask).
  // Fails with `Write` naming the temporary path.
  [[nodiscard]] static std::expected<AtomicFile, FsError> create(
      const std::filesystem::path& target, FileSecrecy secrecy = FileSecrecy::Public);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends bytes to the temporary file. Fails with `Write` naming the temporary path.
  [[nodiscard]] std::expected<void, FsError> write(std::span<const std::uint8_t> bytes);

  // fsync, close, rename over the target, fsync the directory. The temporary file is gone
  // afterwards whether this succeeds or not.
  [[nodiscard]] std::expected<void, FsError> commit();

  [[nodiscard]] const std::filesystem::path& temp_path() const { return temp_; }
  [[nodiscard]] const std::filesystem::path& target() const { return target_; }

 private:
  AtomicFile(int fd, std::filesystem::path target, std::filesystem::path temp)
      : fd_(fd), target_(std::move(target)), temp_(std::move(temp)) {}
  void discard();

  int fd_ = -1;  // open while the temporary file exists and is not committed
  std::filesystem::path target_;
  std::filesystem::path temp_;
};

}  // namespace zinq::fs
