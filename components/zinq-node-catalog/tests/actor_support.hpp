/*
 * Runs a catalog actor under test control and supplies the ids, addresses and profiles to feed it.
 * ActorHarness keeps the sending end of the command channel and a subscription to the actor's
 * events, while the actor task owns the receiving end. Questions travel as commands carrying a
 * oneshot reply, and the harness blocks on the runtime until the answer arrives.
 */
#pragma once
// A node catalog actor on a single-threaded runtime with a clock the test moves, and helpers
// that send commands and ask questions the way the catalog's callers do.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <zinq/endpoint/gossip.hpp>
#include <zinq/node_catalog/actor.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/security/curve25519.hpp>

namespace zinq::node_catalog::test {

// The seed is n repeated 32 times, so the same n gives the same id in every test.
inline core::NodeId peer_id(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  auto key =
      security::ed25519_public_key(security::Secret32(std::span<const std::uint8_t, 32>(seed)));
  return core::node_id_from_bytes(key).value();
}

inline protocol::PeerAddress ip_addr(const core::NodeId& id, std::uint8_t last,
                                     std::uint16_t port) {
  protocol::PeerAddress addr{id, {}};
  auto ip = protocol::IpSocketAddr::v4_addr({127, 0, 0, last}, port);
  protocol::add_transport_addr(addr, protocol::TransportAddr{ip});
  return addr;
}

// The address is replaced by one with no transport addresses; a test that needs some adds them
// itself.
inline protocol::NodeProfile profile_of(const core::NodeId& id, const char* name = "edge") {
  auto p = protocol::node_profile_new(id, core::node_name_from_text(name).value());
  p.addr = protocol::PeerAddress{id, {}};
  return p;
}

// A gossip queue that keeps what it was handed (or refuses everything).
struct RecordingGossipQueue final : endpoint::GossipCommandQueue {
  std::vector<endpoint::GossipCommand> seen;
  // While set, each push fails with this text and nothing is added to seen.
  std::optional<std::string> refuse;
  std::expected<void, endpoint::GossipError> push(endpoint::GossipCommand command) override {
    if (refuse) return std::unexpected(endpoint::GossipError{*refuse});
    seen.push_back(std::move(command));
    return {};
  }
};

class ActorHarness {
 public:
  explicit ActorHarness(NodeCatalogActor actor = {}) {
    // The lambda reads now through this, so a change to now shows at the actor's next clock call,
    // and the harness must stay at the same address while the actor runs.
    actor.clock = [this] { return now; };
    // Subscribes before the actor is moved into its task, after which its event source can no
    // longer be reached from here.
    events_.emplace(actor.events.subscribe());
    auto [tx, rx] = runtime::make_channel<CatalogCommand>(kCommandCapacity);
    tx_.emplace(std::move(tx));
    runtime::spawn_detached(rt->executor(), run_actor(std::move(actor), std::move(rx)));
  }

  void send(CatalogCommand command) {
    // Does not wait for room: a full channel fails the test at once.
    auto sent = tx_->try_send(std::move(command));
    ASSERT_TRUE(sent.has_value());
  }

  // T is named by the caller, and make wraps the reply sender in a command. The result has two
  // layers, the receive and the value inside it, and both must be present.
  template <class T, class Make>
  T ask(Make make) {
    auto [reply, rx] = runtime::make_oneshot<T>();
    send(make(std::move(reply)));
    auto got = rt->block_on(rx.recv());
    EXPECT_TRUE(got.has_value() && got->has_value());
    return std::move(got->value());
  }

  std::optional<NodeEntry> entry(const core::NodeId& id) {
    return ask<std::optional<NodeEntry>>(
        [&](auto reply) { return CatalogCommand{command::GetEntry{id, std::move(reply)}}; });
  }
  protocol::NodeProfile local_profile() {
    return ask<protocol::NodeProfile>(
        [](auto reply) { return CatalogCommand{command::GetLocalProfile{std::move(reply)}}; });
  }
  // Every command sent so far has been handled once this returns.
  void sync() { (void)local_profile(); }

  // Syncs first so that events from commands already sent are included, then drains the
  // subscription; each event is therefore returned once.
  std::vector<PeerEvent> events() {
    sync();
    std::vector<PeerEvent> out;
    while (auto e = events_->try_recv()) {
      if (e->has_value()) out.push_back(std::move(**e));
    }
    return out;
  }

  // Drops only the harness's own sender; copies from sender() keep the channel open. Afterwards
  // send, ask and sender must not be called, as they dereference the emptied optional.
  void close() { tx_.reset(); }
  CommandSender sender() const { return *tx_; }

  std::unique_ptr<runtime::Runtime> rt = runtime::Runtime::current_thread();
  // Starting ten hours past the epoch lets a test step back by up to that much without a negative
  // time.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(10);

 private:
  std::optional<CommandSender> tx_;
  std::optional<runtime::BroadcastReceiver<PeerEvent>> events_;
};

inline bool is_evicted(const PeerEvent& e, const core::NodeId& id) {
  auto* ev = std::get_if<peer_event::Evicted>(&e);
  return ev != nullptr && ev->node_id == id;
}
inline bool is_upserted(const PeerEvent& e, const core::NodeId& id) {
  auto* up = std::get_if<peer_event::Upserted>(&e);
  return up != nullptr && up->profile.node_id == id;
}

}  // namespace zinq::node_catalog::test
