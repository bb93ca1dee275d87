#pragma once
// The gossip heartbeat: the publisher that announces the node every 5 seconds and the
// receiver that turns the topic's events into catalog commands.
//
// The publisher asks the actor for the node's own profile, builds the heartbeat of that round
// (`seq` 1 for the first, then one more for every round the actor answered), signs it with the
// node's identity and hands the bytes to the actor to broadcast. It ends when the actor has
// gone.
//
// The receiver passes on neighbour changes and, for every message, only a heartbeat whose
// signature holds for the key in its `addr` (the reader checks it): that key is the sender.
// Of each sender it passes on only heartbeats with a `seq` above the highest passed on before.
// The table of those numbers holds at most `max_senders` senders; a new sender beyond is
// dropped, and a sender the catalog evicts is forgotten (`follow_evictions`). A heartbeat
// whose `uptime_secs` reaches back before the earliest instant there is is dropped.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <zinq/endpoint/gossip.hpp>
#include <zinq/node_catalog/commands.hpp>
#include <zinq/node_catalog/node_catalog.hpp>
#include <zinq/node_catalog/start.hpp>
#include <zinq/protocol/records/heartbeat.hpp>

namespace zinq::node_identity {
class Identity;
}

namespace zinq::node_catalog {

inline constexpr std::chrono::seconds kHeartbeatPeriod{5};

using HeartbeatClock = std::function<protocol::Instant()>;
// The current UTC time.
[[nodiscard]] protocol::Instant utc_now();

// The updates one heartbeat gives, in order: `addr`, `kind`, `reachable`, `up_since` (`now`
// less `uptime_secs`), and the region when its code is in the region table. None when the
// uptime cannot be subtracted from `now`.
[[nodiscard]] std::optional<std::vector<ProfileUpdate>> heartbeat_to_profile_updates(
    const protocol::Heartbeat& heartbeat, protocol::Instant now);

// The highest `seq` passed on per sender. Safe to share between threads.
class HeartbeatSeqTable {
 public:
  enum class Verdict { Newer, NotNewer, Full };
  explicit HeartbeatSeqTable(std::size_t max_senders) : max_senders_(max_senders) {}
  // Newer stores `seq` for the sender; NotNewer and Full store nothing.
  Verdict admit(const core::NodeId& sender, std::uint64_t seq);
  void forget(const core::NodeId& sender);
  // Forgets every sender not in `keep`.
  void retain(const std::vector<core::Ed25519PublicKey>& keep);
  [[nodiscard]] std::size_t size() const;

 private:
  std::size_t max_senders_;
  mutable std::mutex mu_;
  std::unordered_map<core::NodeId, std::uint64_t> seqs_;
};

struct HeartbeatReceiverOptions {
  std::shared_ptr<HeartbeatSeqTable> seqs;  // absent: a table of kMaxPeers of its own
  HeartbeatClock now = utc_now;
  // Told of every heartbeat passed on to the actor, before it is sent (tests, measurements).
  std::function<void(const protocol::Heartbeat&)> on_applied;
  // Told of every neighbour change passed on (true: up).
  std::function<void(const core::Ed25519PublicKey&, bool)> on_neighbor;
};

[[nodiscard]] asio::awaitable<void> run_heartbeat_publisher(
    CommandSender commands, std::shared_ptr<const node_identity::Identity> identity, Sleep sleep,
    Clock::duration period = kHeartbeatPeriod, HeartbeatClock now = utc_now);

[[nodiscard]] asio::awaitable<void> run_gossip_receiver(
    std::unique_ptr<endpoint::GossipEvents> events, CommandSender commands,
    HeartbeatReceiverOptions options = {});

// Forgets the senders the catalog evicts until its event broadcast ends; after missed events
// it keeps only the senders the catalog still knows.
[[nodiscard]] asio::awaitable<void> follow_evictions(NodeCatalog catalog,
                                                     std::shared_ptr<HeartbeatSeqTable> seqs);

}  // namespace zinq::node_catalog
