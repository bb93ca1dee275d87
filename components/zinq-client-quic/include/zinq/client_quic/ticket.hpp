#pragma once
// Endpoint tickets and fetched node addresses.
//
// A ticket is the compact JSON text of an endpoint address (the same text the saved default
// node keeps as its `endpoint_addr`): {"id": 64 hex digits, "addrs": [...]} or the array form
// [id, addrs]; one reader serves both. A `NodeAddrResponse` is what a node's HTTP bootstrap
// address answers: {"node_id", "quic_port", "relay_url"}.

#include <expected>
#include <string>
#include <string_view>

#include "zinq/client_quic/error.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/protocol/records/node_profile.hpp"

namespace zinq::client_quic {

// The address a ticket names; `Parse` "invalid ticket: {}" with the reader's message (its
// line and column) for anything else, trailing bytes other than space, tab, LF and CR
// included.
[[nodiscard]] std::expected<endpoint::EndpointAddr, QuicClientError> parse_endpoint_ticket(
    std::string_view text);

// The ticket text of an address: compact JSON, members "id" then "addrs".
[[nodiscard]] std::string endpoint_ticket_text(const endpoint::EndpointAddr& addr);

// Reads the JSON body of a node-address answer: an object whose other members are skipped;
// "duplicate field `{}`", "missing field `{}`", a `relay_url` of null is absent, `quic_port` a
// whole number from 0 to 65535. Errors carry the JSON reader's text.
[[nodiscard]] std::expected<protocol::NodeAddrResponse, std::string> read_node_addr_response(
    std::string_view body);

// Port 0: "node {} has quic_port=0 — the QUIC endpoint did not bind". No relay URL: a warning
// event "node has no relay URL — production nodes must connect to the global relay network"
// with `node_id`, and success.
[[nodiscard]] std::expected<void, std::string> require_relay_url(
    const protocol::NodeAddrResponse& response);

}  // namespace zinq::client_quic
