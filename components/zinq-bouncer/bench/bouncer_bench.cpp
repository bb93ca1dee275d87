// Workspace opens through the bouncer beside the loader called directly, and look-ups of loaded
// workspaces. The loader makes real small handles by genesis, each over an in-memory custody
// client of its own (description, owner membership, the "genesis" commit, the handle with its merger and collapse
// tasks); the bouncer reads their retention policy and sizes them with its real probe.
//
// - BM_WorkspaceOpens: five rounds of 1,000 opens of fresh workspaces each way, alternating:
//   the loader called directly (keeping the latest 100 handles, as a budget of 100 would) and
//   the bouncer with a budget of about 100 handles and no minimum residency, so every open past
//   the hundredth evicts the longest-idle one. Counters: direct_opens_per_s and
//   bouncer_opens_per_s (best round each), ratio (bouncer / direct, goal >= 0.9), the CPU time of
//   the whole process per open each way and its ratio (steadier than wall time on a busy machine),
//   over_budget (sequential opens after which the estimate sum exceeded the budget: 0),
//   over_allowance (the same for 8 concurrent openers against the budget plus one estimate per
//   permit: 0), and the resident-set growth over the phase's baseline with the budget and
//   without it (1,000 handles kept), beside the budget itself, in MiB.
// - BM_LoadedLookups/threads:16: get_or_load of 100 loaded workspaces, round robin, from 16
//   threads at once; items per second.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <vector>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/bouncer/bouncer.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/core/did_key.hpp>
#include <zinq/workspaces/handle_builder.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace {

using namespace zinq;
using Clock = std::chrono::steady_clock;

constexpr int kOpens = 1000;
constexpr int kKept = 100;
constexpr int kRounds = 5;

runtime::Runtime& rt() {
  static runtime::Runtime runtime(8);
  return runtime;
}

class SmallHandleLoader final : public bouncer::WorkspaceLoader {
 public:
  asio::awaitable<bool> is_hosted(const core::WorkspaceId&) override { co_return true; }
  asio::awaitable<std::expected<bouncer::WorkspaceHandlePtr, std::string>> load(
      const core::WorkspaceId& id) override {
    workspaces::WorkspaceHandleBuilder builder{
        .name = "bench",
        .kind = protocol::WorkspaceKind::Workspace,
        .workspace_id = id,
        .master_key = workspaces::WorkspaceMasterKey::random(),
        // A store of its own, as each workspace has its custody: an evicted workspace's blocks
        // go with its handle instead of piling up in one shared map.
        .block_store = blockstore::BlockStore(std::make_shared<blockstore::MemoryCustodyClient>()),
        .directory = std::nullopt,
        .owner = owner_,
    };
    auto made = co_await workspaces::build_workspace_handle(rt().executor(), std::move(builder));
    if (!made) co_return std::unexpected(std::move(made.error()));
    co_return std::move(made->handle);
  }

 private:
  core::DidKey owner_ =
      core::parse_did_key("did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK").value();
};

std::uint64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// CPU seconds of the whole process (every thread), user and system.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

template <class T>
T run(asio::awaitable<T> task) {
  return rt().block_on(std::move(task)).value();
}

asio::awaitable<double> direct_opens(SmallHandleLoader& loader) {
  std::deque<bouncer::WorkspaceHandlePtr> kept;
  const auto start = Clock::now();
  for (int i = 0; i < kOpens; ++i) {
    auto handle = co_await loader.load(core::new_workspace_id());
    kept.push_back(std::move(handle).value());
    if (kept.size() > kKept) kept.pop_front();
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

struct OpenRun {
  double seconds = 0;
  int over = 0;  // opens after which the estimate sum exceeded the allowance
  std::uint64_t rss_growth = 0;
};

// Opens `count` fresh workspaces; when checking, after each open the estimate sum is compared
// with `allowance` and the resident set sampled (kept out of the timed runs: reading
// /proc/self/statm costs more than an open).
asio::awaitable<void> open_some(bouncer::Bouncer& b, int count, bool check, std::uint64_t allowance,
                                std::atomic<int>& over, std::atomic<std::uint64_t>& peak_rss) {
  for (int i = 0; i < count; ++i) {
    auto handle = co_await b.get_or_load(core::new_workspace_id());
    if (!handle) throw std::runtime_error(handle.error().to_string());
    if (!check) continue;
    auto stats = co_await b.stats();
    if (stats.estimated_memory_bytes > allowance) over.fetch_add(1);
    const std::uint64_t rss = rss_bytes();
    std::uint64_t seen = peak_rss.load();
    while (rss > seen && !peak_rss.compare_exchange_weak(seen, rss)) {
    }
  }
}

OpenRun bouncer_opens(std::shared_ptr<bouncer::WorkspaceLoader> loader,
                      std::optional<std::uint64_t> budget, bool check, std::uint64_t allowance,
                      int workers, std::size_t permits) {
  bouncer::BouncerConfig config;
  config.memory_budget_bytes = budget;
  config.min_residency = std::chrono::seconds(0);
  config.max_concurrent_loads = permits;
  telemetry::MetricsRegistry metrics;
  bouncer::BouncerOptions options;
  options.metrics = &metrics;
  auto b = std::make_shared<bouncer::Bouncer>(std::move(loader), config, std::move(options));
  std::atomic<int> over{0};
  const std::uint64_t baseline = rss_bytes();
  std::atomic<std::uint64_t> peak{baseline};
  const auto start = Clock::now();
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int w = 0; w < workers; ++w) {
    tasks.push_back(runtime::spawn(rt().executor(), open_some(*b, kOpens / workers, check, allowance, over, peak)));
  }
  for (auto& t : tasks) t.blocking_join().value();
  OpenRun result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.over = over.load();
  result.rss_growth = peak.load() - baseline;
  return result;
}

void BM_WorkspaceOpens(benchmark::State& state) {
  auto loader = std::make_shared<SmallHandleLoader>();
  // One handle's estimate, as the bouncer will take it.
  auto probe = bouncer::handle_residency_probe();
  auto sample = run(loader->load(core::new_workspace_id())).value();
  const std::uint64_t estimate = run(probe->estimated_bytes(*sample));
  sample.reset();
  const std::uint64_t budget = estimate * kKept;
  constexpr std::size_t kPermits = 4;

  double best_direct = 1e9;
  double best_bouncer = 1e9;
  double best_direct_cpu = 1e9;
  double best_bouncer_cpu = 1e9;
  int over_budget = 0;
  int over_allowance = 0;
  std::uint64_t growth_budget = 0;
  for (auto _ : state) {
    // First, before other runs leave freed memory for it to reuse.
    const OpenRun checked = bouncer_opens(loader, budget, true, budget, 1, kPermits);
    over_budget += checked.over;
    growth_budget = checked.rss_growth;
    over_allowance +=
        bouncer_opens(loader, budget, true, budget + kPermits * estimate, 8, kPermits).over;
    for (int round = 0; round < kRounds; ++round) {
      double cpu = cpu_seconds();
      best_direct = std::min(best_direct, run(direct_opens(*loader)));
      best_direct_cpu = std::min(best_direct_cpu, cpu_seconds() - cpu);
      cpu = cpu_seconds();
      best_bouncer = std::min(best_bouncer, bouncer_opens(loader, budget, false, 0, 1, kPermits).seconds);
      best_bouncer_cpu = std::min(best_bouncer_cpu, cpu_seconds() - cpu);
    }
  }
  // Last, as it keeps every handle: the growth without a budget.
  const OpenRun unbounded = bouncer_opens(loader, std::nullopt, true, UINT64_MAX, 1, kPermits);

  constexpr double kMiB = 1024.0 * 1024.0;
  state.counters["direct_opens_per_s"] = kOpens / best_direct;
  state.counters["bouncer_opens_per_s"] = kOpens / best_bouncer;
  state.counters["ratio"] = best_direct / best_bouncer;
  state.counters["cpu_us_direct"] = best_direct_cpu * 1e6 / kOpens;
  state.counters["cpu_us_bouncer"] = best_bouncer_cpu * 1e6 / kOpens;
  state.counters["cpu_ratio"] = best_direct_cpu / best_bouncer_cpu;
  state.counters["over_budget"] = over_budget;
  state.counters["over_allowance"] = over_allowance;
  state.counters["budget_mib"] = static_cast<double>(budget) / kMiB;
  state.counters["rss_growth_budget_mib"] = static_cast<double>(growth_budget) / kMiB;
  state.counters["rss_growth_unbounded_mib"] = static_cast<double>(unbounded.rss_growth) / kMiB;
}
BENCHMARK(BM_WorkspaceOpens)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kLookupsPerChunk = 10'000;

std::shared_ptr<bouncer::Bouncer>& lookup_bouncer() {
  static std::shared_ptr<bouncer::Bouncer> b;
  return b;
}
std::vector<core::WorkspaceId>& lookup_ids() {
  static std::vector<core::WorkspaceId> ids;
  return ids;
}

asio::awaitable<int> lookups(bouncer::Bouncer& b, const std::vector<core::WorkspaceId>& ids, int offset) {
  int found = 0;
  for (int i = 0; i < kLookupsPerChunk; ++i) {
    auto handle = co_await b.get_or_load(ids[(offset + i) % ids.size()]);
    found += handle.has_value() ? 1 : 0;
  }
  co_return found;
}

void BM_LoadedLookups(benchmark::State& state) {
  if (state.thread_index() == 0) {
    telemetry::MetricsRegistry* metrics = new telemetry::MetricsRegistry();  // lives on
    bouncer::BouncerOptions options;
    options.metrics = metrics;
    lookup_bouncer() = std::make_shared<bouncer::Bouncer>(std::make_shared<SmallHandleLoader>(),
                                                          bouncer::bouncer_default_config(),
                                                          std::move(options));
    lookup_ids().clear();
    for (int i = 0; i < kKept; ++i) {
      lookup_ids().push_back(core::new_workspace_id());
      (void)run(lookup_bouncer()->get_or_load(lookup_ids().back()));
    }
  }
  // (Google Benchmark starts the timed loop of all threads together, after this set-up.)
  int found = 0;
  for (auto _ : state) {
    found += run(lookups(*lookup_bouncer(), lookup_ids(), state.thread_index() * 7));
  }
  if (found != state.iterations() * kLookupsPerChunk) state.SkipWithError("a look-up missed");
  state.SetItemsProcessed(state.iterations() * kLookupsPerChunk);
}
BENCHMARK(BM_LoadedLookups)->Threads(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
