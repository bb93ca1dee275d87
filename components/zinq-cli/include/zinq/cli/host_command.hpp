#pragma once
// The `host` group: the local host daemon (the zinq-host node of this machine): the default
// node, its service (uninstall, start, stop), views of the running node (status, version, logs)
// and maintenance of its local state (compact, keys, recover). Its parsed value (the grammar is private to the program).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "zinq/cli/service_action.hpp"
#include "zinq/client_quic/connect.hpp"
#include "zinq/core/node_ref.hpp"
#include "zinq/daemon/process_runner.hpp"
#include "zinq/node_identity/env.hpp"

namespace zinq::cli {

struct HostCommand {
  struct Default {
    core::NodeRef node_ref;
    friend bool operator==(const Default&, const Default&) = default;
  };
  struct Uninstall {
    bool user = false;
    friend bool operator==(const Uninstall&, const Uninstall&) = default;
  };
  struct Start {
    bool user = false;
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct Stop {
    bool user = false;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Compact {
    friend bool operator==(const Compact&, const Compact&) = default;
  };
  struct Keys {
    friend bool operator==(const Keys&, const Keys&) = default;
  };
  struct Recover {
    std::optional<std::string> name;
    std::optional<std::string> node_id;
    friend bool operator==(const Recover&, const Recover&) = default;
  };
  struct Version {
    friend bool operator==(const Version&, const Version&) = default;
  };
  struct Logs {
    bool follow = false;
    std::optional<std::uint64_t> tail;
    std::optional<std::string> target;
    friend bool operator==(const Logs&, const Logs&) = default;
  };
  std::variant<Default, Uninstall, Start, Stop, Status, Compact, Keys, Recover, Version, Logs>
      value = Status{};
  friend bool operator==(const HostCommand&, const HostCommand&) = default;
};

// What the host group's bodies take beside the parsed command.
struct HostCallContext {
  node_identity::Env* env = nullptr;      // none: this process's environment
  std::optional<core::NodeRef> target;    // the node the global options name, when they do
  bool long_ids = false;                  // --long
  daemon::ProcessRunner* runner = nullptr;  // the compaction's child; none: the real runner
  ServicePlaces places;                   // the service actions
  std::FILE* out = stdout;                // what the compaction printed is passed on here
  std::FILE* err = stderr;
};

// "Config" and, below it, the gateway and the host entries of every manifest found among the
// candidate configuration directories; a text saying there is none when none was found.
[[nodiscard]] std::expected<std::string, std::string> run_host_keys(const HostCallContext& ctx);

// The node's data directory rebuilt from its manifest entry and ZINQ_NODE_SECRET.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_host_recover(
    HostCommand::Recover command, const HostCallContext& ctx);

// `zinq-host --node <name> compact`, the program beside this one, for the chosen local node.
[[nodiscard]] std::expected<std::string, std::string> run_host_compact(const HostCallContext& ctx);

// Where `host default` looks: the node the global options name (or the local chain) and how
// it is reached, with the discovery sockets of this machine.
struct HostDefaultCall {
  client_quic::NodeTarget target;
  client_quic::ConnectOptions connect;
};

// The node the reference names, among the profiles the connected node knows (no forwarding,
// at most 100) and those of this machine's discovery sockets, saved as default-node.json.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_host_default(
    HostCommand::Default command, HostDefaultCall call, const HostCallContext& ctx);

// uninstall, start and stop of the node's service.
[[nodiscard]] std::expected<std::string, std::string> run_host_service_action(
    const HostCommand& command, const HostCallContext& ctx);

}  // namespace zinq::cli
