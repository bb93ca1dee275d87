// The bodies of zinq-host's subcommands: the text each prints, or its one failure message.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <zinq/core/node_id.hpp>
#include <zinq/host/cli.hpp>
#include <zinq/node_identity/env.hpp>
#include <zinq/security/secret.hpp>

namespace zinq::telemetry {
class LogRingBuffer;
}

namespace zinq::host {

// What serve hands its main loop: the node to serve, found again (never made afresh).
struct ServeConfig {
  std::filesystem::path host_dir;
  std::string bind_host;
  core::NodeId node;
  security::Secret32 secret;
  std::uint16_t quic_port = 0;  // the node's entry in identities.toml
  bool relay = true;
  bool include_link_local = false;
  bool include_docker = false;
  bool advertise_cgnat = true;
  bool advertise_private = true;
  bool advertise_public = true;
};

// serve's steps before the main loop: the host directory, the local node, its port from
// identities.toml ("no port entry in identities.toml for node {did}") and its secret from
// ZINQ_NODE_SECRET, the region-scoped variable or the credential store; no secret is an error.
[[nodiscard]] std::expected<ServeConfig, std::string> prepare_serve(const Cli& cli,
                                                                   node_identity::Env& env);

// init's port: --port given, else --quic-port given (what the client passes), else
// ZINQ_QUIC_PORT, else 4244.
[[nodiscard]] std::uint16_t init_port(const Cli& cli);

// The log ring and directory the program's logging set up, which serve's logs service reads.
struct ServeLogs {
  std::shared_ptr<telemetry::LogRingBuffer> ring;
  std::optional<std::filesystem::path> dir;
};

// `pool`: the runtime's executor, on which serve starts its long-lived work.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_subcommand(
    const Cli& cli, node_identity::Env& env, asio::any_io_executor pool, ServeLogs logs = {});

}  // namespace zinq::host
