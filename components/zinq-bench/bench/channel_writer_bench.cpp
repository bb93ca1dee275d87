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

// Generation on the blocking pool, the consumer a task of a runtime with one worker thread.
asio::awaitable<std::uint64_t> generate_and_drain() {
  auto [tx, rx] = runtime::make_channel<bench::Chunk>(bench::kChunkChannelCapacity);
  auto ex = co_await asio::this_coro::executor;
  auto producer =
      runtime::spawn(ex, runtime::spawn_blocking([tx = std::move(tx)]() mutable -> std::uint64_t {
                       bench::ChunkedChannelWriter writer(std::move(tx));
                       auto lines = test_data::write_lubm_ntriples(kParams, writer);
                       if (!lines || !writer.flush()) return 0;
                       return writer.total();
                     }));
  std::uint64_t received = 0;
  while (auto chunk = co_await rx.recv()) received += (*chunk)->size();
  auto total = co_await producer.join();
  co_return total&&* total&&** total == received ? received : 0;
}

void BM_GenerateThroughChannelWriter(benchmark::State& state) {
  runtime::Runtime rt(1);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto received = rt.block_on(generate_and_drain());
    if (!received || *received == 0) state.SkipWithError("generation through the channel failed");
    bytes += received ? *received : 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_GenerateThroughChannelWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
