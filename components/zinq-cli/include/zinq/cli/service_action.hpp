// The one entry through which the client acts on the services of its three server roles: a
// node (zinq-host), a gateway (zinq-gateway) and a custodian (zinq-zivurerav). It resolves the
// service's data directory and identity, prepares an install (port check, data directory, the
// service's own identity env file), installs the role's program, and runs one operation of the
// service controller. The result is the text to print, or one error text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <zinq/core/node_ref.hpp>
#include <zinq/daemon/process_runner.hpp>
#include <zinq/daemon/service_control.hpp>
#include <zinq/node_identity/env.hpp>

namespace zinq::cli {

struct ServiceInstall {
  bool start = true;
  std::vector<std::string> extra_args;
};
struct ServiceUninstall {};
struct ServiceStart {};
struct ServiceStop {};
struct ServiceStatus {};
using ServiceAction =
    std::variant<ServiceInstall, ServiceUninstall, ServiceStart, ServiceStop, ServiceStatus>;

struct ServiceRequest {
  ServiceAction action = ServiceStatus{};
  daemon::ServiceRole role = daemon::ServiceRole::Node;
  // A per-user service; also chosen whenever the client does not run as root.
  bool user_mode = false;
  // The did:key of the gateway's or custodian's own identity; required for those roles.
  std::optional<std::string> gateway_node_id;
  // Which local node a node action means.
  std::optional<core::NodeRef> node_target;
  // The gateway's HTTP port (4242 when absent).
  std::optional<std::uint16_t> gateway_port;
  // On install: the directory holding the service's identity env file, and that file's name
  // (".env.node<N>", ".env.gateway" or ".env.zivurerav"). Only that one file is copied.
  std::optional<std::filesystem::path> env_source_dir;
  std::optional<std::string> env_file_name;
  // The version of the installed programs, shown with the answer.
  std::optional<std::string> version;
};

// Where the action works. The defaults are the machine's own places; tests point every one of
// them into a temporary directory and pass a fake runner.
struct ServicePlaces {
  daemon::ProcessRunner* runner = nullptr;            // none: the real runner
  node_identity::Env* env = nullptr;                  // none: the process environment
  std::optional<std::filesystem::path> unit_dir;      // none: daemon::default_unit_dir
  std::optional<std::filesystem::path> install_dir;   // none: daemon::default_install_dir
  std::optional<std::filesystem::path> binaries_dir;  // none: the running client's directory
  std::filesystem::path system_base = "/var/lib/zinq";
  // Whether the process runs as root (none: ask the system). Not root means user mode.
  std::optional<bool> is_root;
};

inline constexpr std::uint16_t kDefaultGatewayPort = 4242;
inline constexpr std::string_view kBuildNumber = "282";

[[nodiscard]] std::expected<std::string, std::string> install_daemon_service(
    const ServiceRequest& request, const ServicePlaces& places = {});

}  // namespace zinq::cli
