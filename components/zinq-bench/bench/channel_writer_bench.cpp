// The chunked channel writer's cost on the generator's road to an upload: one university (seed
// 0) written as N-Triples into a StringWriter (the anchor: one growing text in memory), and
// written by a blocking-pool thread through the ChunkedChannelWriter to a coroutine that takes
// and drops every chunk. Both report MB/s of N-Triples; the channel road aims at 0.9x the anchor
// or better.
#include <benchmark/benchmark.h>

#include <asio/this_coro.hpp>

#include <cstdint>
#include <string>

#include "zinq/bench/chunked_channel_writer.hpp"
#include "zinq/runtime/blocking.hpp"
#include "zinq/runtime/channel.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/test_data/byte_writer.hpp"
#include "zinq/test_data/lubm_generator.hpp"

namespace {

using namespace zinq;

constexpr test_data::LubmParams kParams{0, 1, 0};

void BM_GenerateIntoStringWriter(benchmark::State& state) {
  std::string text;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    text.clear();
    test_data::StringWriter writer(text);
    auto lines = test_data::write_lubm_ntriples(kParams, writer);
    if (!lines) state.SkipWithError("generation failed");
    benchmark::DoNotOptimize(text.data());
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_GenerateIntoStringWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

// Generation on a blocking pool, the consumer a task of a runtime with one worker thread. On the
// process's default pool (the road of the benchmark's runner) each run lands on another of its
// many threads, cold in cache; a pool of its own keeps the generator on one warm thread, which
// shows the writer's hand-off apart from that.
asio::awaitable<std::uint64_t> generate_and_drain(runtime::BlockingPool& pool) {
  auto [tx, rx] = runtime::make_channel<bench::Chunk>(bench::kChunkChannelCapacity);
  auto ex = co_await asio::this_coro::executor;
  auto generation = runtime::spawn_blocking(pool, [&pool, tx = std::move(tx)]() mutable {
    bench::ChunkedChannelWriter writer(std::move(tx), pool);
    auto lines = test_data::write_lubm_ntriples(kParams, writer);
    if (!lines || !writer.flush()) return std::uint64_t{0};
    return writer.total();
  });
  auto producer = runtime::spawn(ex, std::move(generation));
  std::uint64_t received = 0;
  while (auto chunk = co_await rx.recv()) received += (*chunk)->size();
  auto total = co_await producer.join();
  co_return (total && *total && **total == received) ? received : 0;
}

void generate_through_channel(benchmark::State& state, runtime::BlockingPool& pool) {
  runtime::Runtime rt(1);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto received = rt.block_on(generate_and_drain(pool));
    if (!received || *received == 0) state.SkipWithError("generation through the channel failed");
    bytes += received ? *received : 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_GenerateThroughChannelWriter(benchmark::State& state) {
  generate_through_channel(state, runtime::default_blocking_pool());
}
BENCHMARK(BM_GenerateThroughChannelWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GenerateThroughChannelWriterOwnThread(benchmark::State& state) {
  static runtime::BlockingPool one_thread(1);
  generate_through_channel(state, one_thread);
}
BENCHMARK(BM_GenerateThroughChannelWriterOwnThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
