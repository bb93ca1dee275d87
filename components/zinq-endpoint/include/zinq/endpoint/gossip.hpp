#pragma once
// The gossip layer: topic-based broadcast among peers addressed by their Ed25519 keys.
//
// Subscribing to a topic (a 32-byte id) with a set of bootstrap peers gives a sending side and
// an event stream. The sending side only queues: `join_peers` and `broadcast` put a command on
// the layer's bounded queue (64 commands) and return at once; a full or closed queue is
// refused on the spot, and a command that fails later is reported through its failure report
// (called once, from the layer's task) and as an `Error` event. So an owner that must never
// stall (the node catalog actor) never waits for the network.
//
// Events (at most 2,048 waiting): a message received with the neighbour that delivered it,
// neighbour up and down, a lag notice when events were lost because the reader fell behind,
// errors, and the end of the subscription (every `next` after it gives `End` again).
//
// `InMemoryGossipNetwork` links layers inside one process: joins connect two subscribers of a
// topic as neighbours, a broadcast reaches every neighbour. It stands in for the network
// transport in tests and wherever no transport is configured. All handles are safe to share
// between threads.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zinq/core/node_id.hpp"

namespace zinq::endpoint {

using GossipTopicId = std::array<std::uint8_t, 32>;
using GossipPeerKey = core::Ed25519PublicKey;

inline constexpr std::size_t kGossipCommandCapacity = 64;
inline constexpr std::size_t kGossipEventCapacity = 2048;

struct GossipError {
  std::string text;
  [[nodiscard]] const std::string& to_string() const { return text; }
  friend bool operator==(const GossipError&, const GossipError&) = default;
};

namespace gossip_event {
struct Received {
  std::vector<std::uint8_t> content;
  GossipPeerKey delivered_from{};
};
struct NeighborUp { GossipPeerKey peer{}; };
struct NeighborDown { GossipPeerKey peer{}; };
struct Lagged { std::uint64_t missed = 0; };
struct Error { GossipError error; };
struct End {};
}  // namespace gossip_event

using GossipEvent =
    std::variant<gossip_event::Received, gossip_event::NeighborUp, gossip_event::NeighborDown,
                 gossip_event::Lagged, gossip_event::Error, gossip_event::End>;

// Told once when a queued command fails; runs on the layer's task, so it must not block.
using GossipFailureReport = std::function<void(const GossipError&)>;

struct GossipCommand {
  enum class Kind : std::uint8_t { Join, Broadcast };
  Kind kind = Kind::Join;
  std::vector<GossipPeerKey> peers;  // Join
  std::vector<std::uint8_t> bytes;   // Broadcast
  GossipFailureReport on_failure;
};

// The queue behind a sending side, one per subscription.
class GossipCommandQueue {
 public:
  virtual ~GossipCommandQueue() = default;
  // Queues without waiting: "gossip command queue full" or "gossip topic closed".
  [[nodiscard]] virtual std::expected<void, GossipError> push(GossipCommand command) = 0;
};

// The sending side of a subscription; copies share the queue.
class GossipSender {
 public:
  explicit GossipSender(std::shared_ptr<GossipCommandQueue> queue) : queue_(std::move(queue)) {}

  [[nodiscard]] std::expected<void, GossipError> join_peers(
      std::vector<GossipPeerKey> peers, GossipFailureReport on_failure = {}) const;
  [[nodiscard]] std::expected<void, GossipError> broadcast(
      std::vector<std::uint8_t> bytes, GossipFailureReport on_failure = {}) const;

 private:
  std::shared_ptr<GossipCommandQueue> queue_;
};

class GossipEvents {
 public:
  virtual ~GossipEvents() = default;
  // The next event; `End` once the subscription has ended. One reader at a time.
  [[nodiscard]] virtual asio::awaitable<GossipEvent> next() = 0;
};

struct GossipSubscription {
  GossipSender sender;
  std::unique_ptr<GossipEvents> events;
};

class GossipLayer {
 public:
  virtual ~GossipLayer() = default;
  [[nodiscard]] virtual std::expected<GossipSubscription, GossipError> subscribe(
      const GossipTopicId& topic, std::vector<GossipPeerKey> bootstrap) = 0;
};

// A layer without a transport: every subscription fails with `reason`.
[[nodiscard]] std::shared_ptr<GossipLayer> unavailable_gossip_layer(std::string reason);

struct InMemoryGossipOptions {
  // The layer takes commands but never works through them (a layer that hangs): the queue
  // fills and further commands are refused.
  bool stalled = false;
  // Every subscription fails with this text when not empty.
  std::string refuse_subscriptions;
};

class InMemoryGossipNetwork : public std::enable_shared_from_this<InMemoryGossipNetwork> {
 public:
  struct State;
  [[nodiscard]] static std::shared_ptr<InMemoryGossipNetwork> create();
  explicit InMemoryGossipNetwork(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // A layer of the peer `self`; its queued commands are worked through on `executor`.
  [[nodiscard]] std::shared_ptr<GossipLayer> layer(asio::any_io_executor executor,
                                                   GossipPeerKey self,
                                                   InMemoryGossipOptions options = {});
  // Takes `peer` off every topic: its neighbours see it go down and its streams end.
  void disconnect(const GossipPeerKey& peer);
  // The current neighbours of `peer` on `topic`.
  [[nodiscard]] std::vector<GossipPeerKey> neighbors(const GossipTopicId& topic,
                                                     const GossipPeerKey& peer) const;

 private:
  std::shared_ptr<State> state_;
};

// The topic id of a name: its bytes, then zeros up to 32 (longer names are cut).
[[nodiscard]] GossipTopicId gossip_topic_from_name(std::string_view name);

}  // namespace zinq::endpoint
