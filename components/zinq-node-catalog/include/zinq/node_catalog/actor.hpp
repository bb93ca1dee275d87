#pragma once
// The node catalog actor: the one owner of the table of known peers. It takes the commands of
// commands.hpp one at a time from its channel, writes every change of a peer to the store (when
// there is one), keeps the endpoint's address book in step with what it knows, and announces
// added, updated and removed peers on the peer-event broadcast.
//
// It never waits for the network: joins and heartbeat broadcasts are handed to the gossip
// layer's queue, and a join or broadcast that fails is logged when the layer reports it.
//
// Time comes from `clock`, so tests can step it. State is owned by the actor's task alone.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include <zinq/node_catalog/commands.hpp>
#include <zinq/runtime/broadcast.hpp>

namespace zinq::endpoint {
class AddressBook;
}

namespace zinq::node_catalog {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kLogTarget = "zinq_node_catalog";
// A peer with no activity for this long is dropped by `EvictStale`.
inline constexpr std::chrono::seconds kStaleAfter{300};
inline constexpr std::uint8_t kFullHealth = 10;

struct NodeCatalogActor {
  protocol::NodeProfile local_profile = protocol::unset_node_profile();
  std::optional<endpoint::GossipSender> gossip_sender;
  std::unordered_map<core::NodeId, NodeEntry> peers;
  runtime::BroadcastSender<PeerEvent> events{kPeerEventCapacity};
  std::set<core::Ed25519PublicKey> neighbors;
  std::shared_ptr<NodeCatalogStore> store;
  // The local endpoint's current address, asked each time the own profile is handed out.
  std::function<protocol::PeerAddress()> address_watcher;
  // The endpoint's address book, kept in step with the dial addresses of the known peers.
  std::shared_ptr<endpoint::AddressBook> address_book;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  std::size_t max_peers = kMaxPeers;
};

// Handles commands in arrival order until every sender is gone, then logs
// "node catalog actor exiting" and returns.
[[nodiscard]] asio::awaitable<void> run_actor(NodeCatalogActor actor, CommandReceiver commands);

// The name a peer first heard of by its id alone gets: "node-" and the four characters of its
// did:key text after "did:key:z6Mk", in lower case (a generated name when that is refused).
[[nodiscard]] core::NodeName placeholder_node_name(const core::NodeId& id);

}  // namespace zinq::node_catalog
