// Inserts and gets over a million random keys, and the three-way merge of two million-key
// maps that differ from their ancestor in 1 % of their keys, half on each side.
//
// Removals from a copy, then its persist: a stored map of 1.1 million keys is copied twice (as
// a write forks a state and its persist stages a copy of the fork's index), 100,000 of its keys
// are removed from the second copy in ascending order and the copy is stored, as a term
// index's persist does after a rewrite emptied that many lists. Counters: the milliseconds of
// the removals and of the persist per iteration.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/hamt/hamt.hpp>

namespace zinq::hamt {
namespace {

constexpr std::size_t kKeys = 1'000'000;

// Drives a coroutine to its end on the calling thread.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      asio::detached);
  ctx.run();
  return std::move(*out);
}

template <class T>
T must(HamtResult<T> r) {
  return std::move(r).value();
}

std::vector<HamtKey> random_keys(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<HamtKey> keys(n);
  for (auto& key : keys) {
    const std::uint64_t a = rng(), b = rng();
    std::memcpy(key.bytes.data(), &a, 8);
    std::memcpy(key.bytes.data() + 8, &b, 8);
  }
  return keys;
}

Cid value_of(std::uint64_t n) {
  Cid cid;
  std::memcpy(cid.bytes.data(), &n, 8);
  return cid;
}

blockstore::BlockStore memory_store() {
  return blockstore::BlockStore(std::make_shared<blockstore::MemoryCustodyClient>());
}

asio::awaitable<HamtResult<bool>> insert_all(Hamt& map, const std::vector<HamtKey>& keys,
                                             std::uint64_t salt) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto r = co_await map.insert(keys[i], value_of(i + salt));
    if (!r) co_return r;
  }
  co_return true;
}

asio::awaitable<HamtResult<std::size_t>> get_all(const Hamt& map,
                                                 const std::vector<HamtKey>& keys) {
  std::size_t found = 0;
  for (const auto& key : keys) {
    auto r = co_await map.get(key);
    if (!r) co_return std::unexpected(r.error());
    found += r->has_value();
  }
  co_return found;
}

void BM_Insert(benchmark::State& state) {
  const auto keys = random_keys(kKeys, 1);
  for (auto _ : state) {
    Hamt map(memory_store());
    must(run(insert_all(map, keys, 0)));
    benchmark::DoNotOptimize(map.entry_count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys));
}
BENCHMARK(BM_Insert)->Unit(benchmark::kMillisecond)->Iterations(2);

// arg 0: gets on the map that was built in memory; arg 1: on the map reopened from its
// stored blocks, through a node cache large enough for the whole map.
void BM_Get(benchmark::State& state) {
  const auto keys = random_keys(kKeys, 1);
  const auto store = memory_store();
  Hamt built(store);
  must(run(insert_all(built, keys, 0)));
  std::optional<Hamt> map;
  if (state.range(0) == 0) {
    map = built;
  } else {
    const Cid descriptor = must(run(built.persist())).descriptor;
    auto cache = std::make_shared<NodeCache>(NodeCacheOptions{.max_bytes = std::size_t{1} << 30});
    map = must(run(Hamt::load(store, descriptor, cache)));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(run(get_all(*map, keys))));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys));
}
BENCHMARK(BM_Get)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each side updates, adds or removes 5000 keys of its own (1 % between them). arg 0: the
// maps are as their writers left them in memory; arg 1: all three are reopened from the
// store, as a merge worker finds them, sharing one node cache.
void BM_Merge(benchmark::State& state) {
  const auto keys = random_keys(kKeys, 1);
  const auto extra = random_keys(4000, 2);
  const auto store = memory_store();
  Hamt ancestor(store);
  must(run(insert_all(ancestor, keys, 0)));
  must(run(ancestor.persist()));
  Hamt current = ancestor;
  Hamt session = ancestor;
  const auto change = [&](Hamt& side, std::size_t offset,
                          std::size_t extra_offset) -> asio::awaitable<HamtResult<bool>> {
    for (std::size_t i = 0; i < 3000; ++i) {
      auto r = co_await side.insert(keys[offset + i * 97], value_of(7));
      if (!r) co_return r;
    }
    for (std::size_t i = 0; i < 1000; ++i) {
      auto r = co_await side.remove(keys[offset + 1 + i * 97]);
      if (!r) co_return r;
    }
    for (std::size_t i = 0; i < 1000; ++i) {
      auto r = co_await side.insert(extra[extra_offset + i], value_of(8));
      if (!r) co_return r;
    }
    co_return true;
  };
  must(run(change(current, 0, 0)));
  must(run(change(session, 500'000, 2000)));
  std::shared_ptr<NodeCache> cache;
  if (state.range(0) == 1) {
    cache = std::make_shared<NodeCache>(NodeCacheOptions{.max_bytes = std::size_t{1} << 30});
    const Cid a = must(run(ancestor.persist())).descriptor;
    const Cid c = must(run(current.persist())).descriptor;
    const Cid s = must(run(session.persist())).descriptor;
    ancestor = must(run(Hamt::load(store, a, cache)));
    current = must(run(Hamt::load(store, c, cache)));
    session = must(run(Hamt::load(store, s, cache)));
  }
  std::size_t conflicts = 0;
  std::uint64_t entries = 0;
  for (auto _ : state) {
    Hamt target = current;
    conflicts = must(run(target.merge_from(session, ancestor))).size();
    entries = target.entry_count();
  }
  state.counters["conflicts"] = static_cast<double>(conflicts);
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_Merge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RemoveManyThenPersist(benchmark::State& state) {
  constexpr std::size_t kStored = 1'100'000;
  constexpr std::size_t kRemoved = 100'000;
  const auto keys = random_keys(kStored, 3);
  Hamt stored(memory_store());
  must(run(insert_all(stored, keys, 0)));
  must(run(stored.persist()));
  std::vector<HamtKey> removed;
  for (std::size_t i = 0; i < kRemoved; ++i) removed.push_back(keys[i * (kStored / kRemoved)]);
  std::sort(removed.begin(), removed.end());
  using Clock = std::chrono::steady_clock;
  double remove_ms = 0;
  double persist_ms = 0;
  for (auto _ : state) {
    const Hamt fork = stored;
    Hamt staged = fork;
    const auto start = Clock::now();
    benchmark::DoNotOptimize(must(run(staged.remove_many(removed))));
    const auto removed_at = Clock::now();
    benchmark::DoNotOptimize(must(run(staged.persist())).descriptor);
    const auto persisted_at = Clock::now();
    remove_ms += std::chrono::duration<double, std::milli>(removed_at - start).count();
    persist_ms += std::chrono::duration<double, std::milli>(persisted_at - removed_at).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["remove_ms"] = remove_ms / n;
  state.counters["persist_ms"] = persist_ms / n;
}
BENCHMARK(BM_RemoveManyThenPersist)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace zinq::hamt

BENCHMARK_MAIN();
