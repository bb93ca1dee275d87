// Merge-base searches over a history of 10,000 commits with merge links, in an in-memory
// custody client: two lines of 5,000 commits each, the first merging the second's tip every
// 50 commits (so depth says nothing across those links).
//
// - BM_MergeBase/<cache>/<far>: one search per iteration between a commit of each line;
//   <far> 0 takes both from the last 500 of each line (the base is a recent merge source,
//   some hundred commits walked), 1 takes them anywhere (walks of thousands of commits).
//   <cache> 1 shares the handle's cache of commit links (16,384 entries) across the searches,
//   0 fetches and decodes every commit a search steps over.
//
// Counter searches_per_s.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/branch/commit_load.hpp>
#include <zinq/runtime/runtime.hpp>

namespace {

using namespace zinq;
using blockstore::Cid;

constexpr int kLine = 5'000;
constexpr int kMergeEvery = 50;

// The searches run on the calling thread, as a merge's own task would run them.
runtime::Runtime& rt() {
  static const auto runtime = runtime::Runtime::current_thread();
  return *runtime;
}

struct History {
  blockstore::BlockStore store{std::make_shared<blockstore::MemoryCustodyClient>()};
  std::vector<Cid> a;  // the merging line
  std::vector<Cid> b;
};

Cid put(const History& h, std::optional<Cid> parent, std::optional<Cid> merge_parent,
        std::uint64_t depth, const std::string& message) {
  storage::Commit c;
  c.parent = parent;
  c.merge_parent = merge_parent;
  c.root.page_table = Cid{};
  c.root.dictionary = Cid{};
  c.timestamp = "1s";
  c.message = message;
  c.depth = depth;
  const auto bytes = storage::write_commit_json(c).value();
  return rt().block_on(h.store.put(bytes)).value().value();
}

const History& history() {
  static const History h = [] {
    History out;
    const Cid root = put(out, std::nullopt, std::nullopt, 0, "root");
    out.a.push_back(root);
    out.b.push_back(put(out, root, std::nullopt, 1, "b0"));
    for (int i = 1; i < kLine; ++i) {
      out.b.push_back(put(out, out.b.back(), std::nullopt, static_cast<std::uint64_t>(i) + 1,
                          "b" + std::to_string(i)));
      const std::optional<Cid> merged =
          i % kMergeEvery == 0 ? std::optional(out.b[static_cast<std::size_t>(i) - 1]) : std::nullopt;
      out.a.push_back(put(out, out.a.back(), merged, static_cast<std::uint64_t>(i),
                          "a" + std::to_string(i)));
    }
    return out;
  }();
  return h;
}

void BM_MergeBase(benchmark::State& state) {
  const History& h = history();
  const bool cached = state.range(0) != 0;
  const bool far = state.range(1) != 0;
  branch::CommitCache cache;
  std::mt19937 rng(7);
  const std::size_t low = far ? 1 : kLine - 500;
  std::uniform_int_distribution<std::size_t> pick(low, kLine - 1);
  std::size_t found = 0;
  for (auto _ : state) {
    const Cid x = h.a[pick(rng)];
    const Cid y = h.b[pick(rng)];
    auto base = rt().block_on(branch::find_merge_base(h.store, x, y, cached ? &cache : nullptr));
    if (!base || !*base) {
      state.SkipWithError("search failed");
      break;
    }
    found += base->value().has_value();
  }
  benchmark::DoNotOptimize(found);
  state.counters["searches_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_MergeBase)
    ->ArgNames({"cache", "far"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
