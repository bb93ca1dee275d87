#pragma once
// Node resolution: the node a command is aimed at, as a client (nothing dialled yet).
//
// - a node id: its discovery socket (`zinq.<key id>.node`), else mDNS by id;
// - a host and port: the local chain for "localhost", "127.0.0.1" and "::1", the HTTP
//   bootstrap for any other host;
// - a ticket: its address, on an endpoint with relays;
// - anything else: the local chain on port 4242.
//
// The local chain on port P: the discovery socket, the saved default node
// (`default-node.json`), the HTTP bootstrap on localhost:P, mDNS. When the port was given
// explicitly (`--port`, `--host` with a port), only a socket node or saved node with a direct
// address on that port is taken, so a command never lands on another local node than the one
// named.

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "zinq/client_quic/client.hpp"
#include "zinq/client_quic/discovery.hpp"
#include "zinq/core/node_ref.hpp"
#include "zinq/discovery_socket/discovery_socket.hpp"
#include "zinq/fs/dirs.hpp"

namespace zinq::client_quic {

// The service a local node must offer to be taken.
inline constexpr std::string_view kLocalChainAlpn = "zinq/workspace/1";
inline constexpr std::uint16_t kDefaultNodePort = 4242;

struct ConnectOptions {
  // The port of a host-and-port target came from the command line, not the default.
  bool port_given = false;
  discovery_socket::DiscoveryOptions discovery;
  // Where `default-node.json` is looked for; none: this process's environment.
  std::optional<fs::DirEnvironment> dirs;
  MdnsDiscoveryOptions mdns;
};

// The target options of the command line: `--ticket` (or ZINQ_TICKET), `--host`, `--node`,
// `--port`.
struct NodeTargetOptions {
  std::optional<std::string> ticket;
  std::optional<std::string> host;
  std::optional<std::string> node;
  std::optional<std::uint16_t> port;
};

struct NodeTarget {
  core::NodeRef target;
  bool port_given = false;  // the port came from --port or from --host's own port
};

// First match wins: the ticket; the host, split at its last ":" when the rest is a decimal
// port from 0 to 65535 (an optional leading "+"), else the whole text with port 4242 (an
// unbracketed IPv6 address is never split); the node reference (its parse error's text);
// else "localhost" with --port or 4242.
[[nodiscard]] std::expected<NodeTarget, std::string> node_target_from_options(
    const NodeTargetOptions& options);

// A client or the error text to show: "failed to discover node {did}: {}", the bootstrap's
// error display, the ticket's or endpoint's error display, or "no reachable ZINQ node found:
// {}\nIs a node running? Start one with `zinq host start`." with the mDNS step's display.
[[nodiscard]] asio::awaitable<std::expected<QuicClient, std::string>> connect_to_node(
    core::NodeRef target, ConnectOptions options = {});

}  // namespace zinq::client_quic
