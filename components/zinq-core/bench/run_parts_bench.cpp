// run_parts on the shared workers beside the same parts each on a thread started for the call
// (how run_parts ran before it had workers): the cost of one call with 2 to 8 parts, each part
// summing `work` integers (0: the hand-over alone; 16384: about ten microseconds).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "zinq/core/run_parts.hpp"

namespace {

const std::vector<std::uint64_t>& numbers() {
  static const std::vector<std::uint64_t> data = [] {
    std::vector<std::uint64_t> values(std::size_t{1} << 20);
    std::iota(values.begin(), values.end(), 1);
    return values;
  }();
  return data;
}

template <class Part>
void run_on_fresh_threads(std::size_t parts, Part&& part) {
  std::vector<std::jthread> threads;
  threads.reserve(parts - 1);
  for (std::size_t t = 1; t < parts; ++t) threads.emplace_back([&part, t] { part(t); });
  part(0);
}

template <bool kShared>
void BM_Parts(benchmark::State& state) {
  const auto parts = static_cast<std::size_t>(state.range(0));
  const auto work = static_cast<std::size_t>(state.range(1));
  const std::vector<std::uint64_t>& data = numbers();
  std::vector<std::uint64_t> sums(parts);
  auto part = [&](std::size_t t) {
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(t * work % data.size());
    sums[t] = std::accumulate(first, first + static_cast<std::ptrdiff_t>(work), std::uint64_t{0});
  };
  for (auto _ : state) {
    if constexpr (kShared) {
      zinq::core::run_parts(parts, part);
    } else {
      run_on_fresh_threads(parts, part);
    }
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"parts", "work"})->UseRealTime();
  for (const std::int64_t parts : {2, 4, 8}) {
    for (const std::int64_t work : {0, 16384}) b->Args({parts, work});
  }
}

BENCHMARK(BM_Parts<true>)->Name("BM_RunPartsShared")->Apply(arguments);
BENCHMARK(BM_Parts<false>)->Name("BM_RunPartsFreshThreads")->Apply(arguments);

}  // namespace
