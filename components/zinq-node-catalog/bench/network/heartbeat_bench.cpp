// Heartbeats applied per second across eight nodes gossiping over QUIC on 127.0.0.1, every node
// in this one process and on one runtime thread, so that the figure compares with one core's
// Ed25519 verifications (bench/heartbeat_compare.sh puts `openssl speed ed25519` beside it).
//
// Each node is what the node runs: an endpoint, the QUIC gossip layer, a node catalog (in
// memory) that joins its seven peers, the gossip receiver (each heartbeat decoded and its
// signature checked before it is applied) and the heartbeat publisher. The publisher's sleep
// is replaced by a window: a node may have 8 heartbeats not yet applied by every one of its
// peers, so the mesh runs as fast as it can without overrunning a neighbour's queue. A
// heartbeat lost anyway (copies travel different paths, and a receiver passes on none older
// than one it has applied) is waited for 50 ms at most; `stalls` counts those waits.
//
// The per-neighbour rate limit is raised out of the way: at its default (200 messages a second
// from each neighbour) it, not the machinery, would set the pace.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <zinq/core/name.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/gossip_quic.hpp>
#include <zinq/node_catalog/heartbeat.hpp>
#include <zinq/node_catalog/start.hpp>
#include <zinq/node_identity/identity.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/semaphore.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/runtime/time.hpp>

namespace {

using namespace zinq;
using namespace std::chrono_literals;

constexpr std::size_t kNodes = 8;
constexpr std::size_t kWindow = 8;
constexpr std::int64_t kBatch = 10'000;  // heartbeats applied per timed iteration
constexpr auto kCreditWait = 50ms;

// What the receivers have applied, and the publishers' windows.
struct Tally {
  std::unordered_map<core::NodeId, std::size_t> index;  // filled before the mesh starts
  std::vector<std::shared_ptr<runtime::Semaphore>> credits;
  std::atomic<std::int64_t> applied{0};
  std::atomic<std::int64_t> stalls{0};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  // [sender][receiver]: heartbeats applied; and per sender, those applied by every peer.
  std::array<std::array<std::int64_t, kNodes>, kNodes> of_sender{};
  std::array<std::int64_t, kNodes> by_all{};

  void on_applied(std::size_t receiver, const protocol::Heartbeat& h) {
    auto it = index.find(h.addr.id);
    if (it == index.end()) return;
    const std::size_t sender = it->second;
    applied.fetch_add(1, std::memory_order_relaxed);
    std::int64_t released = 0;
    {
      std::lock_guard lock(mu);
      auto& counts = of_sender[sender];
      ++counts[receiver];
      std::int64_t least = std::numeric_limits<std::int64_t>::max();
      for (std::size_t r = 0; r < kNodes; ++r) {
        if (r != sender) least = std::min(least, counts[r]);
      }
      // Only once the slowest peer has applied one more may the sender send another, so no
      // receiver falls behind far enough to overrun its queues.
      released = least - by_all[sender];
      by_all[sender] = least;
    }
    if (released > 0) credits[sender]->add_permits(static_cast<std::size_t>(released));
  }
};

asio::awaitable<void> take_credit(std::shared_ptr<Tally> tally, std::size_t node) {
  if (tally->stopping.load()) {
    auto nap = runtime::sleep_for(std::chrono::hours(1));
    co_await std::move(nap);
    co_return;
  }
  auto acquiring = tally->credits[node]->acquire();
  auto bounded = runtime::timeout(kCreditWait, std::move(acquiring));
  auto got = co_await std::move(bounded);
  if (got && *got) {
    got->value().forget();
  } else {
    tally->stalls.fetch_add(1, std::memory_order_relaxed);
  }
}

node_identity::Identity identity_of(std::size_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(static_cast<std::uint8_t>(60 + n));
  return node_identity::identity_from_secret_key(
      security::Secret32(std::span<const std::uint8_t, 32>(seed)));
}

protocol::NodeProfile profile_of(const core::NodeId& id, const char* name) {
  auto p = protocol::node_profile_new(id, core::node_name_from_text(name).value());
  p.addr = protocol::PeerAddress{id, {}};
  return p;
}

struct MeshNode {
  std::shared_ptr<const node_identity::Identity> identity;
  std::shared_ptr<endpoint::Endpoint> ep;
  std::shared_ptr<endpoint::QuicGossip> gossip;
  std::optional<node_catalog::NodeCatalog> catalog;
};

struct Mesh {
  runtime::Runtime rt;
  std::shared_ptr<Tally> tally = std::make_shared<Tally>();
  std::vector<MeshNode> nodes;
  endpoint::GossipTopicId topic = endpoint::gossip_topic_from_name(
      node_catalog::kHeartbeatTopicName);

  explicit Mesh(std::size_t threads) : rt(threads) {
    for (std::size_t i = 0; i < kNodes; ++i) {
      MeshNode n;
      n.identity = std::make_shared<const node_identity::Identity>(identity_of(i));
      endpoint::EndpointOptions options;
      options.secret_key = n.identity->signing_secret();
      options.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
      options.transport.initial_rtt = 10ms;
      n.ep = std::make_shared<endpoint::Endpoint>(
          endpoint::Endpoint::bind(rt.executor(), options).value());
      endpoint::QuicGossipOptions gossip;
      gossip.messages_per_second = 1e9;
      gossip.burst = 1e9;
      n.gossip = endpoint::QuicGossip::create(*n.ep, gossip);
      n.ep->register_handler(endpoint::kGossipAlpn, n.gossip->handler());
      tally->index.emplace(n.identity->node_id(), i);
      tally->credits.push_back(std::make_shared<runtime::Semaphore>(kWindow));
      nodes.push_back(std::move(n));
    }
    for (std::size_t receiver = 0; receiver < kNodes; ++receiver) {
      auto& n = nodes[receiver];
      node_catalog::NodeCatalogConfig config;
      config.executor = rt.executor();
      config.own_profile = profile_of(n.identity->node_id(), "mesh");
      config.own_public_key = n.identity->public_key();
      config.endpoint = n.ep;
      config.gossip = n.gossip;
      config.discovery_dir = std::nullopt;
      config.probe_peers = false;
      config.heartbeat_applied = [tally = tally, receiver](const protocol::Heartbeat& h) {
        tally->on_applied(receiver, h);
      };
      auto started = rt.block_on(node_catalog::start_node_catalog(std::move(config))).value();
      n.catalog.emplace(started.catalog);
    }
    for (std::size_t i = 0; i < kNodes; ++i) {
      for (std::size_t j = 0; j < kNodes; ++j) {
        if (i == j) continue;
        const auto id = nodes[j].identity->node_id();
        auto profile = profile_of(id, "peer");
        const auto ip = protocol::IpSocketAddr::v4_addr({127, 0, 0, 1},
                                                        nodes[j].ep->bound_addrs().front().port());
        protocol::add_transport_addr(profile.addr, protocol::TransportAddr{ip});
        (void)rt.block_on(nodes[i].catalog->upsert(profile));
      }
    }
  }

  // Every node has its seven neighbours and no dial left running.
  bool meshed() const {
    return std::all_of(nodes.begin(), nodes.end(), [&](const MeshNode& n) {
      return n.gossip->neighbors(topic).size() == kNodes - 1 &&
             n.gossip->dials_in_flight(topic) == 0;
    });
  }

  void start_publishers() {
    for (std::size_t i = 0; i < kNodes; ++i) {
      node_catalog::Sleep sleep = [tally = tally, i](node_catalog::Clock::duration) {
        return take_credit(tally, i);
      };
      runtime::spawn_detached(
          rt.executor(),
          node_catalog::run_heartbeat_publisher(
              node_catalog::command_sender(*nodes[i].catalog), nodes[i].identity,
              std::move(sleep), node_catalog::Clock::duration::zero()));
    }
  }

  ~Mesh() {
    tally->stopping = true;
    for (auto& n : nodes) n.gossip->close();
    for (auto& n : nodes) (void)rt.block_on(n.ep->shutdown());
    // The detached publishers and actors stop with the runtime, before the members they use go.
    rt.shutdown();
  }
};

// Waits (on this thread, without taking the runtime's) until `want` heartbeats were applied.
bool wait_applied(const Tally& tally, std::int64_t want) {
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (tally.applied.load() < want) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void BM_HeartbeatsAppliedEightNodes(benchmark::State& state) {
  Mesh mesh(static_cast<std::size_t>(state.range(0)));
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!mesh.meshed()) {
    if (std::chrono::steady_clock::now() > give_up) {
      state.SkipWithError("the mesh did not form");
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  mesh.start_publishers();
  if (!wait_applied(*mesh.tally, 2'000)) {
    state.SkipWithError("no heartbeats applied");
    return;
  }
  std::int64_t applied = 0;
  const std::int64_t stalls_before = mesh.tally->stalls.load();
  for (auto _ : state) {
    const std::int64_t from = mesh.tally->applied.load();
    if (!wait_applied(*mesh.tally, from + kBatch)) {
      state.SkipWithError("heartbeats stopped");
      break;
    }
    applied += mesh.tally->applied.load() - from;
  }
  state.SetItemsProcessed(applied);
  state.counters["stalls"] = static_cast<double>(mesh.tally->stalls.load() - stalls_before);
}
BENCHMARK(BM_HeartbeatsAppliedEightNodes)->Arg(1)->ArgName("threads")->Iterations(5)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
