// The chunked channel writer's cost on the generator's road to an upload: one university (seed
// 0) written as N-Triples into a StringWriter (the anchor: one growing text in memory), and
// written by a blocking-pool thread through the ChunkedChannelWriter to a coroutine that takes
// and drops every chunk. Both report MB/s of N-Triples; the channel road aims at 0.9x the anchor
// or better (bench/channel_writer_compare.sh gives the ratio). Beside the MB/s, each reports the
// bytes per second of CPU time of the thread that generates (the counter gen_cpu_B/s): on a
// loaded machine the wall-clock figures of two threads suffer more than those of one, and the
// CPU figure shows the writer's own cost apart from that.
#include <benchmark/benchmark.h>

#include <asio/this_coro.hpp>

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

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

// CPU time of the calling thread.
std::uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

void report_generator_cpu(benchmark::State& state, std::uint64_t bytes, std::uint64_t cpu_ns) {
  if (cpu_ns != 0) state.counters["gen_cpu_B/s"] = static_cast<double>(bytes) * 1e9 / cpu_ns;
}

void BM_GenerateIntoStringWriter(benchmark::State& state) {
  std::string text;
  std::uint64_t bytes = 0;
  std::uint64_t cpu_ns = 0;
  for (auto _ : state) {
    text.clear();
    const std::uint64_t start = thread_cpu_ns();
    test_data::StringWriter writer(text);
    auto lines = test_data::write_lubm_ntriples(kParams, writer);
    cpu_ns += thread_cpu_ns() - start;
    if (!lines) state.SkipWithError("generation failed");
    benchmark::DoNotOptimize(text.data());
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  report_generator_cpu(state, bytes, cpu_ns);
}
BENCHMARK(BM_GenerateIntoStringWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

// Generation on a blocking pool, the consumer a task of a runtime with one worker thread. The
// runner's road is the benchmark's generation pool (one thread, kept): each run's generator
// lands on the thread of the run before, warm in cache. Beside it the process's default pool,
// where each run lands on another of its many threads.
// The bytes received (0 when generation failed or bytes went missing) and the generating
// thread's CPU time.
asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> generate_and_drain(
    runtime::BlockingPool& pool) {
  auto [tx, rx] = runtime::make_channel<bench::Chunk>(bench::kChunkChannelCapacity);
  auto ex = co_await asio::this_coro::executor;
  auto generation = runtime::spawn_blocking(pool, [&pool, tx = std::move(tx)]() mutable {
    const std::uint64_t start = thread_cpu_ns();
    bench::ChunkedChannelWriter writer(std::move(tx), pool);
    auto lines = test_data::write_lubm_ntriples(kParams, writer);
    const bool ok = lines && writer.flush();
    return std::pair{ok ? writer.total() : 0, thread_cpu_ns() - start};
  });
  auto producer = runtime::spawn(ex, std::move(generation));
  std::uint64_t received = 0;
  while (auto chunk = co_await rx.recv()) received += (*chunk)->size();
  auto total = co_await producer.join();
  if (!total || !*total || (*total)->first != received) co_return std::pair{0, 0};
  co_return **total;
}

void generate_through_channel(benchmark::State& state, runtime::BlockingPool& pool) {
  runtime::Runtime rt(1);
  std::uint64_t bytes = 0;
  std::uint64_t cpu_ns = 0;
  for (auto _ : state) {
    auto run = rt.block_on(generate_and_drain(pool));
    if (!run || run->first == 0) state.SkipWithError("generation through the channel failed");
    bytes += run ? run->first : 0;
    cpu_ns += run ? run->second : 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  report_generator_cpu(state, bytes, cpu_ns);
}

void BM_GenerateThroughChannelWriter(benchmark::State& state) {
  generate_through_channel(state, bench::generation_pool());
}
BENCHMARK(BM_GenerateThroughChannelWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

std::uint64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Both roads in turns, one run of each per iteration, so that a change of the machine's load
// falls on both alike: the counter ratio is the channel road's MB/s over the anchor's (the two
// write the same bytes, so it is the anchor's time over the channel's), cpu_ratio the same of
// the generating thread's CPU time.
void BM_GenerateChannelOverStringWriter(benchmark::State& state) {
  runtime::Runtime rt(1);
  std::string text;
  std::uint64_t anchor_ns = 0;
  std::uint64_t anchor_cpu_ns = 0;
  std::uint64_t channel_ns = 0;
  std::uint64_t channel_cpu_ns = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    text.clear();
    const std::uint64_t start = wall_ns();
    const std::uint64_t cpu_start = thread_cpu_ns();
    test_data::StringWriter writer(text);
    auto lines = test_data::write_lubm_ntriples(kParams, writer);
    anchor_cpu_ns += thread_cpu_ns() - cpu_start;
    const std::uint64_t middle = wall_ns();
    anchor_ns += middle - start;
    benchmark::DoNotOptimize(text.data());
    auto run = rt.block_on(generate_and_drain(bench::generation_pool()));
    channel_ns += wall_ns() - middle;
    if (!lines || !run || run->first != text.size()) {
      state.SkipWithError("the two roads did not write the same bytes");
      break;
    }
    channel_cpu_ns += run->second;
    bytes += 2 * text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  if (channel_ns != 0) state.counters["ratio"] = static_cast<double>(anchor_ns) / channel_ns;
  if (channel_cpu_ns != 0) {
    state.counters["cpu_ratio"] = static_cast<double>(anchor_cpu_ns) / channel_cpu_ns;
  }
}
BENCHMARK(BM_GenerateChannelOverStringWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GenerateThroughChannelWriterDefaultPool(benchmark::State& state) {
  generate_through_channel(state, runtime::default_blocking_pool());
}
BENCHMARK(BM_GenerateThroughChannelWriterDefaultPool)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
