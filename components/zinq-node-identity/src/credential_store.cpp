/*
 * Keeps each credential in a private file of its own below the configuration directory, and holds
 * the checks such files and their folders must pass. FileCredentialStore::entry resolves the
 * directory from its environment and returns an entry bound to one path; the entry makes the
 * folder only when it is written. Reads go through read_private_file, which env_file.cpp also uses
 * for age identities.
 */
#include <zinq/node_identity/credential_store.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <zinq/fs/atomic_file.hpp>
#include <zinq/fs/file_ops.hpp>

#include "text_util.hpp"

namespace zinq::node_identity {
namespace {

// Values here are a few dozen bytes; anything far larger is not one of ours.
constexpr off_t kMaxPrivateFileBytes = 1 << 20;

// The mask leaves nine permission bits, so three octal digits and the terminator fit: 0100644
// gives "644".
std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03o", static_cast<unsigned>(mode & 0777));
  return buf;
}

class FileCredentialEntry final : public CredentialEntry {
 public:
  explicit FileCredentialEntry(std::filesystem::path file) : file_(std::move(file)) {}

  std::expected<std::optional<std::string>, std::string> read() const override {
    return read_private_file(file_);
  }

  // The folder comes first, so it is owned by this user and has mode 0700 before any byte of the
  // value is written.
  std::expected<void, std::string> write(std::string_view value) const override {
    if (auto dir = ensure_private_dir(file_.parent_path()); !dir) {
      return std::unexpected(dir.error());
    }
    auto file = fs::AtomicFile::create(file_, fs::FileSecrecy::Secret);
    if (!file) return std::unexpected(file.error().to_string());
    if (auto written = file->write(fs::as_bytes(value)); !written) {
      return std::unexpected(written.error().to_string());
    }
    if (auto committed = file->commit(); !committed) {
      return std::unexpected(committed.error().to_string());
    }
    return {};
  }

  std::expected<bool, std::string> remove() const override {
    std::error_code ec;
    // A missing file is not an error here: the result is false, meaning that nothing was stored.
    const bool removed = std::filesystem::remove(file_, ec);
    if (ec) return std::unexpected(fs::display_path(file_) + ": " + ec.message());
    return removed;
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

std::expected<std::optional<std::string>, std::string> read_private_file(
    const std::filesystem::path& file) {
  const std::string shown = fs::display_path(file);
  // O_NOFOLLOW fails with ELOOP when the last path component is a symbolic link; O_NONBLOCK keeps
  // a FIFO at this path from blocking the open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP) return std::unexpected(shown + " is a symbolic link; refusing to read it");
    return std::unexpected(shown + ": " + fs::os_error_text(err));
  }
  struct stat st {};
  std::string problem;
  // The checks use the open descriptor, so they hold for the very file read below even if the path
  // is replaced meanwhile. Modes 0600 and 0400 pass; 0640 leaves 040 under the mask and is
  // refused.
  if (::fstat(fd, &st) != 0) {
    problem = shown + ": " + fs::os_error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = shown + " is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    problem = shown + " is not owned by the current user";
  } else if ((st.st_mode & 077) != 0) {
    problem = shown + " is open to group or others (mode " + mode_text(st.st_mode) +
              ", expected 600)";
  } else if (st.st_size > kMaxPrivateFileBytes) {
    problem = shown + " is too large";
  }
  if (!problem.empty()) {
    ::close(fd);
    return std::unexpected(problem);
  }
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(shown + ": " + fs::os_error_text(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since fstat, so the bytes read are counted too; exactly 1 MiB still
    // passes.
    if (content.size() > static_cast<std::size_t>(kMaxPrivateFileBytes)) {
      ::close(fd);
      return std::unexpected(shown + " is too large");
    }
  }
  ::close(fd);
  return content;
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (auto made = fs::blocking::fs_create_dir_all(dir, 0700); !made) {
    return std::unexpected(made.error().to_string());
  }
  struct stat st {};
  // lstat does not follow a final link, so a symbolic link to a directory fails the directory test
  // below.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fs::display_path(dir) + ": " + fs::os_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(fs::display_path(dir) + " is not a directory");
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fs::display_path(dir) + " is not owned by the current user");
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(fs::display_path(dir) + ": " + fs::os_error_text(errno));
  }
  return {};
}

std::filesystem::path FileCredentialStore::entry_path(const std::filesystem::path& config_dir,
                                                      std::string_view service,
                                                      std::string_view user) {
  // The target name is "user.service"; hex keeps any text out of the path's syntax.
  std::string target(user);
  target += '.';
  target += service;
  // User "ab" and service "c" give "ab.c", stored as 61622e63. Entries are found by this name
  // alone, so another scheme would no longer find those already stored.
  return config_dir / "credentials" /
         detail::lower_hex(reinterpret_cast<const std::uint8_t*>(target.data()), target.size());
}

std::expected<std::unique_ptr<CredentialEntry>, std::string> FileCredentialStore::entry(
    std::string_view service, std::string_view user) const {
  auto config_dir = fs::config_dir_from_env_in(env_.dir_environment());
  if (!config_dir) return std::unexpected(config_dir.error());
  return std::make_unique<FileCredentialEntry>(entry_path(*config_dir, service, user));
}

}  // namespace zinq::node_identity
