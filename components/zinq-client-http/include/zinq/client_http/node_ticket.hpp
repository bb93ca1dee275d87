#pragma once
// `zinq node ticket`: the endpoint ticket of a node reached by host and port, made from the
// address record its HTTP endpoint answers at "/node/addr" (plain http on this machine, https
// with verification elsewhere, as the bootstrap asks it). The direct address is the node's QUIC
// port on the host the request went to: 127.0.0.1 for "localhost", else the first address the
// resolver gives (none when it gives none); the relay URL joins when it parses as one.

#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "zinq/core/node_ref.hpp"

namespace zinq::client_http {

inline constexpr std::string_view kTicketNeedsDirectConnection =
    "node ticket requires a direct connection (use --port or --host)";

// The ticket text, or the error text: the direct-connection text above, "failed to build HTTP
// client: {}", "node bootstrap failed: {}", "node bootstrap returned error: {}", "invalid node
// addr response: {}", the port-0 text, "invalid node ID in response: {}".
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_node_ticket(
    core::NodeRef target);

}  // namespace zinq::client_http
