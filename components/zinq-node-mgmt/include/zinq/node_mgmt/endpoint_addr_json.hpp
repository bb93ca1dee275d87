#pragma once
// The JSON text form of an endpoint address, shared by connection tickets (compact) and the
// saved default node (pretty): {"id": 64 lower-case hex digits, "addrs": [{"Relay": url} |
// {"Ip": "1.2.3.4:5" | "[::1]:5"} | {"Custom": {"id": n, "data": {"Inline": {"size": n,
// "data": [30 bytes]}} | {"Heap": [bytes]}}}]}.
//
// The reader also takes the array form [id, addrs], skips unknown members, refuses a member
// given twice or missing, and takes the id as 64 hex digits or as 52 characters of unpadded
// base32 in either case; the key must be a point on the curve. Nesting is limited to 128.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "zinq/endpoint/endpoint_addr.hpp"

namespace zinq::node_mgmt {

// No whitespace at all.
[[nodiscard]] std::string endpoint_addr_to_json(const endpoint::EndpointAddr& addr);

// One address and nothing but whitespace after it; the error carries line and column.
[[nodiscard]] std::expected<endpoint::EndpointAddr, std::string> endpoint_addr_from_json(
    std::string_view text);

}  // namespace zinq::node_mgmt
