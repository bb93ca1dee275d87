// The heartbeat publisher and the gossip receiver.

#include "zinq/node_catalog/heartbeat.hpp"

#include <limits>
#include <set>
#include <utility>

#include <zinq/node_identity/identity.hpp>
#include <zinq/protocol/records/region.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::node_catalog {

using telemetry::field;

// The tick of system_clock differs between platforms, so the time is cast to the nanoseconds used
// by Instant.
protocol::Instant utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The sender reports how long it has been up, and this turns that into a start time on the local
// clock: at second 1000, an uptime of 300 gives second 700. A region code that is not recognised
// is left out while the other updates stand.
std::optional<std::vector<ProfileUpdate>> heartbeat_to_profile_updates(
    const protocol::Heartbeat& heartbeat, protocol::Instant now) {
  // In nanoseconds since the epoch; the earliest instant is the least 64-bit count.
  const __int128 up_since = static_cast<__int128>(now.time_since_epoch().count()) -
                            static_cast<__int128>(heartbeat.uptime_secs) * 1'000'000'000;
  // The uptime is the sender's figure, and times 1'000'000'000 it passes the signed 64-bit range
  // from about 9.2 billion seconds. Hence the 128-bit arithmetic, and this test before the value
  // is narrowed.
  if (up_since < std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  std::vector<ProfileUpdate> updates;
  updates.reserve(5);
  updates.emplace_back(profile_update::Addr{heartbeat.addr});
  updates.emplace_back(profile_update::Kind{heartbeat.kind});
  updates.emplace_back(profile_update::Reachable{heartbeat.reachable});
  updates.emplace_back(profile_update::UpSince{
      protocol::Instant(std::chrono::nanoseconds(static_cast<std::int64_t>(up_since)))});
  if (heartbeat.region) {
    if (auto region = protocol::region_from_code(*heartbeat.region,
                                                 protocol::RegionSource::Platform)) {
      updates.emplace_back(profile_update::Region{std::move(*region)});
    }
  }
  return updates;
}

// Keeps the highest number admitted per sender: after 5, a 3 or another 5 is NotNewer and a 6 is
// Newer. Comparing and storing happen under one lock, so two callers cannot both get the same
// number admitted.
HeartbeatSeqTable::Verdict HeartbeatSeqTable::admit(const core::NodeId& sender,
                                                    std::uint64_t seq) {
  std::lock_guard lock(mu_);
  auto it = seqs_.find(sender);
  if (it == seqs_.end()) {
    // Stored numbers therefore start at 1, and zero is refused for known and unknown senders
    // alike.
    if (seq == 0) return Verdict::NotNewer;
    // The cap stops new senders only; those already in the table go on being admitted. Nothing is
    // pushed out here, so room comes from `forget` and `retain`.
    if (seqs_.size() >= max_senders_) return Verdict::Full;
    seqs_.emplace(sender, seq);
    return Verdict::Newer;
  }
  if (seq <= it->second) return Verdict::NotNewer;
  it->second = seq;
  return Verdict::Newer;
}

// After this the sender counts as unknown, and its next number above zero is admitted even if it
// is lower than before, as when a publisher starts again at 1.
void HeartbeatSeqTable::forget(const core::NodeId& sender) {
  std::lock_guard lock(mu_);
  seqs_.erase(sender);
}

// The set is built before the lock is taken, which keeps the locked part short. An empty list
// clears the table.
void HeartbeatSeqTable::retain(const std::vector<core::Ed25519PublicKey>& keep) {
  const std::set<core::Ed25519PublicKey> kept(keep.begin(), keep.end());
  std::lock_guard lock(mu_);
  std::erase_if(seqs_, [&](const auto& item) { return !kept.contains(item.first.bytes()); });
}

std::size_t HeartbeatSeqTable::size() const {
  std::lock_guard lock(mu_);
  return seqs_.size();
}

namespace {

// The sender is held by reference across a suspension, so it must outlive the call; the loops here
// await it at once with a sender of their own.
asio::awaitable<bool> tell_actor(CommandSender& commands, CatalogCommand command) {
  auto sending = commands.send(std::move(command));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

}  // namespace

// Sleeps before each round, so the first heartbeat comes one full period after the start. The
// profile is asked for anew every time, so each heartbeat carries the current one. A failed ask or
// a missing reply ends the task.
asio::awaitable<void> run_heartbeat_publisher(
    CommandSender commands, std::shared_ptr<const node_identity::Identity> identity, Sleep sleep,
    Clock::duration period, HeartbeatClock now) {
  std::uint64_t seq = 0;
  for (;;) {
    auto nap = sleep(period);
    co_await std::move(nap);
    auto [tx, rx] = runtime::make_oneshot<protocol::NodeProfile>();
    CatalogCommand ask{command::GetLocalProfile{std::move(tx)}};
    auto asking = commands.send(std::move(ask));
    auto asked = co_await std::move(asking);
    if (!asked) co_return;
    auto receiving = rx.recv();
    auto profile = co_await std::move(receiving);
    if (!profile) co_return;
    // The number goes up before encoding, so a failed encode leaves a gap. Receivers accept that,
    // as they need only a higher number, and the first one is 1 because 0 is refused.
    ++seq;
    const auto heartbeat = protocol::heartbeat_from_profile(*profile, seq, now());
    auto bytes = protocol::encode_heartbeat(heartbeat, *identity);
    if (!bytes) {
      ZINQ_WARN(kLogTarget, "failed to serialize heartbeat",
                field("error", bytes.error().to_string()));
      continue;
    }
    // A gone actor drops the heartbeat; the next round's ask ends the task.
    CatalogCommand broadcast{command::BroadcastHeartbeat{std::move(*bytes)}};
    auto telling = tell_actor(commands, std::move(broadcast));
    (void)co_await std::move(telling);
  }
}

// Only the End event ends this loop; errors, lag and unusable heartbeats cost just the event at
// hand.
asio::awaitable<void> run_gossip_receiver(std::unique_ptr<endpoint::GossipEvents> events,
                                          CommandSender commands,
                                          HeartbeatReceiverOptions options) {
  // A table passed in can be shared with `follow_evictions`, which removes the senders that the
  // catalog drops. Without one, the receiver uses a private table.
  auto seqs = options.seqs ? options.seqs : std::make_shared<HeartbeatSeqTable>(kMaxPeers);
  for (;;) {
    auto next = events->next();
    auto event = co_await std::move(next);
    if (std::holds_alternative<endpoint::gossip_event::End>(event)) {
      ZINQ_DEBUG(kLogTarget, "gossip receiver ended");
      co_return;
    }
    if (auto* error = std::get_if<endpoint::gossip_event::Error>(&event)) {
      ZINQ_WARN(kLogTarget, "gossip receiver error", field("error", error->error.to_string()));
      continue;
    }
    if (std::holds_alternative<endpoint::gossip_event::Lagged>(event)) {
      ZINQ_WARN(kLogTarget, "gossip receiver lagged");
      continue;
    }
    std::optional<CatalogCommand> neighbor;
    if (auto* up = std::get_if<endpoint::gossip_event::NeighborUp>(&event)) {
      neighbor.emplace(command::NeighborUp{up->peer});
    } else if (auto* down = std::get_if<endpoint::gossip_event::NeighborDown>(&event)) {
      neighbor.emplace(command::NeighborDown{down->peer});
    }
    if (neighbor) {
      // The callback runs before the command goes to the actor, and so it runs even if the actor
      // is gone.
      if (options.on_neighbor) {
        if (auto* up = std::get_if<endpoint::gossip_event::NeighborUp>(&event)) {
          options.on_neighbor(up->peer, true);
        } else {
          options.on_neighbor(std::get<endpoint::gossip_event::NeighborDown>(event).peer, false);
        }
      }
      auto telling = tell_actor(commands, std::move(*neighbor));
      (void)co_await std::move(telling);
      continue;
    }
    // Received is what remains after the branches above. An event type without a branch of its own
    // would make `std::get` throw here.
    auto& received = std::get<endpoint::gossip_event::Received>(event);
    auto heartbeat = protocol::decode_heartbeat(received.content);
    if (!heartbeat) {
      ZINQ_DEBUG(kLogTarget, "failed to deserialize gossip heartbeat",
                 field("error", heartbeat.error().to_string()));
      continue;
    }
    // The reader verified the signature against this key: it is the sender.
    const core::NodeId sender = heartbeat->addr.id;
    // This comes before `admit`, so that a heartbeat with an impossible uptime neither uses up a
    // sequence number nor takes a place in the table.
    auto updates = heartbeat_to_profile_updates(*heartbeat, options.now());
    if (!updates) {
      ZINQ_DEBUG(kLogTarget, "gossip heartbeat uptime reaches before the earliest time",
                 field("node_id", sender.did()), field("uptime_secs", heartbeat->uptime_secs));
      continue;
    }
    const auto verdict = seqs->admit(sender, heartbeat->seq);
    if (verdict == HeartbeatSeqTable::Verdict::Full) {
      ZINQ_DEBUG(kLogTarget, "gossip heartbeat dropped: too many senders",
                 field("node_id", sender.did()));
      continue;
    }
    if (verdict == HeartbeatSeqTable::Verdict::NotNewer) continue;
    if (options.on_applied) options.on_applied(*heartbeat);
    CatalogCommand update{command::PartialUpdate{sender, std::move(*updates)}};
    auto telling = tell_actor(commands, std::move(update));
    (void)co_await std::move(telling);
  }
}

// Keeps the sequence table in step with the catalog, so that an evicted peer frees its place and
// can be admitted afresh.
asio::awaitable<void> follow_evictions(NodeCatalog catalog,
                                       std::shared_ptr<HeartbeatSeqTable> seqs) {
  auto events = catalog.subscribe_peer_events();
  for (;;) {
    auto receiving = events.recv();
    auto item = co_await std::move(receiving);
    switch (item.kind) {
      case PeerEventItem::Kind::Closed:
        co_return;
      case PeerEventItem::Kind::Evicted:
        if (item.node_id) seqs->forget(*item.node_id);
        break;
      // Lost events may have included evictions, so the whole key list is fetched and the table
      // cut down to it. If the listing fails, the table stays as it is.
      case PeerEventItem::Kind::Lagged: {
        auto listing = catalog.list_public_keys();
        auto keys = co_await std::move(listing);
        if (keys) seqs->retain(*keys);
        break;
      }
      case PeerEventItem::Kind::Upserted:
        break;
    }
  }
}

}  // namespace zinq::node_catalog
