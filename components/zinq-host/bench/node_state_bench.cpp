// The node state's two hot roads.
//
// - BM_RegistryHits/threads:16: registry_get_or_open of 100 loaded workspaces, round robin,
//   from 16 threads at once, each thread on a runtime of its own; items per second. Beside it
//   stands the bouncer's own look-up benchmark (zinq-bouncer-bench BM_LoadedLookups), which a
//   registry hit should not fall behind.
// - BM_LoadUserWmks/cold, /live and /warm: load_user_wmks of a user whose wallet keyring holds
//   1,000 keys. Cold: the wallet is not loaded and the loader is new (nothing remembered), so
//   every load reads the head file, loads the wallet's state over the (in-memory) custodian and
//   queries its keyring, as the first handshake of a user does. Live: the wallet is loaded and a
//   new loader queries its live handle. Warm: the wallet is loaded and one loader answers again
//   and again, from the listing it remembers for the wallet's commit. Loads per second; the
//   keyring_compare.sh script sets them beside python3-rdflib parsing the same 1,000 triples
//   from N-Triples and answering the same SELECT.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <zinq/bouncer/bouncer.hpp>
#include <zinq/core/did_key.hpp>
#include <zinq/core/user_id.hpp>
#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/host/bouncer_loader.hpp>
#include <zinq/host/keyring_loader.hpp>
#include <zinq/host/node_state.hpp>
#include <zinq/host/registration.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/telemetry/metrics.hpp>
#include <zinq/workspaces/master_key.hpp>
#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include "host_test_support.hpp"

namespace {

using namespace zinq;
using host::test::ws_id;

constexpr int kWorkspaces = 100;
constexpr int kHitsPerChunk = 10'000;
constexpr int kKeys = 1000;
constexpr std::string_view kUser = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

runtime::Runtime& rt() {
  static runtime::Runtime runtime(8);
  return runtime;
}

template <class T>
T run(asio::awaitable<T> task) {
  return rt().block_on(std::move(task)).value();
}

telemetry::MetricsRegistry& metrics() {
  static auto* m = new telemetry::MetricsRegistry();  // lives on with the bouncers
  return *m;
}

// ---- registry hits

struct HitFixture {
  host::SharedNodeState state;
  std::vector<core::WorkspaceId> ids;
};

HitFixture& hits() {
  static HitFixture* f = [] {
    auto* fixture = new HitFixture();
    fixture->state = host::SharedNodeState(
        host::node_state_new(host::test::memory_handle(rt().executor(), ws_id(core::WorkspaceKind::HostRoot, 1))));
    bouncer::BouncerOptions options;
    options.metrics = &metrics();
    auto b = std::make_shared<bouncer::Bouncer>(std::make_shared<host::test::CountingLoader>(rt().executor()),
                                                bouncer::bouncer_default_config(), options);
    b->set_eviction_listener(host::registry_eviction_listener(fixture->state));
    fixture->state->state_install_residency(b);
    for (int i = 0; i < kWorkspaces; ++i) {
      fixture->ids.push_back(core::new_workspace_id());
      (void)run(fixture->state->registry_get_or_open(fixture->ids.back()));
    }
    return fixture;
  }();
  return *f;
}

asio::awaitable<int> hit_chunk(host::NodeState& state, const std::vector<core::WorkspaceId>& ids, int offset) {
  int found = 0;
  for (int i = 0; i < kHitsPerChunk; ++i) {
    auto handle = co_await state.registry_get_or_open(ids[(offset + i) % ids.size()]);
    found += handle.has_value() ? 1 : 0;
  }
  co_return found;
}

void BM_RegistryHits(benchmark::State& state) {
  HitFixture& fixture = hits();
  auto own = runtime::Runtime::current_thread();
  std::int64_t found = 0;
  for (auto _ : state) {
    found += own->block_on(hit_chunk(*fixture.state, fixture.ids, state.thread_index() * 7)).value();
  }
  if (found != state.iterations() * kHitsPerChunk) state.SkipWithError("a registry hit missed");
  state.SetItemsProcessed(state.iterations() * kHitsPerChunk);
}
BENCHMARK(BM_RegistryHits)->Threads(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- user keyring loads

struct KeyringFixture {
  std::filesystem::path data_dir;
  std::shared_ptr<host::test::MemoryCustodyTransport> transport;
  host::ZivureravFactory factory;
  host::SharedNodeState state;
  std::shared_ptr<host::UserKeyringLoader> loader;
  core::WorkspaceId wallet;
  workspaces::WorkspaceMasterKey wallet_key;
};

workspaces::WorkspaceMasterKey key_of(int n) {
  workspaces::WorkspaceMasterKey k;
  auto bytes = k.mutable_view();
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(n * 31 + i * 7);
  return k;
}

KeyringFixture& keyring() {
  static KeyringFixture* f = [] {
    auto* fx = new KeyringFixture{
        std::filesystem::temp_directory_path() / ("zinq-host-bench-" + std::to_string(::getpid())),
        std::make_shared<host::test::MemoryCustodyTransport>(),
        {},
        {},
        {},
        core::WorkspaceId::of(core::WorkspaceKind::Wallet, core::Uuid{}),
        key_of(0)};
    std::filesystem::create_directories(fx->data_dir);
    std::atexit(+[] {
      std::error_code ec;
      std::filesystem::remove_all(keyring().data_dir, ec);
    });
    fx->factory = custodian_client::zivurerav_factory_new(fx->transport, "did:key:node");
    fx->state = host::SharedNodeState(host::state_with_zivurerav_factory(
        host::node_state_new(host::test::memory_handle(rt().executor(), ws_id(core::WorkspaceKind::HostRoot, 1))),
        fx->factory));
    auto user = core::decode_ed25519_multicodec(core::parse_did_key(kUser).value()).value();
    fx->wallet = core::wallet_id_for_user(core::user_id_from_key(user)).value();
    (void)run(host::register_wallet_workspace(
        *fx->state, host::WalletRegistration{fx->wallet, "bench", core::parse_did_key(kUser).value(),
                                             fx->wallet_key, fx->factory, fx->data_dir, {}}));
    // The 1,000 keys in one write of the wallet.
    std::string text = "INSERT DATA { GRAPH <urn:zinq:keyring> {\n";
    const std::string predicate = "<" + workspaces::sys::sys_iri("workspaceMasterKey") + ">";
    for (int i = 0; i < kKeys; ++i) {
      text += "<" + core::new_workspace_id().urn() + "> " + predicate + " \"" +
              workspaces::wmk_to_hex(key_of(i + 1)) + "\" .\n";
    }
    text += "} }";
    auto wallet = run(host::open_workspace_from_head(
                          rt().executor(), fx->wallet,
                          custodian_client::workspace_crypto_for(fx->factory, fx->wallet_key, fx->wallet),
                          host::workspace_storage_dir(fx->data_dir, fx->wallet), true))
                      .value();
    (void)run(workspaces::branch_per_write_execute(*wallet, std::move(text), "bench keys")).value();
    fx->loader = std::make_shared<host::UserKeyringLoader>(
        host::UserKeyringLoader(fx->data_dir, fx->state).with_zivurerav_factory(fx->factory));
    return fx;
  }();
  return *f;
}

// `fresh`: a new loader for every load, so nothing is remembered between them.
void load_keys(benchmark::State& state, bool fresh) {
  KeyringFixture& fx = keyring();
  std::size_t keys = 0;
  for (auto _ : state) {
    auto loader = fresh ? std::make_shared<host::UserKeyringLoader>(
                              host::UserKeyringLoader(fx.data_dir, fx.state).with_zivurerav_factory(fx.factory))
                        : fx.loader;
    auto loaded = run(loader->load_user_wmks(std::string(kUser)));
    keys = loaded ? loaded->size() : 0;
    if (keys != static_cast<std::size_t>(kKeys)) {
      state.SkipWithError("the keyring did not come back whole");
      return;
    }
  }
  state.counters["loads_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  state.counters["keys"] = static_cast<double>(keys);
}

// Loads the wallet into the registry once; false (and the benchmark skipped) when it cannot.
bool wallet_loaded(benchmark::State& state) {
  KeyringFixture& fx = keyring();
  static std::shared_ptr<workspaces::WorkspaceHandle> live;  // keeps the wallet loaded
  if (live) return true;
  bouncer::BouncerOptions options;
  options.metrics = &metrics();
  auto b = std::make_shared<bouncer::Bouncer>(std::make_shared<host::BouncerLoader>(fx.data_dir, fx.state),
                                              bouncer::bouncer_default_config(), options);
  b->set_eviction_listener(host::registry_eviction_listener(fx.state));
  fx.state->state_install_residency(b);
  auto opened = run(fx.state->registry_get_or_open(fx.wallet));
  if (!opened) {
    state.SkipWithError(opened.error().to_string().c_str());
    return false;
  }
  live = *opened;
  return true;
}

void BM_LoadUserWmksCold(benchmark::State& state) {
  KeyringFixture& fx = keyring();
  if (run(fx.state->registry_get(fx.wallet))) {
    state.SkipWithError("the wallet is loaded");
    return;
  }
  load_keys(state, true);
}
BENCHMARK(BM_LoadUserWmksCold)->Name("BM_LoadUserWmks/cold")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LoadUserWmksLive(benchmark::State& state) {
  if (wallet_loaded(state)) load_keys(state, true);
}
BENCHMARK(BM_LoadUserWmksLive)->Name("BM_LoadUserWmks/live")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LoadUserWmksWarm(benchmark::State& state) {
  if (wallet_loaded(state)) load_keys(state, false);
}
BENCHMARK(BM_LoadUserWmksWarm)->Name("BM_LoadUserWmks/warm")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
