#pragma once
// `zinq node destroy`: all local data of one node (or, with --all, of every local node) removed
// from this machine. A running node reached through its discovery socket (else mDNS) is asked
// to destroy itself over its admin service; otherwise the client deletes the node's directory,
// unless the node's PID file says it still runs. --purge also removes the node's identity: its
// entry in `identities.toml` and its secret in the credential store.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include "zinq/cli/node_command.hpp"
#include "zinq/cli/program_context.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/core/node_ref.hpp"
#include "zinq/discovery_socket/discovery_socket.hpp"
#include "zinq/node_identity/env.hpp"

namespace zinq::cli {

struct NodeDestroyContext {
  node_identity::Env* env = nullptr;  // unset: this process's environment
  discovery_socket::DiscoveryOptions discovery;
  std::chrono::milliseconds mdns_wait{3'000};
  // The warning and the prompt go to `err`; the typed confirmation is read from `in_fd`.
  std::FILE* err = stderr;
  int in_fd = 0;
};

// The node's entry of the `host` list of the identity manifest removed (matched by the node id
// it parses to); no manifest or no entry is nothing to do.
[[nodiscard]] std::expected<void, std::string> remove_identity_from_manifest(
    const node_identity::Env& env, const core::NodeId& node);

// `target`: the node the global options name, when they name one.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_node_destroy(
    NodeCommand::Destroy options, std::optional<core::NodeRef> target, NodeDestroyContext ctx);

// The program's arm: this process's environment, the program's discovery directory and standard
// error, standard input for the confirmation, the target of the global options.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_node_destroy_arm(
    const NodeCommand::Destroy& options, const ArmCall& call);

}  // namespace zinq::cli
