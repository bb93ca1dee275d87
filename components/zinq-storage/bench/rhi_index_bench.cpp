// Term-index persist after a 1 % change: an index of one million postings is stored once,
// then each iteration adds 10,000 postings to random existing keys and persists. Two shapes
// (20,000 keys of 50 ids: small lists only; 200 keys of 5,000 ids: large lists only) and two
// ways of holding the index (completely in memory; reopened lazily before the change, as the
// bulk writer does after each checkpoint, so changed keys unite their stored lists first).
// Counters: blocks written and bytes stored per persist.
//
// A first persist of long lists: 8 keys of 65,536 ids each (long enough for their filters to
// be hashed on several threads, short enough for their seeds to be kept), an index built
// afresh before each iteration (not timed), so no seeds are kept from before.
//
// Removals from a copy of a large index: an index of one million one-id lists (as a store's
// object index is, where most objects are used once) is copied, as each write copies the state
// it changes, and one list in ten loses its id, in random key order (timed).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/rhi_index.hpp>

namespace {

using namespace zinq;
using namespace zinq::storage;

constexpr std::uint64_t kPostings = 1'000'000;
constexpr std::uint64_t kChange = kPostings / 100;

runtime::Runtime& rt() {
  static const auto runtime = runtime::Runtime::current_thread();
  return *runtime;
}

blockstore::TermId id_of(std::uint64_t n, std::uint8_t tag) {
  blockstore::TermId id = blockstore::iri_id128("http://example.org/" + std::to_string(n));
  id.bytes[15] = tag;
  return id;
}

void BM_PersistAfterOnePercentChange(benchmark::State& state) {
  const std::uint64_t keys = static_cast<std::uint64_t>(state.range(0));
  const bool lazy = state.range(1) != 0;
  auto client = std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store(client);

  RhiIndex index(store);
  for (std::uint64_t i = 0; i < kPostings; ++i) {
    index.add_posting(id_of(i % keys, 1), id_of(i, 2));
  }
  auto [first, stored] = rt().block_on(persist(std::move(index))).value();
  blockstore::Cid root = stored.value().root.value();
  std::optional<RhiIndex> held(std::move(first));

  std::mt19937_64 rng(11);
  std::uint64_t next_id = kPostings;
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (lazy) held.emplace(rt().block_on(load_index_hamt(root, store)).value().value());
    for (std::uint64_t i = 0; i < kChange; ++i) {
      held->add_posting(id_of(rng() % keys, 1), id_of(next_id++, 2));
    }
    state.ResumeTiming();

    auto [back, outcome] = rt().block_on(persist(std::move(*held))).value();
    if (!outcome) {
      state.SkipWithError(outcome.error().to_string().c_str());
      break;
    }
    held.emplace(std::move(back));
    root = outcome->root.value();
    blocks += outcome->blocks_written.size();
    state.PauseTiming();
    for (const auto& cid : outcome->blocks_written) {
      auto block = rt().block_on(store.get(cid)).value();
      if (block && *block) bytes += (**block)->size();
    }
    state.ResumeTiming();
  }
  state.counters["blocks_written"] =
      benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kAvgIterations);
  state.counters["bytes_written"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_PersistAfterOnePercentChange)
    ->ArgNames({"keys", "lazy"})
    ->Args({20'000, 0})
    ->Args({20'000, 1})
    ->Args({200, 0})
    ->Args({200, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_FirstPersistOfLongLists(benchmark::State& state) {
  constexpr std::uint64_t kKeys = 8;
  constexpr std::uint64_t kIds = 65'536;
  auto client = std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store(client);
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RhiIndex index(store);
    for (std::uint64_t k = 0; k < kKeys; ++k) {
      for (std::uint64_t i = 0; i < kIds; ++i) {
        index.add_posting(id_of(round * kKeys + k, 1), id_of(i, 2));
      }
    }
    ++round;
    state.ResumeTiming();
    auto [back, outcome] = rt().block_on(persist(std::move(index))).value();
    if (!outcome) {
      state.SkipWithError(outcome.error().to_string().c_str());
      break;
    }
    state.PauseTiming();
    { RhiIndex gone = std::move(back); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys * kIds));
}
BENCHMARK(BM_FirstPersistOfLongLists)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RemoveFromCopyOfLargeIndex(benchmark::State& state) {
  constexpr std::uint64_t kLists = 1'000'000;
  blockstore::BlockStore store(std::make_shared<blockstore::MemoryCustodyClient>());
  RhiIndex index(store);
  for (std::uint64_t i = 0; i < kLists; ++i) index.add_posting(id_of(i, 1), id_of(i, 2));
  std::vector<std::pair<IndexKey, blockstore::TermId>> removals;
  std::mt19937_64 rng(12);
  for (std::uint64_t i = 0; i < kLists / 10; ++i) {
    const std::uint64_t n = rng() % kLists;
    removals.emplace_back(id_of(n, 1), id_of(n, 2));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_unique<RhiIndex>(index);
    state.ResumeTiming();
    copy->remove_postings(removals);
    state.PauseTiming();
    copy.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * removals.size()));
}
BENCHMARK(BM_RemoveFromCopyOfLargeIndex)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
