// The configuration and data directories of the programs, resolved from the environment with
// fixed fallbacks (ZINQ_CONFIG_DIR, then $XDG_CONFIG_HOME/zinq, then ~/.config/zinq; the system
// directory /etc/zinq; ZINQ_DATA_DIR, then ~/.local/share/zinq). Nothing is cached: each call
// reads the environment anew.
//
// The resolvers read the process environment; the `_in` forms take a snapshot instead, so the
// rules can be exercised without touching the process. Errors are plain texts; a caller that
// needs an FsError wraps one with FsError::path_resolution.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zinq::fs {

// What the resolvers look at. A variable that is unset or not valid UTF-8 is absent.
struct DirEnvironment {
  std::optional<std::string> zinq_config_dir;  // ZINQ_CONFIG_DIR
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME
  std::optional<std::string> zinq_data_dir;    // ZINQ_DATA_DIR
  // The user's home directory: $HOME when absolute, else the password database's entry.
  std::optional<std::filesystem::path> home;
  // The working directory, or the "current_dir: {}" text when it cannot be read.
  std::expected<std::filesystem::path, std::string> current_dir;
  // The system-wide configuration directory.
  std::filesystem::path system_config_dir = "/etc/zinq";

  // A snapshot of this process's environment.
  [[nodiscard]] static DirEnvironment from_process();
};

inline constexpr const char* kIdentityManifestFileName = "identities.toml";

[[nodiscard]] std::expected<std::filesystem::path, std::string> config_dir_from_env();
[[nodiscard]] std::expected<std::filesystem::path, std::string> config_dir_from_env_in(
    const DirEnvironment& env);

// Candidate configuration directories in order: ZINQ_CONFIG_DIR alone when set; otherwise the
// user-level directory (when one can be found) and /etc/zinq, never listed twice.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> locate_config_dir();
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> locate_config_dir_in(
    const DirEnvironment& env);

[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_data_dir();
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_data_dir_in(
    const DirEnvironment& env);

// The first candidate directory that already holds identities.toml, else config_dir_from_env.
// Reads file metadata directly (cheap, synchronous).
[[nodiscard]] std::expected<std::filesystem::path, std::string> locate_identity_manifest();
[[nodiscard]] std::expected<std::filesystem::path, std::string> locate_identity_manifest_in(
    const DirEnvironment& env);

}  // namespace zinq::fs
