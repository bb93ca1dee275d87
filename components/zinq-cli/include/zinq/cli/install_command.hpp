// `zinq install`: the programs copied into the install directory, an identity made for the
// custodian, each node and the gateway by their own program's `init`, and each registered as a
// service (custodian first, then the nodes by rising port, then the gateway).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zinq/cli/service_action.hpp"
#include "zinq/cli/start_verification.hpp"

namespace zinq::cli {

// The install's wait for the custodian's discovery socket once its service was started: the
// nodes' init asks the custodian. The clock, the pause and the check are replaceable so that a
// test runs the wait without waiting.
struct CustodianSocketWait {
  std::function<bool(const std::filesystem::path&)> exists;
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::chrono::milliseconds limit{30'000};
  std::chrono::milliseconds interval{500};
  std::FILE* out = stdout;  // the progress text
};

// The real wait: the file system, a sleep, the steady clock, standard output.
[[nodiscard]] CustodianSocketWait real_custodian_socket_wait();

// Nothing when `socket` exists already; else "Waiting for custodian to start..." and a dot a
// pause until it appears (" ready.") or the limit has passed (" timed out (30 s)." and a
// warning). The install goes on either way: true when the socket is there.
bool wait_for_custodian_socket(const std::filesystem::path& socket,
                               const CustodianSocketWait& wait);

struct InstallOptions {
  std::optional<std::filesystem::path> binaries;  // --binaries
  std::optional<std::uint16_t> target_port;       // the command line's --port
  std::uint16_t nodes = 1;
  bool node_only = false, gateway_only = false, zivurerav_only = false;
  bool user = false;
  bool no_start = false;
  // Path variables that the working directory's env files set: a system-mode install does not
  // let a directory it happens to run in choose where root writes.
  std::vector<std::string> env_file_path_variables;
  // Where the custodian's discovery socket appears (none: this user's discovery directory),
  // and how the install waits for it (none: the real wait).
  std::optional<std::filesystem::path> discovery_dir;
  const CustodianSocketWait* custodian_wait = nullptr;
  // When set, each service installed is appended here, for the start check.
  std::vector<InstalledService>* installed = nullptr;
};

// The path variables an install reads (a system-mode install ignores them when an env file of
// the working directory set them).
inline constexpr std::array<std::string_view, 5> kInstallPathVariables = {
    "ZINQ_CONFIG_DIR", "ZINQ_DATA_DIR", "ZINQ_GATEWAY_DATA_DIR", "ZINQ_ZIVURERAV_DATA_DIR",
    "ZINQ_AGE_IDENTITY_FILE"};

// What an `init` prints with "--output json".
struct InitOutput {
  std::string node_id;
  std::string key_id;
  std::string name;
};

// "{...}" with the three string members; others are ignored, a member given twice or anything
// after the object is an error.
[[nodiscard]] std::expected<InitOutput, std::string> parse_init_output(std::string_view text);

// The variables a child `init` never inherits: the identity of whatever node this shell is for.
inline constexpr std::array<std::string_view, 3> kNodeIdentityVariables = {
    "ZINQ_NODE_ID", "ZINQ_NODE_NAME", "ZINQ_NODE_SECRET"};

// The whole command; `places` as for install_daemon_service (its binaries_dir is overridden by
// --binaries). The summary text: one entry per installed service, joined by "\n".
[[nodiscard]] std::expected<std::string, std::string> run_install(const InstallOptions& options,
                                                                  const ServicePlaces& places = {});

}  // namespace zinq::cli
