// Storing a dictionary after a statement added one term to a stored state, as every durable
// write does: the store from the state's last stored encoding (second arg 1) beside the full
// encode of every entry (second arg 0: walk, sort, encode, hash and put all, on the blocking
// pool as stores did), on the same states. The first arg is the number of IRIs stored before:
// 1,000 and 4,000 fit one block, 20,000 and 200,000 are chunked.
// Counter: blocks put per store.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/runtime/blocking.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/dictionary_blocks.hpp>

namespace {

using namespace zinq;
using namespace zinq::storage;

runtime::Runtime& dictionary_bench_runtime() {
  static const auto runtime = runtime::Runtime::current_thread();
  return *runtime;
}

std::string bench_iri(std::uint64_t n) {
  return "http://example.org/resource/" + std::to_string(n * 2654435761u);
}

// The full encode as stores made it before: on the blocking pool, then every block put.
asio::awaitable<std::expected<DictionaryWrite, core::SystemError>> store_afresh(
    std::shared_ptr<const Dictionary> dictionary, const blockstore::BlockStore& store) {
  auto job = [dictionary]() { return encode_dictionary(*dictionary); };
  auto encoded = co_await runtime::spawn_blocking(runtime::default_blocking_pool(), std::move(job));
  if (!encoded || !*encoded) {
    co_return std::unexpected(core::StorageError(core::StorageError::Write{"encode failed"}));
  }
  co_return co_await store_encoded_dictionary(**encoded, store);
}

void BM_DictionaryStoreAfterOneNewTerm(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  const bool from_last = state.range(1) == 1;
  Dictionary first;
  for (std::uint64_t i = 0; i < count; ++i) (void)first.intern_term_id(bench_iri(i));
  auto live = std::make_shared<const Dictionary>(std::move(first));
  std::shared_ptr<blockstore::MemoryCustodyClient> client;
  blockstore::BlockStore store{nullptr};
  std::size_t puts = 0;
  // Every so many stores the blocks go to a fresh client, the state stored there first: the
  // memory client's table growth is not a store's cost.
  constexpr std::int64_t kStoresPerClient = 256;
  const auto fresh_client = [&] {
    if (client != nullptr) puts += client->put_calls();
    client = std::make_shared<blockstore::MemoryCustodyClient>();
    store = blockstore::BlockStore{client};
    (void)dictionary_bench_runtime().block_on(serialize_dictionary(live, store)).value().value();
    puts -= client->put_calls();
  };
  fresh_client();
  std::uint64_t n = count;
  std::int64_t stores = 0;
  for (auto _ : state) {
    if (++stores % kStoresPerClient == 0) {
      state.PauseTiming();
      fresh_client();
      state.ResumeTiming();
    }
    // A statement's fork of the stored state adds a term and is stored.
    Dictionary fork = Dictionary::over(live);
    (void)fork.intern_term_id(bench_iri(n++));
    auto next = std::make_shared<const Dictionary>(std::move(fork));
    auto storing = from_last ? serialize_dictionary(next, store) : store_afresh(next, store);
    auto written = dictionary_bench_runtime().block_on(std::move(storing));
    benchmark::DoNotOptimize(written);
  }
  puts += client->put_calls();
  state.counters["puts"] = static_cast<double>(puts) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DictionaryStoreAfterOneNewTerm)
    ->ArgsProduct({{1000, 4000, 20000, 200000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
