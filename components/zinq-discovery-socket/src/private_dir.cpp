/*
 * Checks or prepares the discovery directory, with one shared test for its type and owner. The
 * client's check only looks and refuses wide rights, while the listener's preparation may create
 * the directory or narrow its mode.
 */
#include "private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zinq::discovery_socket {

namespace {

// `st` must come from lstat; stat would follow a link and hide it from the first test.
std::expected<void, std::string> check_stat(const std::filesystem::path& dir,
                                            const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return std::unexpected(dir.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(dir.string() + " belongs to uid " + std::to_string(st.st_uid));
  }
  return {};
}

}  // namespace

std::string errno_text(int error) { return std::generic_category().message(error); }

std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir.string() + ": " + errno_text(errno));
  if (auto ok = check_stat(dir, st); !ok) return ok;
  // Mode 0755 leaves 0055 under this mask and is refused; 0700 leaves 0.
  if ((st.st_mode & 0077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected(dir.string() + " has mode " + mode + ", not 0700");
  }
  return {};
}

std::expected<void, std::string> prepare_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(dir.string() + ": " + errno_text(errno));
    if (dir.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (ec) return std::unexpected(dir.parent_path().string() + ": " + ec.message());
    }
    // EEXIST means another process made it in between; the lstat below then judges what is there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(dir.string() + ": " + errno_text(errno));
    }
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir.string() + ": " + errno_text(errno));
  }
  if (auto ok = check_stat(dir, st); !ok) return ok;
  // Runs after the owner check. It also corrects a new directory whose mode was altered by the
  // umask or an inherited setgid bit, such as 02700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(dir.string() + ": " + errno_text(errno));
  }
  return {};
}

}  // namespace zinq::discovery_socket
