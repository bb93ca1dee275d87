#pragma once
// The client side of the node-query service ("zinq/node-query/1"): one request opens a stream,
// the node answers with one item per matching profile and an end frame. A stream ends at its
// end frame or at a clean finish between frames; a reset stream or a lost connection is an
// error, never a complete answer.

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

namespace zinq::cli {

inline constexpr std::string_view kNodeQueryAlpn = "zinq/node-query/1";

using NodeQueryStream = client_quic::ItemStream<protocol::NodeQueryStreamItem>;

// Sends the question (a fresh request id; no criteria leaves the member out).
[[nodiscard]] asio::awaitable<std::expected<NodeQueryStream, client_quic::QuicClientError>>
open_node_query_stream(client_quic::QuicClient& client,
                       std::vector<protocol::NodeCriterion> criteria, std::uint8_t ttl,
                       std::uint16_t max_results);

// The next profile; none at the end.
[[nodiscard]] asio::awaitable<
    std::expected<std::optional<protocol::NodeProfile>, client_quic::QuicClientError>>
read_node_query_item(NodeQueryStream& stream);

// The connected node's own profile (no criteria, one result, no forwarding); `Protocol` "node
// returned no profile" when the answer is empty.
[[nodiscard]] asio::awaitable<std::expected<protocol::NodeProfile, client_quic::QuicClientError>>
fetch_node_profile(client_quic::QuicClient& client);

}  // namespace zinq::cli
