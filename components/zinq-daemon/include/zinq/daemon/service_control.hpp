// The node, gateway and custodian programs as systemd services. Every operation runs
// `systemctl` (with `--user` for per-user services) and the account tools through a
// ProcessRunner and reads their exit codes and outputs; unit files are written into a unit
// directory that the caller names, so tests never touch /etc. Operations return the text for
// the caller to print, or one error text; they print nothing themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zinq/daemon/process_runner.hpp"

namespace zinq::daemon {

enum class ServiceRole : std::uint8_t { Node = 0, Gateway = 1, Zivurerav = 2 };

// "node", "gateway", "zivurerav".
[[nodiscard]] std::string_view role_text(ServiceRole role);
// "zinq-host", "zinq-gateway", "zinq-zivurerav".
[[nodiscard]] std::string_view role_program_name(ServiceRole role);
// The label of the first detail line: "Node", or "Port" for a gateway.
[[nodiscard]] std::string_view role_first_label(ServiceRole role);

// System units run under the service account from /etc/systemd/system; user units run as the
// user from $XDG_CONFIG_HOME/systemd/user under `systemctl --user`.
enum class ServiceMode : std::uint8_t { System, User };

// User mode when asked for, or whenever the client does not run as root.
[[nodiscard]] ServiceMode resolve_service_mode(bool user_requested);
// "system" or "user".
[[nodiscard]] std::string_view mode_text(ServiceMode mode);
// /etc/systemd/system, or $XDG_CONFIG_HOME/systemd/user ($HOME/.config when unset).
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_unit_dir(ServiceMode mode);

// The system account that system-mode services run under and that owns their data directories.
inline constexpr std::string_view kServiceUser = "zinq";

// What one service operation works on.
struct ServiceDefinition {
  std::string name;          // the unit's name without ".service", see service_name
  std::string display_name;  // the unit's Description
  std::filesystem::path executable;
  std::string node_key;  // the did:key text after "did:key:"
  std::filesystem::path data_dir;
  std::vector<std::string>
      extra_args;  // appended to the program's arguments, one argv element each
  std::optional<std::uint16_t> gateway_port;  // a gateway's HTTP port
  ServiceRole role = ServiceRole::Node;
  // Units this one starts after and wants (a node names its custodian's unit here).
  std::vector<std::string> after_units;
  // Variables the program runs with (Environment=), e.g. where its data lies.
  std::vector<std::pair<std::string, std::string>> environment;
};

// The role's program name, "-", and the suffix: "zinq-host-z6Mk...".
[[nodiscard]] std::string service_name(ServiceRole role, std::string_view suffix);
// "<name>.service".
[[nodiscard]] std::string unit_file_name(std::string_view name);

// The program's argument vector as the unit starts it (executable first):
//   node:       <exe> --node <key> serve --daemon <extra...>
//   gateway:    <exe> serve --http-port <port|?> --daemon <extra...>
//   zivurerav:  <exe> serve --data-dir <data dir> <extra...>
[[nodiscard]] std::vector<std::string> service_argv(const ServiceDefinition& definition);

// One ExecStart= command line from an argument vector: plain words stay bare, others are
// double-quoted with `\` and `"` escaped; `%` and `$` are doubled everywhere so that systemd
// neither expands specifiers nor variables. A newline or any other control character cannot be
// carried and is refused: "cannot put {} into a unit file: control character".
[[nodiscard]] std::expected<std::string, std::string> systemd_exec_line(
    std::span<const std::string> argv);

// The whole unit file of the service in the mode.
[[nodiscard]] std::expected<std::string, std::string> unit_file_text(
    const ServiceDefinition& definition,
                                                                     ServiceMode mode);

// The aligned label-and-value line: two spaces, "<label>:" padded to 10 characters, a space,
// the value.
[[nodiscard]] std::string format_detail_line(std::string_view label, std::string_view value);
// The same with "true" or "false".
[[nodiscard]] std::string format_detail_line_bool(std::string_view label, bool value);

// The value after `label` on the first line of `output` that starts with it, trimmed;
// "missing {label} in version output" when no line has it or its value is empty.
[[nodiscard]] std::expected<std::string, std::string> version_output_field(std::string_view output,
                                                                           std::string_view label);

// Port checks before a gateway install (TCP on 0.0.0.0 and ::).
[[nodiscard]] bool wait_for_port_free(std::uint16_t port, unsigned attempts);
[[nodiscard]] std::expected<void, std::string> check_port_free(std::uint16_t port);

// What systemd reports of a unit: whether it is known (LoadState other than "not-found") and
// whether it is running (ActiveState "active").
struct UnitState {
  bool loaded = false;
  bool active = false;
};

class ServiceController {
 public:
  // `unit_dir` is where unit files are written and removed (see default_unit_dir).
  ServiceController(ProcessRunner& runner, ServiceMode mode, std::filesystem::path unit_dir);

  [[nodiscard]] ServiceMode mode() const { return mode_; }
  [[nodiscard]] const std::filesystem::path& unit_dir() const { return unit_dir_; }

  // `systemctl [--user] <args...>`: the trimmed standard output, or
  // "failed to run systemctl {args}: {os error}" / "systemctl {args} failed: {stderr, else
  // stdout}".
  [[nodiscard]] std::expected<std::string, std::string> run_systemctl(
      std::vector<std::string> args);

  // Whether the unit is known to systemd (LoadState other than "not-found").
  [[nodiscard]] std::expected<bool, std::string> service_exists(std::string_view name);
  // Both states from one `systemctl show -p LoadState -p ActiveState <unit>`.
  [[nodiscard]] std::expected<UnitState, std::string> unit_state(std::string_view name);
  // Whether it is active; "service not installed: {}" for a unit systemd does not know.
  [[nodiscard]] std::expected<bool, std::string> service_is_running(std::string_view name);

  // Unit file, data directory with its owner and mode, enable (which has systemd reload its
  // units), and start when asked. "Service {} is already installed" when the unit exists
  // (nothing else done).
  [[nodiscard]] std::expected<std::string, std::string> create_service(
      const ServiceDefinition& definition,
                                                                       bool start);
  // The same for a unit its caller has just found absent (service_exists), without asking
  // systemd again: each systemctl call is a process and, for a real systemd, a bus round trip.
  [[nodiscard]] std::expected<std::string, std::string> create_absent_service(
      const ServiceDefinition& definition, bool start);
  // "Started systemd service {}"; "service not installed: {}" for an unknown unit.
  [[nodiscard]] std::expected<std::string, std::string> start_service(
      const ServiceDefinition& definition);
  [[nodiscard]] std::expected<std::string, std::string> start_service(std::string_view name);
  // "Stopped systemd service {}", or "Service {} is not running" without stopping anything.
  [[nodiscard]] std::expected<std::string, std::string> stop_service(
      const ServiceDefinition& definition);
  [[nodiscard]] std::expected<std::string, std::string> stop_service(std::string_view name);
  // stop, disable, unit file removed, daemon-reload: "Uninstalled systemd service {}", or
  // "Service {} is already absent".
  [[nodiscard]] std::expected<std::string, std::string> uninstall_service(
      const ServiceDefinition& definition);
  // "{role} service status ({mode} mode):" and its detail lines, with Version and Build when
  // `<executable> version` answers both.
  [[nodiscard]] std::expected<std::string, std::string> service_status(
      const ServiceDefinition& definition);

  // The names (without ".service") of the unit files in the unit directory that belong to the
  // role, sorted.
  [[nodiscard]] std::vector<std::string> installed_services(ServiceRole role) const;

 private:
  std::expected<void, std::string> prepare_data_dir(const ServiceDefinition& definition);

  ProcessRunner& runner_;
  ServiceMode mode_;
  std::filesystem::path unit_dir_;
};

}  // namespace zinq::daemon
