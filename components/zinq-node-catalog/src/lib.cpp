// The node catalog handle, its start-up, the status forwarder and the housekeeping loops.

#include "zinq/node_catalog/start.hpp"

#include <cstdlib>

#include <zinq/node_catalog/dns_txt.hpp>
#include <zinq/node_catalog/heartbeat.hpp>
#include <zinq/node_catalog/probe.hpp>

#include <algorithm>
#include <utility>

#include <zinq/endpoint/address_book.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/profile_addr.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::node_catalog {

using telemetry::field;

// Shared by the copies of a catalog handle. Commands go in to the actor that owns the peer table,
// events come out to subscribers; the handle itself holds no peer data.
struct NodeCatalog::Channels {
  CommandSender commands;
  runtime::BroadcastSender<PeerEvent> events;
};

struct PeerEventReceiver::State {
  runtime::BroadcastReceiver<PeerEvent> rx;
};

PeerEventReceiver::PeerEventReceiver(std::unique_ptr<State> state) : state_(std::move(state)) {}
PeerEventReceiver::PeerEventReceiver(PeerEventReceiver&&) noexcept = default;
PeerEventReceiver& PeerEventReceiver::operator=(PeerEventReceiver&&) noexcept = default;
// The moves and the destructor are defaulted here, where State is complete, because unique_ptr
// needs the full type to delete it. A moved-from receiver has no state, and recv must not be
// called on it.
PeerEventReceiver::~PeerEventReceiver() = default;

asio::awaitable<PeerEventItem> PeerEventReceiver::recv() {
  auto receiving = state_->rx.recv();
  auto got = co_await std::move(receiving);
  PeerEventItem item;
  // Lag is reported with the number of missed events, so a subscriber knows that its picture has
  // gaps. Any other error returns the item as it was default-constructed.
  if (!got) {
    if (got.error().kind == runtime::BroadcastRecvError::Kind::Lagged) {
      item.kind = PeerEventItem::Kind::Lagged;
      item.missed = got.error().missed;
    }
    co_return item;
  }
  if (auto* up = std::get_if<peer_event::Upserted>(&*got)) {
    item.kind = PeerEventItem::Kind::Upserted;
    // The id is copied before the next line moves the profile away.
    item.node_id = up->profile.node_id;
    item.profile = std::move(up->profile);
  } else {
    item.kind = PeerEventItem::Kind::Evicted;
    // Treats whatever is not an upsert as an eviction. A new kind of event would arrive here and
    // make std::get throw, so it needs its own branch.
    item.node_id = std::get<peer_event::Evicted>(*got).node_id;
  }
  co_return item;
}

PeerEventReceiver NodeCatalog::subscribe_peer_events() const {
  return PeerEventReceiver(
      std::make_unique<PeerEventReceiver::State>(
          PeerEventReceiver::State{channels_->events.subscribe()}));
}

CommandSender command_sender(const NodeCatalog& catalog) { return catalog.channels()->commands; }

NodeCatalog make_node_catalog(CommandSender commands, runtime::BroadcastSender<PeerEvent> events) {
  return NodeCatalog(std::make_shared<NodeCatalog::Channels>(
      NodeCatalog::Channels{std::move(commands), std::move(events)}));
}

namespace {

// Sends a command that carries a reply sender and waits for the answer.
template <class T>
asio::awaitable<std::optional<T>> ask(CommandSender commands, CatalogCommand command,
                                      runtime::OneshotReceiver<T> rx) {
  // A failed send and a reply sender dropped without an answer both give nullopt, so callers see
  // one sign for an actor that did not answer. The reply is awaited only after the send succeeded,
  // as otherwise nobody would be left to give it.
  auto sending = commands.send(std::move(command));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::nullopt;
  auto receiving = rx.recv();
  auto got = co_await std::move(receiving);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// True means that the command was handed to the channel, not that the actor has carried it out. A
// caller that must see the effect has to ask afterwards.
asio::awaitable<bool> tell(CommandSender commands, CatalogCommand command) {
  auto sending = commands.send(std::move(command));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

}  // namespace

// Not a coroutine itself: it builds the command and returns the awaitable of ask, which takes its
// arguments by value. Nothing in it points at this function's locals or at the handle once the
// call returns. The queries below follow the same pattern.
asio::awaitable<std::optional<protocol::NodeProfile>> NodeCatalog::get_local_profile() const {
  auto [tx, rx] = runtime::make_oneshot<protocol::NodeProfile>();
  return ask(channels_->commands,
             CatalogCommand{command::GetLocalProfile{std::move(tx)}}, std::move(rx));
}
asio::awaitable<std::optional<std::vector<protocol::NodeProfile>>> NodeCatalog::list_peers()
    const {
  auto [tx, rx] = runtime::make_oneshot<std::vector<protocol::NodeProfile>>();
  return ask(channels_->commands,
             CatalogCommand{command::ListPeers{std::move(tx)}}, std::move(rx));
}
asio::awaitable<std::optional<std::vector<protocol::NodeProfile>>> NodeCatalog::list_reachable()
    const {
  auto [tx, rx] = runtime::make_oneshot<std::vector<protocol::NodeProfile>>();
  return ask(channels_->commands,
             CatalogCommand{command::ListReachable{std::move(tx)}}, std::move(rx));
}
asio::awaitable<std::optional<std::vector<protocol::PeerAddress>>>
NodeCatalog::list_endpoint_addrs() const {
  auto [tx, rx] = runtime::make_oneshot<std::vector<protocol::PeerAddress>>();
  return ask(channels_->commands,
             CatalogCommand{command::ListEndpointAddrs{std::move(tx)}}, std::move(rx));
}
// Two layers of optional: the outer one is empty when the actor did not answer, the inner one when
// it did but has no such peer. Callers should not treat the two alike. The lookup by name answers
// in the same shape.
asio::awaitable<std::optional<std::optional<protocol::NodeProfile>>> NodeCatalog::get_peer(
    core::NodeId id) const {
  auto [tx, rx] = runtime::make_oneshot<std::optional<protocol::NodeProfile>>();
  return ask(channels_->commands,
             CatalogCommand{command::GetPeer{id, std::move(tx)}}, std::move(rx));
}
asio::awaitable<std::optional<std::optional<protocol::NodeProfile>>> NodeCatalog::find_by_name(
    std::string name) const {
  auto [tx, rx] = runtime::make_oneshot<std::optional<protocol::NodeProfile>>();
  return ask(channels_->commands,
             CatalogCommand{command::FindByName{std::move(name), std::move(tx)}}, std::move(rx));
}
asio::awaitable<std::optional<std::vector<core::Ed25519PublicKey>>>
NodeCatalog::list_public_keys() const {
  auto [tx, rx] = runtime::make_oneshot<std::vector<core::Ed25519PublicKey>>();
  return ask(channels_->commands,
             CatalogCommand{command::ListPublicKeys{std::move(tx)}}, std::move(rx));
}
asio::awaitable<bool> NodeCatalog::upsert(protocol::NodeProfile profile) const {
  return tell(channels_->commands,
              CatalogCommand{command::Upsert{std::nullopt, PathType::Direct, std::move(profile)}});
}
asio::awaitable<bool> NodeCatalog::record_failure(core::NodeId id) const {
  return tell(channels_->commands, CatalogCommand{command::RecordFailure{std::move(id)}});
}

// The loops receive their wait as a function, so a different source of time can be put in through
// the config.
Sleep real_sleep() {
  return [](Clock::duration d) { return runtime::sleep_for(d); };
}

asio::awaitable<void> forward_local_status(LocalStatusReceiver updates, CommandSender commands) {
  for (;;) {
    auto receiving = updates.recv();
    auto update = co_await std::move(receiving);
    // The loop's one way out.
    if (!update) break;
    // A gone actor drops the update; the forwarder goes on until its senders are gone.
    CatalogCommand command{command::UpdateLocalStatus{std::move(*update)}};
    auto sending = commands.send(std::move(command));
    (void)co_await std::move(sending);
  }
}

namespace {

// The factory is a plain function pointer, so the lambdas given to it cannot capture anything. It
// is called in each round because sending uses up the command.
asio::awaitable<void> housekeeping_loop(CommandSender commands, Sleep sleep,
                                        CatalogCommand (*make)()) {
  for (;;) {
    // Sleeps before the first send, so a freshly started catalog gets its first housekeeping
    // command one full period later.
    auto nap = sleep(kHousekeepingPeriod);
    co_await std::move(nap);
    auto sending = commands.send(make());
    (void)co_await std::move(sending);  // a closed actor is not a reason to stop
  }
}

}  // namespace

asio::awaitable<void> run_gossip_refresh_loop(CommandSender commands, Sleep sleep) {
  return housekeeping_loop(std::move(commands), std::move(sleep),
                           [] { return CatalogCommand{command::GossipRefresh{}}; });
}
asio::awaitable<void> run_eviction_loop(CommandSender commands, Sleep sleep) {
  return housekeeping_loop(std::move(commands), std::move(sleep),
                           [] { return CatalogCommand{command::EvictStale{}}; });
}

namespace {

// Does the same as an upsert through the handle but yields nothing, which is the shape the
// discovery sink returns. Sender and profile are taken by value and live in the coroutine.
asio::awaitable<void> upsert_found(CommandSender commands, protocol::NodeProfile profile) {
  CatalogCommand command{command::Upsert{std::nullopt, PathType::Direct, std::move(profile)}};
  auto sending = commands.send(std::move(command));
  (void)co_await std::move(sending);
}

}  // namespace

// Fills the actor completely, starts it, and then starts the tasks that feed it through copies of
// one command sender. Nothing here waits, so the handle returns while those tasks may not have run
// yet. Trouble with the stored data is logged and does not stop the start.
NodeCatalog build_node_catalog(const NodeCatalogConfig& config,
                               std::optional<LocalStatusReceiver> status) {
  std::shared_ptr<NodeCatalogStore> store;
  std::vector<std::pair<core::NodeId, NodeEntry>> loaded;
  if (config.data_dir) {
    auto opened = NodeCatalogStore::open_for_node(*config.data_dir / "node-catalog",
                                                  config.node_secret);
    if (opened) {
      auto all = (*opened)->load_all_peers();
      if (all) {
        // The store is kept only if its peers could be loaded as well. After a failure in either
        // step it stays null, and the catalog starts empty and in memory.
        store = std::move(*opened);
        loaded = std::move(*all);
      } else {
        ZINQ_WARN(kLogTarget, "failed to open peer discovery LMDB — in-memory only",
                  field("error", all.error().to_string()));
      }
    } else {
      ZINQ_WARN(kLogTarget, "failed to open peer discovery LMDB — in-memory only",
                field("error", opened.error().to_string()));
    }
  }

  NodeCatalogActor actor;
  actor.local_profile = config.own_profile;
  const auto now = config.clock();
  for (auto& [id, entry] : loaded) {
    // Loaded peers count as active from this start, so the time the node was switched off does not
    // make them look idle.
    entry.last_activity = now;
    actor.peers.insert_or_assign(id, std::move(entry));
  }
  if (!actor.peers.empty()) {
    ZINQ_INFO(kLogTarget, "node catalog loaded from LMDB",
              field("count", static_cast<std::uint64_t>(actor.peers.size())));
  }
  actor.store = std::move(store);
  actor.clock = config.clock;
  actor.max_peers = config.max_peers;
  if (config.endpoint) {
    auto ep = config.endpoint;
    // An aliasing shared_ptr: it points at the address book inside the endpoint but shares
    // ownership of the endpoint, which therefore lives as long as the actor uses the book.
    actor.address_book = std::shared_ptr<endpoint::AddressBook>(ep, &ep->address_book());
    // The advertised addresses, then the bound sockets: programs on this machine dial those
    // even when the advertised list leaves loopback out.
    actor.address_watcher = [ep] {
      endpoint::EndpointAddr local = ep->addr();
      for (const auto& bound : ep->bound_addrs()) {
        endpoint::TransportAddr addr(bound);
        // Adds a bound socket just when it is not listed yet: advertised A with bound A and B
        // gives A, B.
        if (std::find(local.addrs.begin(), local.addrs.end(), addr) == local.addrs.end()) {
          local.addrs.push_back(std::move(addr));
        }
      }
      return endpoint::peer_address_from_endpoint_addr(local);
    };
  }
  // Copied before the actor is moved into its task below, so that the handle can offer
  // subscriptions to the same events.
  auto events = actor.events;
  auto [tx, rx] = runtime::make_channel<CatalogCommand>(kCommandCapacity);
  // From here on the actor belongs to its task. Any further setting has to be made above this line
  // or sent as a command.
  runtime::spawn_detached(config.executor, run_actor(std::move(actor), std::move(rx)));
  if (status) {
    runtime::spawn_detached(config.executor, forward_local_status(std::move(*status), tx));
  }

  if (config.mdns) {
    runtime::spawn_detached(config.executor, run_mdns_loop(config.own_public_key, config.mdns, tx));
  }
  // Empty when the key bytes do not make a node id; directory polling is then left out, since it
  // needs this node's own id.
  auto own_id = core::node_id_from_bytes(config.own_public_key);
  if (config.discovery_dir && own_id) {
    discovery_socket::DiscoveryOptions options;
    options.dir = *config.discovery_dir;
    CommandSender sink_tx = tx;
    discovery_socket::DiscoverySink sink = [sink_tx](protocol::NodeProfile profile) {
      return upsert_found(sink_tx, std::move(profile));
    };
    runtime::spawn_detached(config.executor,
                            discovery_socket::socket_poll_loop(*own_id, std::move(sink), options));
  }
  runtime::spawn_detached(config.executor, run_eviction_loop(tx, config.sleep));
  // An empty domain switches DNS discovery off.
  if (!config.dns_txt_domain.empty()) {
    DnsTxtSettings dns;
    dns.domain = config.dns_txt_domain;
    dns.servers = config.dns_txt_servers;
    dns.own_region = config.own_region;
    dns.sleep = config.sleep;
    runtime::spawn_detached(config.executor, run_dns_txt_discovery(tx, std::move(dns)));
  }
  runtime::spawn_detached(config.executor, run_gossip_refresh_loop(tx, config.sleep));
  // Both loops work through the endpoint, so they need one in addition to the switch.
  if (config.endpoint && config.probe_peers) {
    runtime::spawn_detached(config.executor, run_probe_loop(*config.endpoint, tx, config.sleep));
    runtime::spawn_detached(config.executor,
                            run_peer_exchange_loop(*config.endpoint, tx, config.sleep));
  }
  // The sender is moved here, after the tasks above have taken their copies; moving it earlier
  // would leave them with an emptied one.
  return make_node_catalog(std::move(tx), std::move(events));
}

// Takes the config by value because the coroutine uses it after suspending, when a caller's object
// might be gone. The catalog is built first since both the discovery listener and gossip work
// through its handle. Their failures are logged, and the catalog is still returned.
asio::awaitable<StartedNodeCatalog> start_node_catalog(NodeCatalogConfig config) {
  auto [status_tx, status_rx] = runtime::make_channel<LocalStatusUpdate>(kLocalStatusCapacity);
  NodeCatalog catalog = build_node_catalog(config, std::move(status_rx));

  std::optional<discovery_socket::DiscoveryListener> listener;
  if (config.discovery_dir) {
    NodeCatalog source_catalog = catalog;
    // Holds its own copy of the handle and asks the actor each time, so the listener gives out the
    // current profile rather than the one from the config.
    discovery_socket::ProfileSource source = [source_catalog] {
      return source_catalog.get_local_profile();
    };
    auto started = discovery_socket::start_discovery_listener(
        config.executor, *config.discovery_dir,
        discovery_socket::key_id_of(config.own_profile.node_id),
        discovery_socket::kind_for_node_kind(config.own_profile.kind), std::move(source));
    if (started) {
      listener.emplace(std::move(*started));
    } else {
      ZINQ_WARN(kLogTarget, "failed to start discovery socket listener",
                field("error", started.error().to_string()));
    }
  }

  // A substitute layer takes the place of a missing one, so the code below and the returned struct
  // have a layer to use without a null check.
  auto gossip = config.gossip ? config.gossip
                              : endpoint::unavailable_gossip_layer(
                                    "no gossip transport is configured in this build");
  // Waits for an answer from the actor, so it depends on the build step having already spawned it.
  auto asking = catalog.list_public_keys();
  auto keys = co_await std::move(asking);
  std::vector<endpoint::GossipPeerKey> bootstrap;
  // One key per known peer: the table's keys are distinct.
  if (keys) bootstrap = std::move(*keys);
  auto topic = endpoint::gossip_topic_from_name(kHeartbeatTopicName);
  auto subscribed = gossip->subscribe(topic, std::move(bootstrap));
  bool gossip_subscribed = false;
  CommandSender commands = command_sender(catalog);
  if (subscribed) {
    // Sent and awaited before the receiver and the publisher are spawned, so the sender is queued
    // ahead of any command from them.
    CatalogCommand set{command::SetGossipSender{subscribed->sender}};
    auto sending = commands.send(std::move(set));
    (void)co_await std::move(sending);
    ZINQ_INFO(kLogTarget, "gossip heartbeat protocol initialized");
    HeartbeatReceiverOptions receiving;
    // One table shared by two tasks: the heartbeat receiver and the one following evictions. The
    // pointer has to be copied to the second before the options are moved into the first, which
    // fixes the order of the two spawns below.
    receiving.seqs = std::make_shared<HeartbeatSeqTable>(config.max_peers);
    receiving.on_applied = config.heartbeat_applied;
    receiving.on_neighbor = config.gossip_neighbor_changed;
    runtime::spawn_detached(config.executor, follow_evictions(catalog, receiving.seqs));
    runtime::spawn_detached(config.executor,
                            run_gossip_receiver(std::move(subscribed->events), commands,
                                                std::move(receiving)));
    // Without an identity the node still takes in heartbeats from others but publishes none.
    if (config.identity) {
      runtime::spawn_detached(config.executor,
                              run_heartbeat_publisher(commands, config.identity, config.sleep));
    }
    gossip_subscribed = true;
  } else {
    ZINQ_WARN(kLogTarget, "failed to subscribe to gossip heartbeat topic",
              field("error", subscribed.error().to_string()));
  }
  // The flag tells the caller whether heartbeats are running; a false value still comes with a
  // working catalog fed by the other sources.
  co_return StartedNodeCatalog{std::move(catalog), std::move(gossip), std::move(status_tx),
                               std::move(listener), gossip_subscribed};
}

}  // namespace zinq::node_catalog
