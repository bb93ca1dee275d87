// What discovery costs the catalog: 1,000 `PartialUpdate`s (the commands a DNS TXT scan
// sends) through the actor with its store beside bare `put_peer` of the entries the actor
// ends with, side by side in one benchmark; and one DNS TXT scan of the 36 names against the
// server that bench/dns_txt_compare.sh starts (ZINQ_BENCH_DNS_SERVER, "host:port", and
// ZINQ_BENCH_DNS_DOMAIN; skipped when they are not set).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <zinq/node_catalog/actor.hpp>
#include <zinq/node_catalog/dns_txt.hpp>
#include <zinq/node_catalog/store.hpp>
#include <zinq/runtime/oneshot.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/security/curve25519.hpp>

#include "catalog_bench_support.hpp"

namespace {

using namespace zinq;
using node_catalog::CatalogCommand;

constexpr int kPeers = 1'000;

std::filesystem::path fresh_dir(const char* name) {
  auto dir = node_catalog::bench::scratch(name);
  std::filesystem::create_directories(dir);
  return dir;
}

std::shared_ptr<node_catalog::NodeCatalogStore> open_store(const std::filesystem::path& dir) {
  auto key = node_catalog::bench::bench_key();
  return node_catalog::NodeCatalogStore::open(dir, key).value();
}

// The first 1,000 of the catalog benchmarks' node ids.
std::span<const core::NodeId> peer_ids() {
  return std::span<const core::NodeId>(node_catalog::bench::node_ids()).first(kPeers);
}

// What a DNS TXT scan hands the catalog for one key: a key-only address and the region.
CatalogCommand discovered(const core::NodeId& id) {
  protocol::Region region;
  region.code = "ams";
  region.source = protocol::RegionSource::Hostname;
  std::vector<node_catalog::ProfileUpdate> updates;
  updates.push_back(node_catalog::profile_update::Addr{protocol::PeerAddress{id, {}}});
  updates.push_back(node_catalog::profile_update::Region{std::move(region)});
  return CatalogCommand{node_catalog::command::PartialUpdate{id, std::move(updates)}};
}

// Every command sent before has been handled once the answer comes.
std::vector<node_catalog::NodeEntry> entries_after(runtime::Runtime& rt,
                                                   const node_catalog::CommandSender& tx) {
  auto [reply, rx] = runtime::make_oneshot<std::vector<node_catalog::NodeEntry>>();
  (void)tx.try_send(CatalogCommand{node_catalog::command::ListEntries{std::move(reply)}});
  auto got = rt.block_on(rx.recv());
  return got.has_value() ? std::move(got->value()) : std::vector<node_catalog::NodeEntry>{};
}

asio::awaitable<void> send_all(node_catalog::CommandSender tx) {
  for (const auto& id : peer_ids()) {
    auto command = discovered(id);
    auto sent = tx.send(std::move(command));
    (void)co_await std::move(sent);
  }
}

// Both roads on fresh stores each iteration: the actor's time and the bare puts' time, and
// their ratio (bare put time over actor time: the actor's share of the store's own rate).
void BM_PartialUpdatesBesidePutPeer1000(benchmark::State& state) {
  (void)peer_ids();  // the keys are made once, outside the timing
  double actor_seconds = 0;
  double put_seconds = 0;
  for (auto _ : state) {
    auto rt = runtime::Runtime::current_thread();
    node_catalog::NodeCatalogActor actor;
    actor.store = open_store(fresh_dir("actor"));
    auto [tx, rx] = runtime::make_channel<CatalogCommand>(node_catalog::kCommandCapacity);
    runtime::spawn_detached(rt->executor(),
                            node_catalog::run_actor(std::move(actor), std::move(rx)));
    const auto start = std::chrono::steady_clock::now();
    rt->block_on(send_all(tx));
    auto entries = entries_after(*rt, tx);
    const auto actor_end = std::chrono::steady_clock::now();
    if (entries.size() != static_cast<std::size_t>(kPeers)) {
      state.SkipWithError("the actor did not keep every peer");
      return;
    }

    auto bare = open_store(fresh_dir("bare"));
    const auto put_start = std::chrono::steady_clock::now();
    for (const auto& entry : entries) {
      if (!bare->put_peer(entry.profile.node_id, entry)) {
        state.SkipWithError("put_peer failed");
        return;
      }
    }
    const auto put_end = std::chrono::steady_clock::now();
    actor_seconds += std::chrono::duration<double>(actor_end - start).count();
    put_seconds += std::chrono::duration<double>(put_end - put_start).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["actor_ms"] = 1000 * actor_seconds / n;
  state.counters["put_peer_ms"] = 1000 * put_seconds / n;
  state.counters["ratio"] = put_seconds / actor_seconds;
  state.counters["goal"] = 0.7;
}
BENCHMARK(BM_PartialUpdatesBesidePutPeer1000)->Unit(benchmark::kMillisecond)->Iterations(20);

// One scan: the 18 host names at once, then the 18 gateway names.
void BM_DnsTxtScan36(benchmark::State& state) {
  const char* server = std::getenv("ZINQ_BENCH_DNS_SERVER");
  const char* domain = std::getenv("ZINQ_BENCH_DNS_DOMAIN");
  if (server == nullptr || domain == nullptr) {
    state.SkipWithError("ZINQ_BENCH_DNS_SERVER and ZINQ_BENCH_DNS_DOMAIN not set");
    return;
  }
  auto resolver = node_catalog::TxtResolver::create(server);
  if (!resolver) {
    state.SkipWithError(resolver.error().c_str());
    return;
  }
  auto rt = runtime::Runtime::current_thread();
  auto [tx, rx] = runtime::make_channel<CatalogCommand>(node_catalog::kCommandCapacity);
  node_catalog::DnsTxtSettings settings;
  settings.domain = domain;
  std::size_t found = 0;
  for (auto _ : state) {
    found = rt->block_on(node_catalog::dns_txt_scan(*resolver, tx, settings)).value();
    while (rx.try_recv()) {
    }
  }
  state.counters["keys"] = static_cast<double>(found);
}
BENCHMARK(BM_DnsTxtScan36)->Unit(benchmark::kMillisecond);

}  // namespace
