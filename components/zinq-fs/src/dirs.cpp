/*
 * Works out the configuration directory, the data directory and the directory that holds the
 * identity manifest. DirEnvironment::from_process takes one snapshot of the variables, the home
 * directory and the working directory, and the functions ending in `_in` decide from that snapshot
 * alone, except that the manifest search also looks at the disk. The functions without the suffix
 * join the two steps. An explicit ZINQ_ variable wins over locations derived from the user's home.
 */
#include "zinq/fs/dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "utf8.hpp"
#include "zinq/fs/fs_error.hpp"

namespace zinq::fs {
namespace {

// A value that is not valid UTF-8 counts as unset, but an empty one is returned as an empty
// string.
std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !detail::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_from_passwd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the default of 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // ERANGE means the buffer was too small. It doubles from 16384 up to 1048576 bytes at most, six
  // steps, and `result` stays null if even that is not enough.
  while (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/') {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, so the text is copied into the path before the buffer goes away.
  return std::filesystem::path(result->pw_dir);
}

std::expected<std::filesystem::path, std::string> process_current_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("current_dir: " + ec.message());
  return dir;
}

// An absolute value as it is; a relative one (the empty one included) under the working dir.
std::expected<std::filesystem::path, std::string> absolute_from(const std::string& value,
                                                                const DirEnvironment& env) {
  std::filesystem::path path(value);
  if (path.is_absolute()) return path;
  // The working directory's error matters only here; an absolute value succeeds even if the
  // working directory could not be read.
  if (!env.current_dir) return std::unexpected(env.current_dir.error());
  // With "/work" as working directory, "conf" gives "/work/conf". The empty value is handled apart
  // because joining it would add a trailing slash, "/work/".
  return value.empty() ? *env.current_dir : *env.current_dir / path;
}

// $XDG_CONFIG_HOME/zinq when that is absolute, else ~/.config/zinq, else nothing.
std::optional<std::filesystem::path> user_config_dir(const DirEnvironment& env) {
  if (env.xdg_config_home && std::filesystem::path(*env.xdg_config_home).is_absolute()) {
    return std::filesystem::path(*env.xdg_config_home) / "zinq";
  }
  if (env.home) return *env.home / ".config" / "zinq";
  return std::nullopt;
}

}  // namespace

DirEnvironment DirEnvironment::from_process() {
  DirEnvironment env{.zinq_config_dir = env_var("ZINQ_CONFIG_DIR"),
                     .xdg_config_home = env_var("XDG_CONFIG_HOME"),
                     .zinq_data_dir = env_var("ZINQ_DATA_DIR"),
                     .home = std::nullopt,
                     .current_dir = process_current_dir()};
  auto home = env_var("HOME");
  // A relative or missing HOME is passed over in favour of the password database, so `home` is
  // absolute whenever it is set.
  if (home && std::filesystem::path(*home).is_absolute()) {
    env.home = std::filesystem::path(*home);
  } else {
    env.home = home_from_passwd();
  }
  return env;
}

std::expected<std::filesystem::path, std::string> config_dir_from_env_in(
    const DirEnvironment& env) {
  if (env.zinq_config_dir) return absolute_from(*env.zinq_config_dir, env);
  if (auto user = user_config_dir(env)) return *user;
  return std::unexpected("Could not determine home directory. Set ZINQ_CONFIG_DIR.");
}

std::expected<std::vector<std::filesystem::path>, std::string> locate_config_dir_in(
    const DirEnvironment& env) {
  // An explicit directory is the sole candidate: neither the user's nor the system's directory is
  // searched after it.
  if (env.zinq_config_dir) {
    auto dir = absolute_from(*env.zinq_config_dir, env);
    if (!dir) return std::unexpected(dir.error());
    return std::vector<std::filesystem::path>{*dir};
  }
  std::vector<std::filesystem::path> candidates;
  if (auto user = user_config_dir(env)) candidates.push_back(*user);
  // The user directory can be the system one: XDG_CONFIG_HOME set to "/etc" gives "/etc/zinq". It
  // is then listed once.
  if (std::ranges::find(candidates, env.system_config_dir) == candidates.end()) {
    candidates.push_back(env.system_config_dir);
  }
  return candidates;
}

std::expected<std::filesystem::path, std::string> resolve_data_dir_in(const DirEnvironment& env) {
  if (env.zinq_data_dir) return absolute_from(*env.zinq_data_dir, env);
  if (env.home) return *env.home / ".local/share/zinq";
  return std::unexpected("Could not determine home directory. Set ZINQ_DATA_DIR.");
}

std::expected<std::filesystem::path, std::string> locate_identity_manifest_in(
    const DirEnvironment& env) {
  auto candidates = locate_config_dir_in(env);
  if (!candidates) return std::unexpected(candidates.error());
  for (const auto& dir : *candidates) {
    struct stat st {};
    // Candidates are tried in order and the first hit wins. stat follows links, and a failure for
    // whatever reason moves on to the next directory.
    if (::stat((dir / kIdentityManifestFileName).c_str(), &st) == 0) return dir;
  }
  // Without a manifest anywhere, the answer is the preferred configuration directory, or its error
  // when no home is known.
  return config_dir_from_env_in(env);
}

std::expected<std::filesystem::path, std::string> config_dir_from_env() {
  return config_dir_from_env_in(DirEnvironment::from_process());
}
std::expected<std::vector<std::filesystem::path>, std::string> locate_config_dir() {
  return locate_config_dir_in(DirEnvironment::from_process());
}
std::expected<std::filesystem::path, std::string> resolve_data_dir() {
  return resolve_data_dir_in(DirEnvironment::from_process());
}
std::expected<std::filesystem::path, std::string> locate_identity_manifest() {
  return locate_identity_manifest_in(DirEnvironment::from_process());
}

}  // namespace zinq::fs
