#pragma once
// Between the peer addresses that records carry (zinq/protocol/records) and the endpoint's
// own address type: conversions both ways, the dial address of a node profile, and the
// summary of a node's own address once its endpoint is bound. These live here because the
// endpoint sits above the wire protocol.
//
// Stateless functions, safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/protocol/records/node_profile.hpp"

namespace zinq::endpoint {

[[nodiscard]] EndpointAddr endpoint_addr_from_peer_address(const protocol::PeerAddress& peer);
[[nodiscard]] protocol::PeerAddress peer_address_from_endpoint_addr(const EndpointAddr& addr);

// The address to dial a profile's node with (see protocol::node_profile_to_endpoint_addr: at
// most 12 IP socket addresses, those learned through local discovery first, relays after
// each source's IP addresses, no custom addresses).
[[nodiscard]] EndpointAddr dial_addr_of_profile(const protocol::NodeProfile& profile);

// The node's address summary: its key as 64 lower-case hex digits, the relay it uses (if any)
// and its bound QUIC port. A port of 0 means the endpoint did not bind, an internal fault:
// "node {} has quic_port=0 — the QUIC endpoint did not bind". Without a relay it logs the
// warning "node has no relay URL — production nodes must connect to the global relay
// network" (field `node_id`) and still returns the summary.
[[nodiscard]] std::expected<protocol::NodeAddrResponse, std::string> check_relay_configured(
    std::string node_id, std::uint16_t quic_port, std::optional<std::string> relay_url);

}  // namespace zinq::endpoint
