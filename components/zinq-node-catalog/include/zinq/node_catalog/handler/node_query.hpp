#pragma once
// The node-query service ("zinq/node-query/1"): an asker opens one bidirectional stream per
// query, writes one request (frame 172) and reads items (173) until one end frame (174). The
// node answers with its own profile, then with matching reachable peers from its catalog, and
// while hops remain it asks its peers the same query with one hop less and relays their
// matching items on the same stream. No node is returned twice on a stream, and a query whose
// request id this node has seen already (it came back around a cycle of peers) gets an empty
// end.
//
// Network input is bounded: request ids are kept for ten minutes and at most 65,536 of them;
// each caller (the verified key of its connection, never anything the request says) gets 30
// forwarded queries a minute, and beyond that its queries are answered from this node alone;
// a forward reaches at most 16 peers, reachable ones first; a peer's relay turn ends after
// `max_results` + 64 frames or 15 seconds, whichever comes first.
//
// The handler is shared by every connection it serves; its request-id memory and rate windows
// take a short lock that is never held across an await. Everything else is per stream.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zinq/core/error/network_error.hpp>
#include <zinq/core/node_id.hpp>
#include <zinq/endpoint/connection.hpp>
#include <zinq/endpoint/connection_error.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/endpoint_addr.hpp>
#include <zinq/node_catalog/node_catalog.hpp>
#include <zinq/protocol/records/node_query.hpp>

namespace zinq::node_catalog {

inline constexpr std::string_view NODE_QUERY_ALPN = "zinq/node-query/1";
inline constexpr const char* kNodeQueryLogTarget = "zinq_node_catalog::node_query";
// The largest hop count honoured; a larger `ttl` is lowered to it.
inline constexpr std::uint8_t NODE_QUERY_MAX_TTL = 5;
// Single-stream mode: how long the server waits for the asker to close after its one stream.
inline constexpr std::chrono::seconds NODE_QUERY_CLOSE_WAIT{5};
inline constexpr std::uint32_t NODE_QUERY_FORWARD_VERSION = 1;
// Connecting to one peer, opening the stream, writing the request and finishing, together.
inline constexpr std::chrono::seconds PEER_FORWARD_TIMEOUT{5};
// Reading one frame from a peer; a new limit starts for every frame.
inline constexpr std::chrono::seconds PEER_ITEM_TIMEOUT{5};
// Every opened peer connection is closed with this application code and reason.
inline constexpr std::uint64_t kPeerCloseCode = 0;
inline constexpr std::string_view kPeerCloseReason = "done";

// The bounds on what callers can make the node keep or do.
inline constexpr std::chrono::minutes kRequestIdLifetime{10};
inline constexpr std::size_t kMaxRequestIds = 65'536;
inline constexpr std::uint32_t kForwardsPerMinute = 30;
inline constexpr std::size_t kMaxRateWindows = 4'096;
inline constexpr std::size_t kMaxForwardTargets = 16;
inline constexpr std::uint32_t kRelayExtraFrames = 64;
inline constexpr std::chrono::seconds kRelayTurnLimit{15};

// Log texts.
inline constexpr const char* kLogAcceptedConnection = "accepted connection";
inline constexpr const char* kLogAcceptBiFailed = "failed to accept bi stream";
inline constexpr const char* kLogStreamError = "node-query stream error";
inline constexpr const char* kLogDuplicateRequest =
    "duplicate request_id — cycle detected, sending empty end";
inline constexpr const char* kLogPeerConnectFailed = "peer probe connect failed";
inline constexpr const char* kLogPeerConnectTimedOut = "peer probe connect timed out";
inline constexpr const char* kLogEndpointCorrupted =
    "peer endpoint corrupted — requesting a process restart";
inline constexpr const char* kCatalogGoneText = "node catalog actor dropped unexpectedly";

using QueryClock = std::chrono::steady_clock;

// Woken when a forward finds the local endpoint's own state broken; the node then restarts.
// Safe to call from any task.
using RestartNotifier = std::function<void()>;
// Dials a peer with an ALPN; by default the endpoint's `connect`.
using PeerConnector = std::function<asio::awaitable<
    std::expected<endpoint::Connection, endpoint::ConnectionError>>(endpoint::EndpointAddr,
                                                                    std::string)>;

// The time limits and bounds the handler works with; tests shorten the waits and step the
// clock.
struct NodeQueryLimits {
  std::chrono::milliseconds forward_timeout = PEER_FORWARD_TIMEOUT;
  std::chrono::milliseconds item_timeout = PEER_ITEM_TIMEOUT;
  std::chrono::milliseconds close_wait = NODE_QUERY_CLOSE_WAIT;
  std::chrono::milliseconds relay_turn = kRelayTurnLimit;
  std::chrono::milliseconds request_id_lifetime = kRequestIdLifetime;
  std::size_t max_request_ids = kMaxRequestIds;
  std::uint32_t forwards_per_minute = kForwardsPerMinute;
  std::size_t max_rate_windows = kMaxRateWindows;
  std::size_t max_forward_targets = kMaxForwardTargets;
  std::uint32_t relay_extra_frames = kRelayExtraFrames;
  std::function<QueryClock::time_point()> clock = [] { return QueryClock::now(); };
};

// The request ids this node has accepted, each kept for `lifetime` and at most `capacity` of
// them (the oldest goes first). Not thread-safe on its own.
class RequestIdMemory {
 public:
  RequestIdMemory(std::chrono::milliseconds lifetime, std::size_t capacity)
      : lifetime_(lifetime), capacity_(capacity) {}
  // True when the id was new (it is now kept); false when it is already present.
  bool insert(const protocol::RequestId& id, QueryClock::time_point now);
  [[nodiscard]] std::size_t size() const { return ids_.size(); }

 private:
  struct Hash {
    std::size_t operator()(const protocol::RequestId& id) const noexcept;
  };
  void expire(QueryClock::time_point now);
  std::chrono::milliseconds lifetime_;
  std::size_t capacity_;
  std::unordered_set<protocol::RequestId, Hash> ids_;
  std::deque<std::pair<QueryClock::time_point, protocol::RequestId>> order_;
};

// Forwarded queries per caller in fixed one-minute windows; at most `max_windows` callers are
// tracked at once, and a caller that finds no free window is not forwarded for. Not
// thread-safe on its own.
class ForwardRateLimit {
 public:
  ForwardRateLimit(std::uint32_t per_minute, std::size_t max_windows)
      : per_minute_(per_minute), max_windows_(max_windows) {}
  // True when `caller` may have one more forwarded query now (and counts it).
  bool allow(const core::NodeId& caller, QueryClock::time_point now);
  [[nodiscard]] std::size_t size() const { return windows_.size(); }

 private:
  struct Window {
    QueryClock::time_point start;
    std::uint32_t count = 0;
  };
  std::uint32_t per_minute_;
  std::size_t max_windows_;
  std::unordered_map<core::NodeId, Window> windows_;
};

// The state of one asker's stream; forwarding adds to `items_sent` and `seen_node_ids`.
struct NodeQueryRound {
  protocol::RequestId request_id{};
  std::vector<protocol::NodeCriterion> criteria;
  std::uint16_t max_results = 0;
  std::uint32_t items_sent = 0;
  std::unordered_set<core::NodeId> seen_node_ids;
  std::uint8_t ttl = 0;  // capped at NODE_QUERY_MAX_TTL
};

// What forwarding needs of the node.
struct ForwardContext {
  NodeCatalog catalog;
  PeerConnector connect;
  RestartNotifier restart_notifier;  // empty: only logged
  NodeQueryLimits limits;
};

// One forward target whose request was sent: its connection and the receiving side.
struct OpenedPeer {
  core::NodeId node_id;
  endpoint::Connection connection;
  endpoint::RecvStream recv;
};

// Turns a failed connect into `Protocol` with the failure's text. A failure of the local
// endpoint's own state is logged as an ERROR and wakes `restart_notifier` when there is one.
[[nodiscard]] core::NetworkError map_peer_connect_error(const endpoint::ConnectionError& failure,
                                                        const RestartNotifier& restart_notifier);

// Connects to `target` with "zinq/node-query/1", opens a stream, writes `request` and
// finishes the sending side.
[[nodiscard]] asio::awaitable<std::expected<OpenedPeer, core::NetworkError>> forward_node_query(
    const PeerConnector& connect, const RestartNotifier& restart_notifier,
    endpoint::EndpointAddr target, const protocol::NodeQueryStreamRequest& request);

// The whole fan-out for one asker's stream: opens the targets one after another (at most
// `max_forward_targets`, reachable ones first), then relays each one's matching new items to
// `asker` in turn. Never fails; returns early when writing to the asker fails.
[[nodiscard]] asio::awaitable<void> forward_and_relay(const ForwardContext& context,
                                                      NodeQueryRound& round,
                                                      std::uint8_t hop_count,
                                                      endpoint::SendStream& asker);

class NodeQueryHandler final : public endpoint::ProtocolHandler {
 public:
  // How one stream ended when it did not fail: served, or the catalog actor is gone (the
  // connection's handling then stops).
  enum class StreamEnd : std::uint8_t { Served, CatalogGone };

  // `serve_multiple_streams`: true on the node (streams one after another until the
  // connection closes), false in the custody service (one stream per connection). An empty
  // `connect` dials through `endpoint`.
  NodeQueryHandler(NodeCatalog catalog, std::shared_ptr<endpoint::Endpoint> endpoint,
                   RestartNotifier restart_notifier, bool serve_multiple_streams,
                   NodeQueryLimits limits = {}, PeerConnector connect = {});

  // The accept operation: serves one connection as its mode says.
  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;
  // The same, with the single-stream mode's failure to accept its stream.
  [[nodiscard]] asio::awaitable<std::expected<void, endpoint::ConnectionError>>
  accept_node_query_connection(endpoint::Connection connection);
  // Serves one stream of a connection from `caller`.
  [[nodiscard]] asio::awaitable<std::expected<StreamEnd, core::NetworkError>>
  handle_node_query_stream(endpoint::BiStream stream, core::NodeId caller);

  [[nodiscard]] std::size_t seen_request_id_count() const;
  [[nodiscard]] std::size_t rate_window_count() const;
  // "NodeQueryHandler": no fields.
  [[nodiscard]] std::string debug_string() const { return "NodeQueryHandler"; }

 private:
  // Check-and-insert of the request id and, for a query that would forward, the caller's
  // rate; false when the id was seen.
  bool admit(const protocol::RequestId& id, const core::NodeId& caller, std::uint8_t& ttl);

  ForwardContext forward_;
  bool serve_multiple_streams_;
  mutable std::mutex mu_;
  RequestIdMemory seen_request_ids_;
  ForwardRateLimit rate_;
};

}  // namespace zinq::node_catalog
