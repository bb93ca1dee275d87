// The node-query server, its fan-out to peers and the bounds on both.

#include "zinq/node_catalog/handler/node_query.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include <zinq/core/uuid.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/endpoint/profile_addr.hpp>
#include <zinq/protocol/message_type.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::node_catalog {

using telemetry::field;

namespace {

// Gives an id to the one answer that has no request to echo: the end frame sent when a stream
// opens with something other than a query. The array starts zeroed and is filled from the front,
// so it has to be at least as long as the UUID.
protocol::RequestId fresh_request_id() {
  protocol::RequestId id{};
  const core::Uuid uuid = core::uuid_v4();
  std::copy(uuid.bytes.begin(), uuid.bytes.end(), id.begin());
  return id;
}

core::NetworkError protocol_error(std::string text) {
  return core::NetworkError::Protocol{std::move(text)};
}

// Looks at the kind of each criterion, not at the sample size it may carry. The query handler uses
// the answer to decide whether its peers have to be shuffled before the limit cuts the list.
bool has_random_sample(const std::vector<protocol::NodeCriterion>& criteria) {
  return std::any_of(criteria.begin(), criteria.end(), [](const protocol::NodeCriterion& c) {
    return std::holds_alternative<protocol::NodeCriterion::RandomSample>(c.value);
  });
}

// One generator for each thread, seeded on that thread's first call, so no lock is needed. Do not
// hold the reference across a co_await: the coroutine may resume on another thread and would then
// share this one's generator.
std::mt19937_64& thread_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

// Both the id and the profile come in by reference and must stay alive until the returned
// awaitable is done. The item built from them sits in this coroutine's frame for the whole write.
asio::awaitable<std::expected<void, protocol::ProtocolError>> write_item(
    endpoint::SendStream& stream, const protocol::RequestId& request_id,
    const protocol::NodeProfile& profile) {
  const protocol::NodeQueryStreamItem item{request_id, profile};
  auto writing = endpoint::write_frame(stream, protocol::MessageType::NodeQueryStreamItem, item);
  co_return co_await std::move(writing);
}

// The end frame, then the finish; failures of either are of no use to anyone and ignored.
asio::awaitable<void> write_end_and_finish(endpoint::SendStream& stream,
                                           const protocol::RequestId& request_id,
                                           std::uint32_t count) {
  const protocol::NodeQueryStreamEnd end{request_id, count};
  auto writing = endpoint::write_frame(stream, protocol::MessageType::NodeQueryStreamEnd, end);
  (void)co_await std::move(writing);
  // Runs even when the end frame could not be written, because that result has been discarded.
  auto finishing = stream.finish();
  (void)co_await std::move(finishing);
}

// The captured pointer keeps the endpoint alive as long as the connector exists. The coroutine
// reads it through the lambda object, so the connector itself must outlive every connect it has
// started.
PeerConnector endpoint_connector(std::shared_ptr<endpoint::Endpoint> ep) {
  return [ep = std::move(ep)](endpoint::EndpointAddr addr, std::string alpn)
             -> asio::awaitable<std::expected<endpoint::Connection, endpoint::ConnectionError>> {
    // Without an endpoint the handler can still answer from its catalog. Each forward then fails
    // here as a closed endpoint, a kind that does not set off the restart notifier.
    if (!ep) {
      co_return std::unexpected(endpoint::ConnectionError{
          endpoint::ConnectionError::Kind::EndpointClosed, 0, {}});
    }
    auto connecting = ep->connect(std::move(addr), std::move(alpn));
    co_return co_await std::move(connecting);
  };
}

// Reads one frame of a peer's answer within `limit`; none when the limit passed first.
asio::awaitable<std::optional<std::expected<protocol::TypedFrame, protocol::ProtocolError>>>
read_peer_frame(endpoint::RecvStream& recv, std::chrono::milliseconds limit) {
  auto reading = endpoint::read_frame(recv);
  auto bounded = runtime::timeout(limit, std::move(reading));
  auto got = co_await std::move(bounded);
  // Two layers come back: an empty optional is the time limit, an error inside it is the peer's
  // stream. The relay loop ends the peer's turn on either.
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// PeerDone covers each way a turn can end on the peer's side, timeouts and broken streams
// included, and the next peer is tried. AskerFailed means that reading further peers would serve
// nobody.
enum class Turn : std::uint8_t { PeerDone, AskerFailed };

// One opened peer's turn: reads its frames and relays the matching new items.
asio::awaitable<Turn> relay_peer(const ForwardContext& context, NodeQueryRound& round,
                                 OpenedPeer& peer, endpoint::SendStream& asker) {
  const auto& limits = context.limits;
  const auto deadline = limits.clock() + limits.relay_turn;
  // Both numbers are widened to 64 bits before the addition, so a huge max_results cannot wrap
  // round to a small bound. With max_results 10 and 5 extra frames, at most 15 frames are read
  // from this peer, whatever they hold.
  const std::uint64_t max_frames =
      std::uint64_t{round.max_results} + std::uint64_t{limits.relay_extra_frames};
  std::uint64_t frames = 0;
  while (round.items_sent < round.max_results && frames < max_frames) {
    const auto now = limits.clock();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The wait is the smaller of the turn's remainder and the per-item limit: with 300 ms left and
    // an item limit of 2 s, it is 300 ms. A peer that trickles items therefore cannot stretch its
    // turn. A remainder under one millisecond truncates to zero.
    auto reading = read_peer_frame(peer.recv, std::min(left, limits.item_timeout));
    auto frame = co_await std::move(reading);
    // Counted before the frame is looked at, so undecodable, unwanted and repeated items use up
    // the frame budget too. Otherwise a peer sending nothing but those would be held back by the
    // clock alone.
    ++frames;
    // The peer's own end frame leaves the loop here as well, like any other type that is not an
    // item. The count it carries is not read.
    if (!frame || !*frame || (**frame).type != protocol::MessageType::NodeQueryStreamItem) break;
    auto item = protocol::decode_node_query_stream_item((**frame).payload);
    if (!item) continue;
    // The peer's own filtering is not relied on. The check comes before the id is marked as seen,
    // so a profile that fails it does not block a matching one for the same node from a later
    // peer.
    if (!protocol::criteria_match(round.criteria, item->profile)) continue;
    // False for a node that this node's catalog or an earlier peer has already accounted for.
    if (!round.seen_node_ids.insert(item->profile.node_id).second) continue;
    // The item is rebuilt with the round's request id; the id inside the peer's item is not passed
    // on.
    auto writing = write_item(asker, round.request_id, item->profile);
    auto written = co_await std::move(writing);
    if (!written) co_return Turn::AskerFailed;
    // Counted after a successful write, so the total in the end frame agrees with the items
    // written.
    ++round.items_sent;
  }
  co_return Turn::PeerDone;
}

}  // namespace

// ---- bounds

std::size_t RequestIdMemory::Hash::operator()(const protocol::RequestId& id) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // Copying the bytes avoids any alignment demand on the id, which must hold at least 16 bytes.
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  // The second half is multiplied by an odd constant before the XOR. With a plain a ^ b, every id
  // with two equal halves would hash to zero, and swapping the halves of an id would give the same
  // hash.
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

// The queue is in order of arrival, so the walk can stop at the first entry still young enough. An
// age equal to the lifetime counts as expired: with 60 s, an id stored at 0 s is gone at 60 s. The
// set and the queue must hold the same ids, so each removal touches both.
void RequestIdMemory::expire(QueryClock::time_point now) {
  while (!order_.empty() && now - order_.front().first >= lifetime_) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
}

// True means the id is new and the query should be served. A repeat returns before the queue is
// touched, so it does not renew the id's lifetime. There is no lock in here; admit holds the
// handler's mutex around the call.
bool RequestIdMemory::insert(const protocol::RequestId& id, QueryClock::time_point now) {
  expire(now);
  if (ids_.contains(id)) return false;
  // Full of live ids: the oldest goes. A forwarded query comes back within seconds, so only
  // a flood of fresh ids pushes out one that still matters, and that costs one repeated
  // answer, never a loop (the hop count still ends it).
  while (!order_.empty() && ids_.size() >= capacity_) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
  // A capacity of zero switches the memory off: nothing is stored and each id passes as new.
  if (capacity_ == 0) return true;
  ids_.insert(id);
  order_.emplace_back(now, id);
  return true;
}

// Counts in fixed windows that start with a caller's own first counted query, not on the clock's
// minute. With a limit of 3, calls one to three pass and the fourth is refused until 60 s after
// the window began. Needs the caller's lock, like the id memory.
bool ForwardRateLimit::allow(const core::NodeId& caller, QueryClock::time_point now) {
  auto it = windows_.find(caller);
  if (it == windows_.end()) {
    if (windows_.size() >= max_windows_) {
      // The sweep runs just when the table is full. Windows a minute old would be reset on their
      // next use anyway, so dropping them forgets no count that still matters.
      std::erase_if(windows_, [&](const auto& entry) {
        return now - entry.second.start >= std::chrono::minutes(1);
      });
    }
    // Still full of live windows: a caller without one is refused, while callers already in the
    // table skip this branch and keep their share.
    if (windows_.size() >= max_windows_) return false;
    it = windows_.emplace(caller, Window{now, 0}).first;
  }
  if (now - it->second.start >= std::chrono::minutes(1)) it->second = Window{now, 0};
  // A refused query is not counted and does not move the window's start, so persistent asking does
  // not prolong the wait.
  if (it->second.count >= per_minute_) return false;
  ++it->second.count;
  return true;
}

// ---- forwarding

core::NetworkError map_peer_connect_error(const endpoint::ConnectionError& failure,
                                          const RestartNotifier& restart_notifier) {
  const std::string text = failure.to_string();
  // This kind alone asks for a restart, and the notifier may be empty. To the caller it looks like
  // any other failure, a protocol error carrying the text.
  if (failure.kind == endpoint::ConnectionError::Kind::EndpointCorrupted) {
    ZINQ_ERROR(kNodeQueryLogTarget, kLogEndpointCorrupted, field("error", text));
    if (restart_notifier) restart_notifier();
  }
  return protocol_error(text);
}

// Gets the request out and hands back the connection with its receive half; reading the answer is
// left to relay_peer. The connector, notifier and request are held by reference and must outlive
// the awaitable, which is why the caller builds the request outside its loop.
asio::awaitable<std::expected<OpenedPeer, core::NetworkError>> forward_node_query(
    const PeerConnector& connect, const RestartNotifier& restart_notifier,
    endpoint::EndpointAddr target, const protocol::NodeQueryStreamRequest& request) {
  // Copied now because the target is moved into the connect call below.
  const core::NodeId node_id = target.id;
  std::string alpn(NODE_QUERY_ALPN);
  auto connecting = connect(std::move(target), std::move(alpn));
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(map_peer_connect_error(connection.error(),
                                                                    restart_notifier));
  // Closed unless handed on: a failure, or a forward cut off by its time limit (which unwinds
  // this frame), would otherwise leave it open until its idle timeout.
  struct CloseUnlessKept {
    endpoint::Connection* connection;
    ~CloseUnlessKept() {
      if (connection != nullptr) connection->close(kPeerCloseCode, kPeerCloseReason);
    }
  } closing{&*connection};
  auto opening = connection->open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(protocol_error(stream.error().to_string()));
  auto writing =
      endpoint::write_frame(stream->send, protocol::MessageType::NodeQueryStreamRequest, request);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(protocol_error(written.error().message));
  // One request is sent on each stream, so this side is finished at once and the peer need not
  // expect more.
  auto finishing = stream->send.finish();
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(protocol_error(finished.error().text));
  // Disarms the guard before the connection is handed on. Left armed, its destructor would call
  // close through a pointer to the local that the next line has moved from.
  closing.connection = nullptr;
  co_return OpenedPeer{node_id, std::move(*connection), std::move(stream->recv)};
}

// Opens all targets first and then reads them in turn, so later peers can prepare their answers
// while earlier ones are relayed. Opening is sequential: 8 targets with a forward_timeout of 2 s
// can take about 16 s. Failures have no return value; they just leave fewer items in the round.
asio::awaitable<void> forward_and_relay(const ForwardContext& context, NodeQueryRound& round,
                                        std::uint8_t hop_count, endpoint::SendStream& asker) {
  auto listing = context.catalog.list_endpoint_addrs();
  auto listed = co_await std::move(listing);
  std::vector<protocol::PeerAddress> targets = listed ? std::move(*listed)
                                                      : std::vector<protocol::PeerAddress>{};
  // Reachable peers first, each group in the catalog's order, and no more than the cap.
  {
    auto asking = context.catalog.list_reachable();
    auto reachable = co_await std::move(asking);
    // If the reachable list cannot be had, this set stays empty and the targets keep the catalog's
    // order.
    std::unordered_set<core::NodeId> up;
    if (reachable) {
      for (const auto& p : *reachable) up.insert(p.node_id);
    }
    // Must come before the cut. For targets A, B, C, D with B and D reachable, the order becomes
    // B, D, A, C, and a cap of 3 drops C.
    std::stable_partition(targets.begin(), targets.end(),
                          [&](const protocol::PeerAddress& a) { return up.contains(a.id); });
    if (targets.size() > context.limits.max_forward_targets) {
      targets.resize(context.limits.max_forward_targets);
    }
  }

  protocol::NodeQueryStreamRequest request;
  request.version = NODE_QUERY_FORWARD_VERSION;
  // The asker's id is passed on unchanged. A peer that the query has already reached by another
  // path recognises it and answers with an empty end frame, which keeps the query from circling.
  request.request_id = round.request_id;
  request.criteria = round.criteria;
  request.ttl = hop_count;
  // The full limit, not what is left of it: a peer cannot know which nodes the asker already has,
  // and its repeats are dropped while relaying.
  request.max_results = round.max_results;

  // Open phase: one target after another, nothing written to the asker yet.
  std::vector<OpenedPeer> opened;
  for (const auto& target : targets) {
    const std::string peer = target.id.did();
    auto forwarding = forward_node_query(context.connect, context.restart_notifier,
                                         endpoint::endpoint_addr_from_peer_address(target),
                                         request);
    // One limit spans connecting, opening the stream and sending the request, separately for each
    // target.
    auto bounded = runtime::timeout(context.limits.forward_timeout, std::move(forwarding));
    auto outcome = co_await std::move(bounded);
    if (!outcome) {
      ZINQ_DEBUG(kNodeQueryLogTarget, kLogPeerConnectTimedOut, field("peer", peer));
    } else if (!*outcome) {
      ZINQ_DEBUG(kNodeQueryLogTarget, kLogPeerConnectFailed, field("peer", peer),
                 field("error", outcome->error().to_string()));
    } else {
      opened.push_back(std::move(**outcome));
    }
  }

  // Relay phase: one opened peer after another. Every opened connection is closed before
  // this returns: a dropped handle would keep it open until its idle timeout.
  bool asker_gone = false;
  for (auto& peer : opened) {
    // The round carries its count and its seen ids from peer to peer, so a full round or a lost
    // asker skips the reading. The close below still runs for the skipped peers.
    if (!asker_gone && round.items_sent < round.max_results) {
      auto relaying = relay_peer(context, round, peer, asker);
      // The asker's stream is gone: the peers not read yet are closed unread.
      const Turn turn = co_await std::move(relaying);
      asker_gone = turn == Turn::AskerFailed;
    }
    peer.connection.close(kPeerCloseCode, kPeerCloseReason);
  }
}

// ---- the server

NodeQueryHandler::NodeQueryHandler(NodeCatalog catalog,
                                   std::shared_ptr<endpoint::Endpoint> endpoint,
                                   RestartNotifier restart_notifier, bool serve_multiple_streams,
                                   NodeQueryLimits limits, PeerConnector connect)
    : forward_{std::move(catalog),
               connect ? std::move(connect) : endpoint_connector(std::move(endpoint)),
               std::move(restart_notifier), std::move(limits)},
      serve_multiple_streams_(serve_multiple_streams),
      seen_request_ids_(forward_.limits.request_id_lifetime, forward_.limits.max_request_ids),
      rate_(forward_.limits.forwards_per_minute, forward_.limits.max_rate_windows) {}

// May include ids past their lifetime, since expiry happens only during an insert. The lock is
// needed because streams on other connections may be in admit at the same time.
std::size_t NodeQueryHandler::seen_request_id_count() const {
  std::lock_guard lock(mu_);
  return seen_request_ids_.size();
}

// Windows older than a minute are counted too until a full table makes allow sweep them.
std::size_t NodeQueryHandler::rate_window_count() const {
  std::lock_guard lock(mu_);
  return rate_.size();
}

// Changes ttl in place as well as returning a verdict. Both tables are checked under one lock, so
// of two streams bringing the same id at once, one alone gets through. The lock is not held across
// any suspension.
bool NodeQueryHandler::admit(const protocol::RequestId& id, const core::NodeId& caller,
                             std::uint8_t& ttl) {
  const auto now = forward_.limits.clock();
  std::lock_guard lock(mu_);
  // Comes before the rate check, so a repeated query costs its caller none of the forwarding
  // share.
  if (!seen_request_ids_.insert(id, now)) return false;
  // Past its share of forwarded queries, a caller is answered from this node alone.
  if (ttl > 0 && !rate_.allow(caller, now)) ttl = 0;
  return true;
}

// Drops the outcome for callers that have no use for it.
asio::awaitable<void> NodeQueryHandler::accept(endpoint::Connection connection) {
  auto serving = accept_node_query_connection(std::move(connection));
  (void)co_await std::move(serving);
}

asio::awaitable<std::expected<void, endpoint::ConnectionError>>
NodeQueryHandler::accept_node_query_connection(endpoint::Connection connection) {
  // Taken from the connection, not from anything in the query, so a caller cannot pick the id its
  // forwarding share is counted under.
  const core::NodeId caller = connection.remote_node_id();
  ZINQ_INFO(kNodeQueryLogTarget, kLogAcceptedConnection, field("remote", caller.did()),
            field("protocol", NODE_QUERY_ALPN));
  if (serve_multiple_streams_) {
    for (;;) {
      auto accepting = connection.accept_bi();
      auto stream = co_await std::move(accepting);
      // With many streams allowed, a failed accept is the normal end of the connection, so it is
      // neither logged nor returned as an error.
      if (!stream) co_return std::expected<void, endpoint::ConnectionError>{};
      auto handling = handle_node_query_stream(std::move(*stream), caller);
      auto handled = co_await std::move(handling);
      // A failed stream is logged and the next one is accepted. A gone catalog ends the connection
      // instead, because no later query could be answered either.
      if (!handled) {
        ZINQ_ERROR(kNodeQueryLogTarget, kLogStreamError,
                   field("error", handled.error().to_string()));
      } else if (*handled == StreamEnd::CatalogGone) {
        ZINQ_ERROR(kNodeQueryLogTarget, kLogStreamError, field("error", kCatalogGoneText));
        co_return std::expected<void, endpoint::ConnectionError>{};
      }
    }
  }
  auto accepting = connection.accept_bi();
  auto stream = co_await std::move(accepting);
  // Here a failed accept means that no query arrived at all, so unlike in the loop above it is
  // reported.
  if (!stream) {
    ZINQ_ERROR(kNodeQueryLogTarget, kLogAcceptBiFailed, field("error", stream.error().to_string()));
    co_return std::unexpected(stream.error());
  }
  auto handling = handle_node_query_stream(std::move(*stream), caller);
  auto handled = co_await std::move(handling);
  if (!handled) {
    ZINQ_ERROR(kNodeQueryLogTarget, kLogStreamError, field("error", handled.error().to_string()));
  } else if (*handled == StreamEnd::CatalogGone) {
    ZINQ_ERROR(kNodeQueryLogTarget, kLogStreamError, field("error", kCatalogGoneText));
  }
  // Give the asker the chance to close first; returning releases the connection.
  auto closing = connection.closed();
  auto bounded = runtime::timeout(forward_.limits.close_wait, std::move(closing));
  (void)co_await std::move(bounded);
  // Reached with no reason recorded when the asker did not close within close_wait; this side then
  // closes.
  if (!connection.close_reason()) connection.close(kPeerCloseCode, kPeerCloseReason);
  co_return std::expected<void, endpoint::ConnectionError>{};
}

asio::awaitable<std::expected<NodeQueryHandler::StreamEnd, core::NetworkError>>
NodeQueryHandler::handle_node_query_stream(endpoint::BiStream stream, core::NodeId caller) {
  using Result = std::expected<StreamEnd, core::NetworkError>;
  auto reading = endpoint::read_frame(stream.recv);
  auto frame = co_await std::move(reading);
  if (!frame) co_return Result(std::unexpected(protocol_error(frame.error().message)));
  // A readable frame of the wrong type still gets a proper empty answer. A frame that cannot be
  // read, or a request that cannot be decoded, returns an error without an end frame.
  if (frame->type != protocol::MessageType::NodeQueryStreamRequest) {
    // Named first: the coroutine keeps a reference to its argument.
    const protocol::RequestId fresh = fresh_request_id();
    auto ending = write_end_and_finish(stream.send, fresh, 0);
    co_await std::move(ending);
    co_return StreamEnd::Served;
  }
  auto decoded = protocol::decode_node_query_stream_request(frame->payload);
  if (!decoded) {
    co_return Result(std::unexpected(protocol_error(
        "failed to decode NodeQueryStreamRequest: " + decoded.error().to_string())));
  }

  NodeQueryRound round;
  round.request_id = decoded->request_id;
  round.criteria = std::move(decoded->criteria);
  round.max_results = decoded->max_results;
  // Limits how far a caller can make its query travel: with a maximum of 3, a requested ttl of 200
  // becomes 3.
  round.ttl = std::min(decoded->ttl, NODE_QUERY_MAX_TTL);
  if (!admit(round.request_id, caller, round.ttl)) {
    ZINQ_DEBUG(kNodeQueryLogTarget, kLogDuplicateRequest,
               field("request_id", core::Uuid{round.request_id}.to_string()));
    auto ending = write_end_and_finish(stream.send, round.request_id, 0);
    co_await std::move(ending);
    co_return StreamEnd::Served;
  }

  auto asking = forward_.catalog.get_local_profile();
  auto local = co_await std::move(asking);
  // No profile means the actor did not answer, so the stream ends without an end frame.
  if (!local) co_return StreamEnd::CatalogGone;
  // Marked as seen even if it does not match below, so copies of this node's profile held by peers
  // are not relayed back.
  round.seen_node_ids.insert(local->node_id);
  if (protocol::criteria_match(round.criteria, *local)) {
    auto writing = write_item(stream.send, round.request_id, *local);
    auto written = co_await std::move(writing);
    if (!written) co_return StreamEnd::Served;
    ++round.items_sent;
  }

  if (round.items_sent < round.max_results) {
    auto listing = forward_.catalog.list_peers();
    auto listed = co_await std::move(listing);
    std::vector<protocol::NodeProfile> peers =
        listed ? std::move(*listed) : std::vector<protocol::NodeProfile>{};
    // The loop below stops at max_results, so the order decides who is picked. Unshuffled, a
    // random sample would keep returning the first peers of the catalog.
    if (has_random_sample(round.criteria)) {
      std::shuffle(peers.begin(), peers.end(), thread_random());
    }
    for (const auto& peer : peers) {
      // Marked before the two checks that follow, so this node's own view wins: a peer it holds as
      // unreachable or not matching is also dropped when another node reports it.
      if (!round.seen_node_ids.insert(peer.node_id).second) continue;
      if (!peer.reachable) continue;
      if (!protocol::criteria_match(round.criteria, peer)) continue;
      auto writing = write_item(stream.send, round.request_id, peer);
      auto written = co_await std::move(writing);
      if (!written) co_return StreamEnd::Served;
      // The limit includes the local profile: if that was sent and max_results is 3, the loop
      // stops after its second item.
      if (++round.items_sent >= round.max_results) break;
    }
  }

  // Each hop spends one: a ttl of 2 reaches peers as 1, theirs as 0, and those answer from their
  // own catalogs alone. The test for zero also keeps the subtraction from wrapping to 255.
  if (round.ttl > 0 && round.items_sent < round.max_results) {
    const auto hop_count = static_cast<std::uint8_t>(round.ttl - 1);
    auto relaying = forward_and_relay(forward_, round, hop_count, stream.send);
    co_await std::move(relaying);
  }
  auto ending = write_end_and_finish(stream.send, round.request_id, round.items_sent);
  co_await std::move(ending);
  co_return StreamEnd::Served;
}

}  // namespace zinq::node_catalog
