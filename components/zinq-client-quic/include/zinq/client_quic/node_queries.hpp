#pragma once
// The client side of the node-query service ("zinq/node-query/1"): one request opens a stream,
// the node answers with one item per matching profile and an end frame. An answer ends at its
// end frame or at a clean finish between frames; a reset stream or a lost connection is an
// error, never a complete answer, so a list is never passed off as whole when it was cut.
// Every failure is `Protocol` on "zinq/node-query/1" or a connection failure of the client.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "zinq/client_quic/client.hpp"
#include "zinq/client_quic/error.hpp"
#include "zinq/client_quic/exchange.hpp"
#include "zinq/protocol/records/node_criterion.hpp"
#include "zinq/protocol/records/node_query.hpp"

namespace zinq::client_quic {

inline constexpr std::string_view kNodeQueryAlpn = "zinq/node-query/1";

using NodeQueryStream = ItemStream<protocol::NodeQueryStreamItem>;

// Sends the question: version 1, a fresh random request id, the criteria (none leaves the
// member out), the hop limit and the most results wanted.
[[nodiscard]] asio::awaitable<std::expected<NodeQueryStream, QuicClientError>>
open_node_query_stream(QuicClient& client, std::vector<protocol::NodeCriterion> criteria,
                       std::uint16_t max_results, std::uint8_t ttl);

// The next profile; none at the end. "failed to decode NodeQueryStreamItem: {}", "expected
// NodeQueryStreamItem or NodeQueryStreamEnd, got {}", and the frame layer's read errors.
[[nodiscard]] asio::awaitable<std::expected<std::optional<protocol::NodeProfile>, QuicClientError>>
read_node_query_item(NodeQueryStream& stream);

// Every profile of the answer, in arrival order; a failure while reading drops what was read.
[[nodiscard]] asio::awaitable<std::expected<std::vector<protocol::NodeProfile>, QuicClientError>>
query_node_profiles(QuicClient& client, std::vector<protocol::NodeCriterion> criteria,
                    std::uint16_t max_results, std::uint8_t ttl);

// The connected node's own profile (no criteria, one result, no forwarding); `Protocol` "node
// returned no profile" when the answer is empty.
[[nodiscard]] asio::awaitable<std::expected<protocol::NodeProfile, QuicClientError>>
fetch_node_profile(QuicClient& client);

}  // namespace zinq::client_quic
