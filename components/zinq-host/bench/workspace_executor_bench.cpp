// The workspace executor's two costly roads, each beside the step it is built on, in one run.
//
// - BM_CreateWorkspace: one Create through the executor (name check against the kept index,
//   genesis in a directory of its own with the key written into the wallet's keyring beside
//   it, the key in the host's keyring with the registration in one write, the new mount put
//   in the mount table, genesis's handle adopted by the bouncer); creates per second.
//   BM_BuildWorkspaceHandle: genesis alone (build_workspace_handle over the same custodian
//   factory, into a directory).
//   Goal: Create at least half as fast as genesis alone. BM_CreateBesideGenesis: the two in
//   turns within one run, their ratio as a counter. BM_HostSystemUpdate: one system
//   update, of which creation makes two (one of the wallet, one of the host workspace).
//   BM_HostRegistration: the host workspace's one write of a creation (key and registration),
//   its time early and late over 300 registrations.
// - BM_ListForMember: List for a caller who is an Active Reader (not an owner) of 1,000 open
//   workspaces, all of them listed. BM_HostMetadataSelect: the host's metadata SELECT (the one
//   List reads its descriptions with) through execute_query on the host's state. Goal: List
//   within 3x the SELECT's time.
//
// Custody is in memory (the tests' stand-in); directories are under the temporary directory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <zinq/bouncer/bouncer.hpp>
#include <zinq/core/user_id.hpp>
#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/host/bouncer_loader.hpp>
#include <zinq/host/registration.hpp>
#include <zinq/host/wallet_executor.hpp>
#include <zinq/host/workspace_executor.hpp>
#include <zinq/node_identity/identity.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/security/key_hierarchy.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/telemetry/metrics.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/handle_builder.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include "bench_node.hpp"

namespace {

using namespace zinq;

using host::bench_support::BenchNode;
using host::bench_support::run;

constexpr int kListed = 1000;

void BM_CreateWorkspace(benchmark::State& bench) {
  BenchNode node;
  const std::string owner = node.new_wallet();
  int n = 0;
  for (auto _ : bench) {
    auto id = node.create(owner, "created " + std::to_string(n++));
    benchmark::DoNotOptimize(id);
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_CreateWorkspace)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

// One genesis of a workspace handle on the node's disk, as creation does it; false when it
// fails.
bool genesis_alone(BenchNode& node, const core::DidKey& owner) {
  workspaces::WorkspaceMasterKey key = security::generate_workspace_master_key();
  const auto id = core::new_workspace_id();
  workspaces::WorkspaceHandleBuilder builder{
      "built",
      protocol::WorkspaceKind::Workspace,
      id,
      key,
      custodian_client::workspace_crypto_for(node.factory, key, id),
      host::workspace_data_dir(node.data_dir, id),
      owner};
  auto building = workspaces::build_workspace_handle(node.host->executor(), std::move(builder));
  auto built = run(std::move(building));
  return built.has_value();
}

void BM_BuildWorkspaceHandle(benchmark::State& bench) {
  BenchNode node;
  const auto owner = core::parse_did_key(node.new_wallet()).value();
  for (auto _ : bench) {
    if (!genesis_alone(node, owner)) {
      bench.SkipWithError("genesis failed");
      break;
    }
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_BuildWorkspaceHandle)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

// Create and genesis alone taken in turns, one of each per iteration (which goes first
// alternates), on one node: the disk's sync latency, which drifts on a shared machine, then
// weighs on both alike. Counters: each one's mean time in ms and their ratio (the goal's).
void BM_CreateBesideGenesis(benchmark::State& bench) {
  BenchNode node;
  const std::string owner_did = node.new_wallet();
  const auto owner = core::parse_did_key(owner_did).value();
  using Clock = std::chrono::steady_clock;
  Clock::duration creating{}, building{};
  int n = 0;
  auto create = [&] {
    const auto start = Clock::now();
    auto id = node.create(owner_did, "beside " + std::to_string(n));
    benchmark::DoNotOptimize(id);
    creating += Clock::now() - start;
  };
  auto build = [&] {
    const auto start = Clock::now();
    const bool built = genesis_alone(node, owner);
    building += Clock::now() - start;
    return built;
  };
  bool failed = false;
  for (auto _ : bench) {
    bool built = false;
    if (n % 2 == 0) {
      create();
      built = build();
    } else {
      built = build();
      create();
    }
    if (!built) {
      bench.SkipWithError("genesis failed");
      failed = true;
      break;
    }
    ++n;
  }
  // No ratio then, so that the compare script fails rather than read one.
  if (failed) return;
  const auto ms = [&](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(n);
  };
  bench.counters["create_ms"] = ms(creating);
  bench.counters["genesis_ms"] = ms(building);
  bench.counters["ratio"] = ms(creating) / ms(building);
}
BENCHMARK(BM_CreateBesideGenesis)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

// One write to the host workspace's system graphs (a key stored in its keyring), the step that
// creation takes twice besides genesis: the key in the wallet's keyring, then the key in the
// host's keyring with the registration's records in the same write.
void BM_HostSystemUpdate(benchmark::State& bench) {
  BenchNode node;
  const auto key = security::generate_workspace_master_key();
  for (auto _ : bench) {
    auto stored = run(workspaces::keyring_store_workspace_key(*node.host, core::new_workspace_id(), key));
    benchmark::DoNotOptimize(stored);
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_HostSystemUpdate)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

// The host workspace's write of a creation alone (the new key and the registration in one
// update), taken 300 times on one node so that the workspaces registered grow as in
// BM_CreateWorkspace. Counters: the mean time in ms of the 1st to 10th, 96th to 105th and
// 291st to 300th write, which show how the write's cost grows with the registered workspaces.
void BM_HostRegistration(benchmark::State& bench) {
  BenchNode node;
  const std::string owner_did = node.new_wallet();
  const auto owner = core::parse_did_key(owner_did).value();
  const auto public_key = core::decode_ed25519_multicodec(owner).value();
  const auto wallet_id = core::wallet_id_for_user(core::user_id_from_key(public_key)).value();
  const auto key = security::generate_workspace_master_key();
  using Clock = std::chrono::steady_clock;
  std::vector<double> taken;
  for (auto _ : bench) {
    const auto start = Clock::now();
    const bool written = run(host::register_workspace_with_key(
        *node.state, owner, core::new_workspace_id(), "registered " + std::to_string(taken.size()),
        wallet_id, core::WorkspaceKind::Workspace, key));
    taken.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!written) {
      bench.SkipWithError("the host write failed");
      return;
    }
  }
  const auto mean_ms = [&](std::size_t first, std::size_t last) {
    last = std::min(last, taken.size());
    if (first >= last) return 0.0;
    double sum = 0;
    for (std::size_t i = first; i < last; ++i) sum += taken[i];
    return sum / static_cast<double>(last - first);
  };
  bench.counters["first_ms"] = mean_ms(0, 10);
  bench.counters["at100_ms"] = mean_ms(95, 105);
  bench.counters["at300_ms"] = mean_ms(290, 300);
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_HostRegistration)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

// The same write into a wallet kept on disk that holds range(0) keys already (written before
// the timing): the two sizes side by side show how much a write's cost grows with the keys.
void BM_WalletKeyringStore(benchmark::State& bench) {
  BenchNode node;
  const auto owner = core::parse_did_key(node.new_wallet()).value();
  const auto public_key = core::decode_ed25519_multicodec(owner).value();
  const auto wallet_id = core::wallet_id_for_user(core::user_id_from_key(public_key)).value();
  auto wallet = run(node.state->registry_get_or_open(wallet_id)).value();
  const auto key = security::generate_workspace_master_key();
  for (std::int64_t i = 0; i < bench.range(0); ++i) {
    (void)run(workspaces::keyring_store_workspace_key(*wallet, core::new_workspace_id(), key));
  }
  for (auto _ : bench) {
    auto stored =
        run(workspaces::keyring_store_workspace_key(*wallet, core::new_workspace_id(), key));
    benchmark::DoNotOptimize(stored);
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_WalletKeyringStore)
    ->Arg(0)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100)
    ->UseRealTime();

// 1,000 workspaces of one owner, each with the member as an Active Reader.
BenchNode& listed_node(std::string& member) {
  static BenchNode node;
  static std::string member_did;
  static bool ready = false;
  if (!ready) {
    const std::string owner = node.new_wallet();
    member_did = node.new_wallet();
    const auto o = core::parse_did_key(owner).value();
    const auto m = core::parse_did_key(member_did).value();
    for (int i = 0; i < kListed; ++i) {
      const auto id = node.create(owner, "listed " + std::to_string(i));
      auto handle = run(node.state->registry_get(id)).value();
      (void)run(workspaces::invite_member(*handle, o, m, workspaces::MemberRole::Reader));
      (void)run(workspaces::accept_invitation(*handle, m));
    }
    ready = true;
  }
  member = member_did;
  return node;
}

void BM_ListForMember(benchmark::State& bench) {
  std::string member;
  BenchNode& node = listed_node(member);
  std::size_t listed = 0;
  for (auto _ : bench) {
    auto response = node.ask(protocol::WorkspaceOperation{protocol::WorkspaceOperation::List{}}, member);
    const auto& ok = std::get<protocol::WorkspaceResult::Ok>(response.result.value);
    listed = std::get<protocol::WorkspacePayload::WorkspaceList>(ok.value.value).value.workspaces.size();
  }
  bench.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListForMember)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_HostMetadataSelect(benchmark::State& bench) {
  std::string member;
  BenchNode& node = listed_node(member);
  using workspaces::sys::sys_iri;
  const std::string workspace_class = sys_iri("Workspace");
  const std::string text =
      "SELECT ?ws ?name ?owner ?wsType\nWHERE {\n  GRAPH <urn:zinq:workspaces> {\n    ?ws a <" + workspace_class +
      "> .\n    OPTIONAL { ?ws <" + sys_iri("name") + "> ?name . }\n    OPTIONAL { ?ws <" + sys_iri("owner") +
      "> ?owner . }\n    OPTIONAL { ?ws a ?wsType . FILTER(?wsType != <" + workspace_class + ">) }\n  }\n}";
  std::size_t rows = 0;
  for (auto _ : bench) {
    rows = run([&]() -> asio::awaitable<std::size_t> {
      auto reading = node.host->handle_read_context();
      auto guard = co_await std::move(reading);
      const statement_pipeline::DirectiveList directives;
      const runtime::CancellationToken token;
      auto querying = statement_pipeline::execute_query(*guard, text, directives, token);
      auto outcome = co_await std::move(querying);
      co_return outcome ? std::size_t{1} : std::size_t{0};
    }());
  }
  bench.counters["ok"] = static_cast<double>(rows);
}
BENCHMARK(BM_HostMetadataSelect)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
