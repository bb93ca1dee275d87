// The gossip sending side, the layer without a transport, and the in-process gossip network.

#include "zinq/endpoint/gossip.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "gossip_events.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/runtime/channel.hpp"
#include "zinq/runtime/spawn.hpp"

namespace zinq::endpoint {

// Success only means the command was queued. Whether the peers could be joined is known later, and
// is told through on_failure and an Error event.
std::expected<void, GossipError> GossipSender::join_peers(std::vector<GossipPeerKey> peers,
                                                          GossipFailureReport on_failure) const {
  GossipCommand command{GossipCommand::Kind::Join, std::move(peers), {}, std::move(on_failure)};
  return queue_->push(std::move(command));
}

std::expected<void, GossipError> GossipSender::broadcast(std::vector<std::uint8_t> bytes,
                                                         GossipFailureReport on_failure) const {
  GossipCommand command{GossipCommand::Kind::Broadcast, {}, std::move(bytes),
                        std::move(on_failure)};
  return queue_->push(std::move(command));
}

// Copies the name's leading bytes into the id. A shorter name leaves the rest zero, so "ab" gives
// 'a', 'b' and then zeros; a longer one is cut, so names that agree in their first id.size() bytes
// give the same topic.
GossipTopicId gossip_topic_from_name(std::string_view name) {
  GossipTopicId id{};
  std::copy_n(name.begin(), std::min(name.size(), id.size()), id.begin());
  return id;
}

namespace {

// Stands in where gossip cannot run: each subscribe fails with the reason given at construction.
class UnavailableLayer final : public GossipLayer {
 public:
  explicit UnavailableLayer(std::string reason) : reason_(std::move(reason)) {}
  std::expected<GossipSubscription, GossipError> subscribe(const GossipTopicId&,
                                                           std::vector<GossipPeerKey>) override {
    return std::unexpected(GossipError{reason_});
  }

 private:
  std::string reason_;
};

std::string key_hex(const GossipPeerKey& key) { return core::lower_hex(key); }

}  // namespace

std::shared_ptr<GossipLayer> unavailable_gossip_layer(std::string reason) {
  return std::make_shared<UnavailableLayer>(std::move(reason));
}

// One subscriber of one topic. Its fields, the event channel's holder included, are guarded by
// the network's mutex; the count of missed events has its own.
struct Member : detail::GossipEventOutlet {
  GossipTopicId topic{};
  GossipPeerKey self{};
  std::set<GossipPeerKey> neighbors;
};

// The whole network: one mutex over the members of each topic. find, link and leave expect the
// caller to hold mu; run takes it itself, so it must be called without it.
struct InMemoryGossipNetwork::State {
  mutable std::mutex mu;
  std::map<std::pair<GossipTopicId, GossipPeerKey>, std::shared_ptr<Member>> members;

  std::shared_ptr<Member> find(const GossipTopicId& topic, const GossipPeerKey& key) const {
    auto it = members.find({topic, key});
    return it == members.end() ? nullptr : it->second;
  }

  // Makes the two members neighbours; false when `peer` is not on the topic.
  bool link(const std::shared_ptr<Member>& me, const GossipPeerKey& peer) {
    // Joining oneself counts as success but makes no link, so a peer list may contain the caller's
    // own key.
    if (peer == me->self) return true;
    auto other = find(me->topic, peer);
    if (!other) return false;
    // insert().second is true only for a new neighbour, so joining a peer twice raises NeighborUp
    // once. Links are kept in both members' sets, and each side is told of the other.
    if (me->neighbors.insert(peer).second) me->emit(gossip_event::NeighborUp{peer});
    if (other->neighbors.insert(me->self).second) other->emit(gossip_event::NeighborUp{me->self});
    return true;
  }

  void run(const std::shared_ptr<Member>& me, GossipCommand& command) {
    std::optional<GossipError> failure;
    {
      std::lock_guard lock(mu);
      // Compares the member itself and not just its key: after the same peer subscribes again, the
      // key finds the newer member, and commands left over from the older subscription must fail.
      if (find(me->topic, me->self) != me) {
        failure = GossipError{"gossip topic closed"};
      } else if (command.kind == GossipCommand::Kind::Join) {
        for (const auto& peer : command.peers) {
          // link comes first in the condition, so the remaining peers are still linked after a
          // failure; only the first missing peer is reported.
          if (!link(me, peer) && !failure) {
            failure = GossipError{"peer " + key_hex(peer) + " is not on the topic"};
          }
        }
      } else {
        // Goes to direct neighbours only; nothing is passed further. With A-B and B-C linked, a
        // broadcast by A reaches B but not C.
        for (const auto& peer : me->neighbors) {
          if (auto other = find(me->topic, peer)) {
            other->emit(gossip_event::Received{command.bytes, me->self});
          }
        }
      }
    }
    if (failure) {
      // Called with mu released: the callback is the caller's code and may use the network again,
      // and locking a std::mutex twice on one thread is undefined.
      if (command.on_failure) command.on_failure(*failure);
      // Under the lock: a member leaving resets its event channel.
      std::lock_guard lock(mu);
      me->emit(gossip_event::Error{*failure});
    }
  }

  // Unlinks the member on both sides and ends its events. The entry in members stays, so the
  // caller must erase or overwrite it. A second call does nothing, since the neighbours are gone
  // by then.
  void leave(const std::shared_ptr<Member>& me) {
    for (const auto& peer : me->neighbors) {
      if (auto other = find(me->topic, peer)) {
        other->neighbors.erase(me->self);
        other->emit(gossip_event::NeighborDown{me->self});
      }
    }
    me->neighbors.clear();
    me->events.reset();
  }
};

namespace {

using NetworkState = InMemoryGossipNetwork::State;

// Takes commands without waiting. For a stalled layer it also owns the receiving end, so the
// channel stays open while nothing drains it.
class MemoryQueue final : public GossipCommandQueue {
 public:
  MemoryQueue(runtime::Sender<GossipCommand> tx,
              std::optional<runtime::Receiver<GossipCommand>> held)
      : tx_(std::move(tx)), held_(std::move(held)) {}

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
  std::optional<runtime::Receiver<GossipCommand>> held_;  // a stalled layer keeps it unread
};

// Runs one subscription's commands one at a time, in the order they were received, until the
// channel yields no more. It shares ownership of the state and the member, so both last as long as
// the loop.
asio::awaitable<void> work_through(std::shared_ptr<NetworkState> state,
                                   std::shared_ptr<Member> member,
                                   runtime::Receiver<GossipCommand> commands) {
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) break;
    state->run(member, *command);
  }
}

class MemoryLayer final : public GossipLayer {
 public:
  MemoryLayer(std::shared_ptr<NetworkState> state, asio::any_io_executor executor,
              GossipPeerKey self, InMemoryGossipOptions options)
      : state_(std::move(state)),
        executor_(std::move(executor)),
        self_(self),
        options_(std::move(options)) {}

  std::expected<GossipSubscription, GossipError> subscribe(
      const GossipTopicId& topic, std::vector<GossipPeerKey> bootstrap) override {
    if (!options_.refuse_subscriptions.empty()) {
      return std::unexpected(GossipError{options_.refuse_subscriptions});
    }
    auto member = std::make_shared<Member>();
    member->topic = topic;
    member->self = self_;
    auto [event_tx, event_rx] = runtime::make_channel<GossipEvent>(kGossipEventCapacity);
    // The event sender is in place before the member enters the map, so the NeighborUp events of
    // the bootstrap links below are not lost.
    member->events.emplace(std::move(event_tx));
    {
      std::lock_guard lock(state_->mu);
      auto& slot = state_->members[{topic, self_}];
      // Must run before the slot is overwritten. Otherwise the old neighbours would keep this key
      // in their sets, hear no NeighborDown, and get no NeighborUp when the new member links to
      // them.
      if (slot) state_->leave(slot);
      slot = member;
      // Bootstrap peers that are not on the topic yet are simply not joined.
      for (const auto& peer : bootstrap) (void)state_->link(member, peer);
    }
    auto [tx, rx] = runtime::make_channel<GossipCommand>(kGossipCommandCapacity);
    std::shared_ptr<GossipCommandQueue> queue;
    if (options_.stalled) {
      // With the receiver parked in the queue, pushes succeed until kGossipCommandCapacity
      // commands are waiting, then fail as full.
      queue = std::make_shared<MemoryQueue>(std::move(tx), std::move(rx));
    } else {
      queue = std::make_shared<MemoryQueue>(std::move(tx), std::nullopt);
      runtime::spawn_detached(executor_, work_through(state_, member, std::move(rx)));
    }
    return GossipSubscription{GossipSender(std::move(queue)),
                              std::make_unique<detail::OutletEvents>(std::move(event_rx), member)};
  }

 private:
  std::shared_ptr<NetworkState> state_;
  asio::any_io_executor executor_;
  GossipPeerKey self_;
  InMemoryGossipOptions options_;
};

}  // namespace

std::shared_ptr<InMemoryGossipNetwork> InMemoryGossipNetwork::create() {
  return std::make_shared<InMemoryGossipNetwork>(std::make_shared<State>());
}

std::shared_ptr<GossipLayer> InMemoryGossipNetwork::layer(asio::any_io_executor executor,
                                                          GossipPeerKey self,
                                                          InMemoryGossipOptions options) {
  return std::make_shared<MemoryLayer>(state_, std::move(executor), self, std::move(options));
}

// Takes the peer off all its topics. The map is ordered by topic first, so the peer's entries are
// scattered and the whole map is walked.
void InMemoryGossipNetwork::disconnect(const GossipPeerKey& peer) {
  std::lock_guard lock(state_->mu);
  for (auto it = state_->members.begin(); it != state_->members.end();) {
    if (it->first.second == peer) {
      // leave needs the member's neighbour set, so it comes before the erase, which returns the
      // next valid iterator.
      state_->leave(it->second);
      it = state_->members.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns a copy in key order, taken under the lock; empty when the peer is not on the topic.
std::vector<GossipPeerKey> InMemoryGossipNetwork::neighbors(const GossipTopicId& topic,
                                                            const GossipPeerKey& peer) const {
  std::lock_guard lock(state_->mu);
  auto member = state_->find(topic, peer);
  if (!member) return {};
  return {member->neighbors.begin(), member->neighbors.end()};
}

}  // namespace zinq::endpoint
