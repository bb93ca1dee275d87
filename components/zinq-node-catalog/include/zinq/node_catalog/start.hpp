#pragma once
// Bringing the node catalog to life, for the programs that run it (the node, the custody
// service): open and read the encrypted peer store, start the actor, the status forwarder and
// the discovery loops, serve the local discovery socket, and subscribe to the heartbeat topic.
// Every step that cannot be done is logged and the catalog runs without it.
//
// The loops take their sleep from `Sleep`, so tests step time instead of waiting.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <zinq/discovery_socket/discovery_socket.hpp>
#include <zinq/endpoint/endpoint_addr.hpp>
#include <zinq/endpoint/gossip.hpp>
#include <zinq/node_catalog/actor.hpp>
#include <zinq/node_catalog/commands.hpp>
#include <zinq/node_catalog/node_catalog.hpp>
#include <zinq/security/secret.hpp>

namespace zinq::endpoint {
class Endpoint;
}
namespace zinq::mdns {
class MdnsLookup;
}
namespace zinq::node_identity {
class Identity;
}
namespace zinq::protocol {
struct Heartbeat;
}

namespace zinq::node_catalog {

// "zinq-peer-heartbeat-v1" and ten zero bytes.
inline constexpr const char* kHeartbeatTopicName = "zinq-peer-heartbeat-v1";
inline constexpr std::chrono::seconds kHousekeepingPeriod{60};

using Sleep = std::function<asio::awaitable<void>(Clock::duration)>;
// The runtime's own timer.
[[nodiscard]] Sleep real_sleep();

struct NodeCatalogConfig {
  asio::any_io_executor executor;
  protocol::NodeProfile own_profile = protocol::unset_node_profile();
  core::Ed25519PublicKey own_public_key{};
  // The endpoint: its address book is kept current and its address fills the own profile.
  std::shared_ptr<endpoint::Endpoint> endpoint;
  // The endpoint's mDNS lookup; absent: no mDNS loop.
  std::shared_ptr<mdns::MdnsLookup> mdns;
  // Absent: the catalog lives in memory only.
  std::optional<std::filesystem::path> data_dir;
  security::Secret32 node_secret{};
  // The gossip transport; absent: one whose subscriptions fail (no transport in this build).
  std::shared_ptr<endpoint::GossipLayer> gossip;
  // The node's identity, which signs its heartbeats; absent: no heartbeat is published.
  std::shared_ptr<const node_identity::Identity> identity;
  // Told of every received heartbeat passed on to the actor (tests, measurements).
  std::function<void(const protocol::Heartbeat&)> heartbeat_applied;
  // Told of every gossip neighbour change (true: up).
  std::function<void(const core::Ed25519PublicKey&, bool)> gossip_neighbor_changed;
  // The probe and peer-exchange loops run when there is an endpoint and this is set.
  bool probe_peers = true;
  // Where the local discovery sockets live; absent: no listener and no poll loop.
  std::optional<std::filesystem::path> discovery_dir = discovery_socket::default_discovery_dir();
  Sleep sleep = real_sleep();
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  std::size_t max_peers = kMaxPeers;
  // DNS TXT discovery: the domain (empty: off) and resolver servers ("host:port,..."; empty:
  // the system's settings).
  std::string dns_txt_domain;
  std::string dns_txt_servers;
  // The platform region the node runs in (FLY_REGION, read by the caller through its
  // environment), whose names a scan skips.
  std::optional<std::string> own_region;
};

// The setting that names the DNS TXT discovery domain.
inline constexpr const char* kDiscoveryDomainVariable = "ZINQ_DISCOVERY_DOMAIN";

struct StartedNodeCatalog {
  NodeCatalog catalog;
  std::shared_ptr<endpoint::GossipLayer> gossip;
  LocalStatusSender status;
  // The local discovery socket; dropping it takes the socket down.
  std::optional<discovery_socket::DiscoveryListener> listener;
  bool gossip_subscribed = false;
};

[[nodiscard]] asio::awaitable<StartedNodeCatalog> start_node_catalog(NodeCatalogConfig config);

// Steps of the start-up that make the catalog without the network parts: store, actor,
// status forwarder, loops. Returns the handle and the actor's command sender.
[[nodiscard]] NodeCatalog build_node_catalog(const NodeCatalogConfig& config,
                                             std::optional<LocalStatusReceiver> status);

// Forwards every status update to the actor until every status sender is gone.
[[nodiscard]] asio::awaitable<void> forward_local_status(LocalStatusReceiver updates,
                                                         CommandSender commands);

// Once a minute (the first after a minute), one `GossipRefresh` / `EvictStale`.
[[nodiscard]] asio::awaitable<void> run_gossip_refresh_loop(CommandSender commands, Sleep sleep);
[[nodiscard]] asio::awaitable<void> run_eviction_loop(CommandSender commands, Sleep sleep);

// Turns the lookup's discovered and expired peers (other than the node itself) into commands
// until the subscription ends ("mDNS subscription ended").
[[nodiscard]] asio::awaitable<void> run_mdns_loop(core::Ed25519PublicKey own_key,
                                                  std::shared_ptr<mdns::MdnsLookup> lookup,
                                                  CommandSender commands);
// The address an mDNS record gives: its key and addresses, and when it lists no IP address
// but its user data names a port, 127.0.0.1 and ::1 at that port.
[[nodiscard]] protocol::PeerAddress mdns_peer_address(const endpoint::EndpointAddr& announced,
                                                      std::optional<std::uint16_t> port);

// The actor's command sender behind a handle.
[[nodiscard]] CommandSender command_sender(const NodeCatalog& catalog);
// A handle over a command channel and a broadcast made elsewhere (tests, the start-up).
[[nodiscard]] NodeCatalog make_node_catalog(CommandSender commands,
                                            runtime::BroadcastSender<PeerEvent> events);

}  // namespace zinq::node_catalog
