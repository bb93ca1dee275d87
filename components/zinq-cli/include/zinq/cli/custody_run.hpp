#pragma once
// The body of the `custody` group: it talks to the custodian of this machine (found through the
// discovery sockets, else by mDNS) with the key of a node of this machine, since a custodian
// serves only the nodes it knows. One request per command.

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "zinq/cli/custody_command.hpp"
#include "zinq/client_quic/client.hpp"
#include "zinq/client_quic/discovery.hpp"
#include "zinq/discovery_socket/discovery_socket.hpp"
#include "zinq/node_identity/env.hpp"

namespace zinq::cli {

struct CustodyRun {
  discovery_socket::DiscoveryOptions discovery;
  client_quic::MdnsDiscoveryOptions mdns;
  node_identity::Env* env = nullptr;  // none: this process's
};

// A client of a custodian that dials with the local node's key, or the error text: "no
// reachable Zivurerav found: ..." or "custody commands need the identity of a node of this
// machine: {}".
[[nodiscard]] asio::awaitable<std::expected<client_quic::QuicClient, std::string>>
connect_zivurerav(const CustodyRun& run = {});

// The text to print, or the error text.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_custody(
    const CustodyCommand& command, const CustodyRun& run = {});

}  // namespace zinq::cli
