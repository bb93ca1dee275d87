// Node-query calls of the client.

#include "zinq/client_quic/node_queries.hpp"

#include "zinq/client_quic/service_calls.hpp"

namespace zinq::client_quic {

// Gives the request a new id and opens the item stream on the node-query protocol. `client` is
// taken by reference and must outlive the await.
asio::awaitable<std::expected<NodeQueryStream, QuicClientError>> open_node_query_stream(
    QuicClient& client, std::vector<protocol::NodeCriterion> criteria, std::uint16_t max_results,
    std::uint8_t ttl) {
  protocol::NodeQueryStreamRequest request;
  request.request_id = new_request_id();
  request.criteria = std::move(criteria);
  request.ttl = ttl;
  request.max_results = max_results;
  auto opening = open_item_stream<protocol::NodeQueryStreamItem>(
      client, kNodeQueryAlpn, protocol::MessageType::NodeQueryStreamRequest, request,
      protocol::MessageType::NodeQueryStreamItem, protocol::MessageType::NodeQueryStreamEnd);
  co_return co_await std::move(opening);
}

// Has three outcomes: an error, an empty optional once the stream has ended, or the next profile.
// Callers must test the error first, then the optional.
asio::awaitable<std::expected<std::optional<protocol::NodeProfile>, QuicClientError>>
read_node_query_item(NodeQueryStream& stream) {
  auto reading = stream.next();
  auto item = co_await std::move(reading);
  if (!item) co_return std::unexpected(std::move(item.error()));
  if (!*item) co_return std::optional<protocol::NodeProfile>{};
  co_return std::optional<protocol::NodeProfile>(std::move((*item)->profile));
}

asio::awaitable<std::expected<std::vector<protocol::NodeProfile>, QuicClientError>>
query_node_profiles(QuicClient& client, std::vector<protocol::NodeCriterion> criteria,
                    std::uint16_t max_results, std::uint8_t ttl) {
  auto opening = open_node_query_stream(client, std::move(criteria), max_results, ttl);
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::vector<protocol::NodeProfile> profiles;
  for (;;) {
    auto reading = read_node_query_item(*stream);
    auto item = co_await std::move(reading);
    // An error midway discards the profiles gathered so far; the caller gets either the complete
    // list or the error.
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (!*item) break;
    profiles.push_back(std::move(**item));
  }
  co_return profiles;
}

asio::awaitable<std::expected<protocol::NodeProfile, QuicClientError>> fetch_node_profile(
    QuicClient& client) {
  std::vector<protocol::NodeCriterion> no_criteria;
  // No criteria, at most one result and a ttl of 0. Both numbers are integers and would swap
  // unnoticed: max_results comes before ttl here, while node_query_stream_request takes them the
  // other way round.
  auto opening = open_node_query_stream(client, std::move(no_criteria), 1, 0);
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto reading = read_node_query_item(*stream);
  auto item = co_await std::move(reading);
  if (!item) co_return std::unexpected(std::move(item.error()));
  // A stream that ends without an item is a normal end for the reader but an error here, since one
  // profile has to be returned.
  if (!*item) {
    co_return std::unexpected(
        QuicClientError::protocol(kNodeQueryAlpn, "node returned no profile"));
  }
  co_return std::move(**item);
}

}  // namespace zinq::client_quic
