// The gossip layer over QUIC: neighbours, flooding with a digest cache, per-neighbour limits.

#include "zinq/endpoint/gossip_quic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "gossip_events.hpp"
#include "zinq/core/blake3.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/runtime/channel.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::endpoint {

namespace {

constexpr const char* kGossipTarget = "zinq_endpoint::gossip";
// A caller must name its topic this soon after connecting.
constexpr std::chrono::seconds kHelloTimeout{10};
// A neighbour's queued frames are joined into one write up to about this size.
constexpr std::size_t kCoalesceBytes = 16 * 1024;

using telemetry::field;
using SteadyClock = std::chrono::steady_clock;
using Frame = std::vector<std::uint8_t>;

std::string peer_hex(const GossipPeerKey& key) { return core::lower_hex(key); }

// Packs the first sizeof(std::size_t) bytes of the digest into the hash. BLAKE3 output is already
// evenly spread, so no further mixing is needed.
struct DigestHash {
  std::size_t operator()(const core::Blake3Digest& d) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | d[i];
    return h;
  }
};

// The digests of the last `capacity` messages seen.
class SeenCache {
 public:
  // A capacity of 0 is raised to 1, so the newest digest is always remembered.
  explicit SeenCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  // True when the digest is new (and now remembered).
  bool insert(const core::Blake3Digest& digest) {
    // A repeat does not move the digest to the back: eviction goes by first arrival. With capacity
    // 2, inserting a, b, a, c drops a, and a further a then counts as new.
    if (!set_.insert(digest).second) return false;
    order_.push_back(digest);
    while (order_.size() > capacity_) {
      set_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  std::size_t capacity_;
  std::unordered_set<core::Blake3Digest, DigestHash> set_;
  std::deque<core::Blake3Digest> order_;
};

// One neighbour's connection on one topic, shared by the topic's map and the coroutine that serves
// it. Frames put into out are written by write_link.
struct Link {
  GossipPeerKey peer{};
  // The key of the side that opened the connection. attach compares it to settle which of two
  // crossing connections stays.
  GossipPeerKey dialer{};
  std::optional<Connection> connection;
  runtime::Sender<Frame> out;
  // The token bucket of what this neighbour may deliver; touched by its reader alone.
  double tokens = 0;
  SteadyClock::time_point refilled = SteadyClock::now();
  std::uint64_t dropped_over_rate = 0;

  Link(runtime::Sender<Frame> tx) : out(std::move(tx)) {}

  // Refills by elapsed time, capped at burst, then spends one token. At rate 10 and burst 20, 0.5
  // tokens after 0.1 s become 1.5; the message passes and 0.5 remains. A burst below 1 lets
  // nothing through.
  bool take_token(double rate, double burst) {
    const auto now = SteadyClock::now();
    const double elapsed = std::chrono::duration<double>(now - refilled).count();
    refilled = now;
    tokens = std::min(burst, tokens + elapsed * rate);
    if (tokens < 1.0) return false;
    tokens -= 1.0;
    return true;
  }
};

}  // namespace

// One subscription to one topic. mu guards links, dialing, seen, closed and the inherited event
// sender; the missed count has its own mutex. Once closed is set it stays set, and a new
// subscription gets a fresh TopicState.
struct TopicState : detail::GossipEventOutlet {
  GossipTopicId id{};
  std::mutex mu;
  std::map<GossipPeerKey, std::shared_ptr<Link>> links;
  std::set<GossipPeerKey> dialing;
  SeenCache seen;
  bool closed = false;

  explicit TopicState(std::size_t seen_capacity) : seen(seen_capacity) {}
};

// The shared heart of the layer. mu guards topics and closed, and is released before a topic's mu
// is taken, so the two are not held together. It must be owned by a shared_ptr, because join hands
// shared_from_this() to its dials.
struct QuicGossip::Core : std::enable_shared_from_this<QuicGossip::Core> {
  Endpoint endpoint;
  QuicGossipOptions options;
  GossipPeerKey self{};
  mutable std::mutex mu;
  std::map<GossipTopicId, std::shared_ptr<TopicState>> topics;
  bool closed = false;

  Core(Endpoint ep, QuicGossipOptions o) : endpoint(std::move(ep)), options(o) {
    self = endpoint.node_id().bytes();
  }

  std::shared_ptr<TopicState> find(const GossipTopicId& id) const {
    std::lock_guard lock(mu);
    auto it = topics.find(id);
    return it == topics.end() ? nullptr : it->second;
  }

  // Sends `frame` to every neighbour but `except`; a full queue misses it.
  static void send_all(TopicState& topic, const Frame& frame, const GossipPeerKey* except) {
    for (auto& [key, link] : topic.links) {
      if (except != nullptr && key == *except) continue;
      Frame copy = frame;
      (void)link->out.try_send(std::move(copy));
    }
  }

  std::optional<GossipError> broadcast(TopicState& topic, const std::vector<std::uint8_t>& bytes) {
    // Checked before any encoding or locking, so a refused message leaves no trace in the seen
    // cache.
    if (bytes.empty() || bytes.size() > kGossipMaxMessage) {
      return GossipError{fmt::format("gossip message of {} bytes (1 to {} allowed)", bytes.size(),
                                     kGossipMaxMessage)};
    }
    const auto frame = encode_gossip_message(bytes);
    std::lock_guard lock(topic.mu);
    if (topic.closed) return GossipError{"gossip topic closed"};
    (void)topic.seen.insert(core::blake3(bytes));
    // The digest was remembered above, so a copy that comes back through a neighbour is neither
    // delivered here nor flooded again. The insert's result is ignored: broadcasting the same
    // bytes twice queues them twice.
    send_all(topic, frame, nullptr);
    return std::nullopt;
  }

  // A message a neighbour delivered: handed on and flooded once.
  void received(TopicState& topic, const GossipPeerKey& from, std::vector<std::uint8_t> content) {
    // Hashing needs no shared state, so it is done before taking the lock.
    const auto digest = core::blake3(content);
    std::lock_guard lock(topic.mu);
    if (topic.closed || !topic.seen.insert(digest)) return;
    // Encodes from content before the emit below moves it away. The sender is left out, as it
    // already has the message.
    send_all(topic, encode_gossip_message(content), &from);
    topic.emit(gossip_event::Received{std::move(content), from});
  }

  // Makes `link` the neighbour for its peer; false when it is refused (full, closed, or the
  // other connection of a pair that dialled each other wins).
  bool attach(TopicState& topic, const std::shared_ptr<Link>& link) {
    std::shared_ptr<Link> replaced;
    {
      std::lock_guard lock(topic.mu);
      if (topic.closed) return false;
      auto it = topic.links.find(link->peer);
      if (it == topic.links.end()) {
        // The limit applies to new peers only. Replacing a peer's link below leaves the count as
        // it was, so it works on a full topic too.
        if (topic.links.size() >= options.max_neighbors) return false;
        topic.links.emplace(link->peer, link);
        topic.emit(gossip_event::NeighborUp{link->peer});
        return true;
      }
      const auto& existing = it->second;
      // The same direction again (a peer that came back) replaces; otherwise both sides keep
      // the connection of the smaller dialler.
      if (existing->dialer != link->dialer && existing->dialer < link->dialer) return false;
      replaced = std::exchange(it->second, link);
    }
    // Closed after the lock is released. No event is raised for a replacement, because the peer
    // remains a neighbour throughout.
    if (replaced->connection) replaced->connection->close(0, "gossip link replaced");
    return true;
  }

  // Drops `link` when it is still its peer's neighbour.
  void detach(TopicState& topic, const std::shared_ptr<Link>& link) {
    std::lock_guard lock(topic.mu);
    auto it = topic.links.find(link->peer);
    // A replaced link also comes here when its stream ends. The map then holds its successor,
    // which must stay, and no NeighborDown may be told.
    if (it == topic.links.end() || it->second != link) return;
    topic.links.erase(it);
    topic.emit(gossip_event::NeighborDown{link->peer});
  }

  // Runs one neighbour's stream until it ends.
  asio::awaitable<void> run_link(std::shared_ptr<TopicState> topic, std::shared_ptr<Link> link,
                                 runtime::Receiver<Frame> queue, BiStream stream,
                                 GossipWireReader reader) {
    auto executor = co_await asio::this_coro::executor;
    // Writing runs in its own coroutine, so a neighbour that reads slowly does not stop us from
    // reading it. The send half is shared so that the writer keeps it alive.
    auto send = std::make_shared<SendStream>(std::move(stream.send));
    runtime::spawn_detached(executor, write_link(send, std::move(queue)));
    std::vector<std::uint8_t> buffer(8 * 1024);
    bool ended = false;
    while (!ended) {
      // Empties the reader before touching the stream: on an accepted connection it may already
      // hold messages that arrived together with the hello.
      for (;;) {
        auto frame = reader.next();
        if (!frame) {
          ZINQ_DEBUG(kGossipTarget, "gossip neighbour sent a bad frame",
                     field("peer", peer_hex(link->peer)), field("error", frame.error()));
          ended = true;
          break;
        }
        // No error and no frame means the buffered bytes end in the middle of a frame or are used
        // up, so more must be read.
        if (!*frame) break;
        // The hello was dealt with before this loop started, so a frame that is not a message ends
        // the link.
        auto* message = std::get_if<gossip_frame::Message>(&**frame);
        if (message == nullptr) {
          ZINQ_DEBUG(kGossipTarget, "gossip neighbour repeated its hello",
                     field("peer", peer_hex(link->peer)));
          ended = true;
          break;
        }
        // Charged before the seen check, so duplicates cost the neighbour tokens as well.
        if (!link->take_token(options.messages_per_second, options.burst)) {
          // Logs the 1st drop, the 1025th and so on, which keeps a flood of messages from flooding
          // the log. The field is read after the increment, so it shows 1, then 1025.
          if (link->dropped_over_rate++ % 1024 == 0) {
            ZINQ_DEBUG(kGossipTarget, "gossip neighbour over its rate; messages dropped",
                       field("peer", peer_hex(link->peer)),
                       field("dropped", link->dropped_over_rate));
          }
          continue;
        }
        received(*topic, link->peer, std::move(message->content));
      }
      if (ended) break;
      std::span<std::uint8_t> into(buffer);
      auto reading = stream.recv.read_some(into);
      auto got = co_await std::move(reading);
      if (!got || *got == 0) break;
      reader.feed(std::span<const std::uint8_t>(buffer.data(), *got));
    }
    // Detaches before closing, so no more frames are queued for this link. If the topic ended
    // first, its map is already empty and detach does nothing.
    detach(*topic, link);
    if (link->connection) link->connection->close(0, "gossip link ended");
  }

  static asio::awaitable<void> write_link(std::shared_ptr<SendStream> send,
                                          runtime::Receiver<Frame> queue) {
    for (;;) {
      auto receiving = queue.recv();
      auto frame = co_await std::move(receiving);
      if (!frame) break;
      // The frames queued meanwhile go out in the same write: one packet carries several
      // small messages instead of one each.
      while (frame->size() < kCoalesceBytes) {
        auto more = queue.try_recv();
        if (!more) break;
        frame->insert(frame->end(), more->begin(), more->end());
      }
      std::span<const std::uint8_t> bytes(*frame);
      auto writing = send->write_all(bytes);
      auto written = co_await std::move(writing);
      if (!written) break;
    }
    send->reset(0);
  }

  std::shared_ptr<Link> make_link(const GossipPeerKey& peer, const GossipPeerKey& dialer,
                                  Connection connection, runtime::Receiver<Frame>& rx_out) {
    // The queue has room for at least one frame even when the option is 0.
    auto [tx, rx] = runtime::make_channel<Frame>(std::max<std::size_t>(options.neighbor_queue, 1));
    auto link = std::make_shared<Link>(std::move(tx));
    link->peer = peer;
    link->dialer = dialer;
    link->connection = std::move(connection);
    // A new link starts with a full bucket, so a neighbour may send a whole burst at once.
    link->tokens = options.burst;
    rx_out = std::move(rx);
    return link;
  }

  // Dials `peer` for `topic`; a failure is reported once through `report`.
  // `keep` holds the layer for as long as the dial runs: it is detached, and the layer's owner
  // may let go of it meanwhile.
  asio::awaitable<void> dial(std::shared_ptr<Core> keep, std::shared_ptr<TopicState> topic,
                             GossipPeerKey peer, std::shared_ptr<GossipFailureReport> report) {
    (void)keep;
    // Common end of the failed dials. It clears the dialing entry first, so the peer can be
    // dialled again, and raises an Error event for each failure.
    auto fail = [&](std::string text) {
      {
        std::lock_guard lock(topic->mu);
        topic->dialing.erase(peer);
        topic->emit(gossip_event::Error{GossipError{text}});
      }
      if (report && *report) {
        // The dials of one join share this report. It is emptied before the call, so later
        // failures find nothing to call, and it runs outside the lock because it is the caller's
        // code.
        auto once = std::exchange(*report, GossipFailureReport{});
        once(GossipError{text});
      }
    };
    auto id = core::node_id_from_bytes(peer);
    if (!id) {
      fail("gossip peer " + peer_hex(peer) + " is not a valid key");
      co_return;
    }
    std::string alpn = kGossipAlpn;
    core::NodeId node = *id;
    auto connecting = endpoint.connect_node(node, alpn);
    auto connected = co_await std::move(connecting);
    if (!connected) {
      fail(fmt::format("gossip dial of {} failed: {}", peer_hex(peer),
                       connected.error().to_string()));
      co_return;
    }
    Connection connection = *connected;
    auto opening = connection.open_bi();
    auto opened = co_await std::move(opening);
    if (!opened) {
      connection.close(0, "gossip stream failed");
      fail(fmt::format("gossip stream to {} failed: {}", peer_hex(peer),
                       opened.error().to_string()));
      co_return;
    }
    const auto hello = encode_gossip_hello(topic->id);
    std::span<const std::uint8_t> hello_bytes(hello);
    auto writing = opened->send.write_all(hello_bytes);
    auto written = co_await std::move(writing);
    if (!written) {
      connection.close(0, "gossip hello failed");
      fail(fmt::format("gossip hello to {} failed: {}", peer_hex(peer), written.error().text));
      co_return;
    }
    // Only gives make_link a receiver to assign over; this channel carries no frames.
    runtime::Receiver<Frame> queue = runtime::make_channel<Frame>(1).second;
    auto link = make_link(peer, self, connection, queue);
    {
      std::lock_guard lock(topic->mu);
      // Cleared before attach, so the entry is gone whether the link is accepted or refused.
      topic->dialing.erase(peer);
    }
    if (!attach(*topic, link)) {
      // Not reported as a failure: the peer's own connection may have won, the topic may be full,
      // or it may have closed during the dial.
      connection.close(0, "gossip neighbour not needed");
      co_return;
    }
    auto running = run_link(topic, link, std::move(queue), std::move(*opened), GossipWireReader{});
    co_await std::move(running);
  }

  // Picks the peers under the lock and starts their dials after it, as dial locks the topic
  // itself. It does not wait for them, so the command loop goes on meanwhile.
  void join(const std::shared_ptr<TopicState>& topic, const std::vector<GossipPeerKey>& peers,
            GossipFailureReport on_failure) {
    auto report = std::make_shared<GossipFailureReport>(std::move(on_failure));
    std::vector<GossipPeerKey> to_dial;
    {
      std::lock_guard lock(topic->mu);
      if (topic->closed) return;
      for (const auto& peer : peers) {
        // The dialing entry is made as soon as a peer is picked, so a key listed twice is dialled
        // once.
        if (peer == self || topic->links.contains(peer) || topic->dialing.contains(peer)) continue;
        // Dials in flight count as neighbours. With a limit of 8, 5 links and 2 dials, one more
        // peer is dialled and the rest are passed over without a report.
        if (topic->links.size() + topic->dialing.size() >= options.max_neighbors) break;
        topic->dialing.insert(peer);
        to_dial.push_back(peer);
      }
    }
    for (const auto& peer : to_dial) {
      auto dialing = dial(shared_from_this(), topic, peer, report);
      runtime::spawn_detached(endpoint.executor(), std::move(dialing));
    }
  }

  // `keep` as for `dial`: the commands' sender may outlive the layer's owner.
  asio::awaitable<void> work_through(std::shared_ptr<Core> keep, std::shared_ptr<TopicState> topic,
                                     runtime::Receiver<GossipCommand> commands) {
    (void)keep;
    for (;;) {
      auto receiving = commands.recv();
      auto command = co_await std::move(receiving);
      if (!command) break;
      if (command->kind == GossipCommand::Kind::Join) {
        join(topic, command->peers, std::move(command->on_failure));
        continue;
      }
      if (auto failure = broadcast(*topic, command->bytes)) {
        // The callback runs before the lock is taken, so it may call back into the layer without
        // blocking on this topic.
        if (command->on_failure) command->on_failure(*failure);
        std::lock_guard lock(topic->mu);
        topic->emit(gossip_event::Error{*failure});
      }
    }
  }

  // A caller's connection: its hello names the topic.
  asio::awaitable<void> accept(Connection connection) {
    const GossipPeerKey peer = connection.remote_node_id().bytes();
    auto accepting = connection.accept_bi();
    auto limited = runtime::timeout(kHelloTimeout, std::move(accepting));
    auto accepted = co_await std::move(limited);
    if (!accepted || !*accepted) {
      connection.close(0, "no gossip stream");
      co_return;
    }
    BiStream stream = std::move(**accepted);
    GossipWireReader reader;
    std::optional<GossipTopicId> topic_id;
    std::vector<std::uint8_t> buffer(512);
    // One deadline for the whole hello, not for each read: if 7 seconds went on a partial hello,
    // the next read gets 3. A caller sending byte by byte cannot stretch it.
    const auto hello_by = SteadyClock::now() + kHelloTimeout;
    while (!topic_id) {
      auto frame = reader.next();
      if (!frame) break;
      if (*frame) {
        // The first complete frame decides. If it is not a hello, topic_id stays empty and the
        // connection is closed below.
        if (auto* hello = std::get_if<gossip_frame::Hello>(&**frame)) topic_id = hello->topic;
        break;
      }
      const auto left = hello_by - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) break;
      std::span<std::uint8_t> into(buffer);
      auto reading = stream.recv.read_some(into);
      auto limited_read = runtime::timeout(left, std::move(reading));
      auto got = co_await std::move(limited_read);
      // The three tests are the timeout, a failed read and the end of the stream, in that order;
      // each must pass before the next value may be looked at.
      if (!got || !*got || **got == 0) break;
      reader.feed(std::span<const std::uint8_t>(buffer.data(), **got));
    }
    if (!topic_id) {
      connection.close(0, "no gossip hello");
      co_return;
    }
    auto topic = find(*topic_id);
    if (!topic) {
      connection.close(0, "gossip topic not subscribed");
      co_return;
    }
    runtime::Receiver<Frame> queue = runtime::make_channel<Frame>(1).second;
    // The caller opened this connection, so its key is both peer and dialer; dial passes self as
    // the dialer instead.
    auto link = make_link(peer, peer, connection, queue);
    if (!attach(*topic, link)) {
      connection.close(0, "gossip neighbour refused");
      co_return;
    }
    // The reader goes along because bytes that followed the hello may still be in it.
    auto running = run_link(topic, link, std::move(queue), std::move(stream), std::move(reader));
    co_await std::move(running);
  }

  // Ends a subscription in two steps: the state is closed and emptied under the lock, then the
  // connections are closed outside it. The streams end after that, and their detach finds no
  // entry, so no NeighborDown follows.
  void end_topic(const std::shared_ptr<TopicState>& topic) {
    std::map<GossipPeerKey, std::shared_ptr<Link>> links;
    {
      std::lock_guard lock(topic->mu);
      // From here attach refuses links and broadcast fails, so a dial still under way cannot add a
      // neighbour to the ended topic.
      topic->closed = true;
      links = std::move(topic->links);
      topic->links.clear();
      topic->events.reset();
    }
    for (auto& [key, link] : links) {
        if (link->connection) link->connection->close(0, "gossip topic closed");
    }
  }
};

namespace {

class TopicQueue final : public GossipCommandQueue {
 public:
  explicit TopicQueue(runtime::Sender<GossipCommand> tx) : tx_(std::move(tx)) {}
  std::expected<void, GossipError> push(GossipCommand command) override {
    auto sent = tx_.try_send(std::move(command));
    if (sent) return {};
    if (sent.error() == runtime::TrySendError::Full) {
      return std::unexpected(GossipError{"gossip command queue full"});
    }
    return std::unexpected(GossipError{"gossip topic closed"});
  }

 private:
  runtime::Sender<GossipCommand> tx_;
};

// Holds the core weakly, so a handler still registered does not keep the layer alive.
class GossipHandler final : public ProtocolHandler {
 public:
  explicit GossipHandler(std::weak_ptr<QuicGossip::Core> core) : core_(std::move(core)) {}
  asio::awaitable<void> accept(Connection connection) override {
    // This strong reference lives until the connection's link has ended, since accept runs the
    // link to its end.
    auto core = core_.lock();
    if (!core) {
      connection.close(0, "gossip layer gone");
      co_return;
    }
    auto accepting = core->accept(std::move(connection));
    co_await std::move(accepting);
  }

 private:
  std::weak_ptr<QuicGossip::Core> core_;
};

}  // namespace

std::shared_ptr<QuicGossip> QuicGossip::create(Endpoint endpoint, QuicGossipOptions options) {
  return std::make_shared<QuicGossip>(std::make_shared<Core>(std::move(endpoint), options));
}

// Needed because running command loops and dials hold the core themselves; dropping this object
// alone would leave the topics open.
QuicGossip::~QuicGossip() { close(); }

// Subscribing again to a topic ends the earlier subscription and its links. The new one starts
// with an empty seen cache and no neighbours.
std::expected<GossipSubscription, GossipError> QuicGossip::subscribe(
    const GossipTopicId& topic_id, std::vector<GossipPeerKey> bootstrap) {
  auto topic = std::make_shared<TopicState>(core_->options.seen_capacity);
  topic->id = topic_id;
  auto [event_tx, event_rx] = runtime::make_channel<GossipEvent>(kGossipEventCapacity);
  topic->events.emplace(std::move(event_tx));
  auto [tx, rx] = runtime::make_channel<GossipCommand>(kGossipCommandCapacity);
  std::shared_ptr<TopicState> previous;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return std::unexpected(GossipError{"gossip layer closed"});
    auto& slot = core_->topics[topic_id];
    // The swap happens in one step under mu, so an incoming hello finds either the old topic or
    // the new one, never a gap.
    previous = std::exchange(slot, topic);
  }
  // Done after mu is released, since end_topic takes the topic's lock and closes connections.
  if (previous) core_->end_topic(previous);
  auto working = core_->work_through(core_, topic, std::move(rx));
  runtime::spawn_detached(core_->endpoint.executor(), std::move(working));
  // Bootstrap dials have no failure callback; their failures appear only as Error events.
  if (!bootstrap.empty()) core_->join(topic, bootstrap, {});
  return GossipSubscription{GossipSender(std::make_shared<TopicQueue>(std::move(tx))),
                            std::make_unique<detail::OutletEvents>(std::move(event_rx), topic)};
}

std::shared_ptr<ProtocolHandler> QuicGossip::handler() const {
  return std::make_shared<GossipHandler>(core_);
}

std::vector<GossipPeerKey> QuicGossip::neighbors(const GossipTopicId& topic_id) const {
  auto topic = core_->find(topic_id);
  if (!topic) return {};
  std::lock_guard lock(topic->mu);
  std::vector<GossipPeerKey> out;
  for (const auto& [key, link] : topic->links) out.push_back(key);
  return out;
}

// Counts the dials that have neither failed nor finished their hello; 0 for a topic without a
// subscription.
std::size_t QuicGossip::dials_in_flight(const GossipTopicId& topic_id) const {
  auto topic = core_->find(topic_id);
  if (!topic) return 0;
  std::lock_guard lock(topic->mu);
  return topic->dialing.size();
}

// May be called again: the second call finds no topics. closed is set in the same locked step that
// takes the map, so a subscribe running at the same time is either ended here or refused.
void QuicGossip::close() {
  std::map<GossipTopicId, std::shared_ptr<TopicState>> topics;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    topics = std::move(core_->topics);
    core_->topics.clear();
  }
  for (auto& [id, topic] : topics) core_->end_topic(topic);
}

}  // namespace zinq::endpoint
