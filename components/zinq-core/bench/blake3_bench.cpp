// BLAKE3 throughput: the one-shot hash over inputs from half a block to 64 MiB with the kernel
// the CPU selects, the 64 MiB case and two short inputs once per kernel, and incremental
// hashing fed in pieces the size of a typical read buffer. The short sizes are those the
// database hashes most: term ids (tens of bytes), page blocks (hundreds) and index node blocks
// (a chunk or a few).
#include <benchmark/benchmark.h>

#include <vector>

#include "../src/blake3_internal.hpp"
#include "zinq/core/blake3.hpp"

namespace {

using zinq::core::blake3_detail::Backend;

constexpr std::size_t kLarge = std::size_t{64} << 20;

const std::vector<std::uint8_t>& input() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> bytes(kLarge);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
  }();
  return data;
}

void BM_Blake3(benchmark::State& state) {
  const auto data = std::span(input()).first(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zinq::core::blake3(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3)
    ->Arg(32)
    ->Arg(64)
    ->Arg(100)
    ->Arg(500)
    ->Arg(1024)
    ->Arg(3000)
    ->Arg(64 << 10)
    ->Arg(kLarge);

void BM_Blake3Kernel(benchmark::State& state, Backend backend) {
  if (!zinq::core::blake3_detail::backend_supported(backend)) {
    state.SkipWithError("this CPU lacks the kernel");
    return;
  }
  zinq::core::blake3_detail::force_backend(backend);
  for (auto _ : state) benchmark::DoNotOptimize(zinq::core::blake3(input()));
  zinq::core::blake3_detail::reset_backend();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}
BENCHMARK_CAPTURE(BM_Blake3Kernel, portable, Backend::kPortable);
BENCHMARK_CAPTURE(BM_Blake3Kernel, sse41, Backend::kSse41);
BENCHMARK_CAPTURE(BM_Blake3Kernel, avx2, Backend::kAvx2);
BENCHMARK_CAPTURE(BM_Blake3Kernel, avx512, Backend::kAvx512);

void BM_Blake3ShortKernel(benchmark::State& state, Backend backend) {
  if (!zinq::core::blake3_detail::backend_supported(backend)) {
    state.SkipWithError("this CPU lacks the kernel");
    return;
  }
  const auto data = std::span(input()).first(static_cast<std::size_t>(state.range(0)));
  zinq::core::blake3_detail::force_backend(backend);
  for (auto _ : state) benchmark::DoNotOptimize(zinq::core::blake3(data));
  zinq::core::blake3_detail::reset_backend();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_CAPTURE(BM_Blake3ShortKernel, portable, Backend::kPortable)->Arg(100)->Arg(1024);
BENCHMARK_CAPTURE(BM_Blake3ShortKernel, sse41, Backend::kSse41)->Arg(100)->Arg(1024);
BENCHMARK_CAPTURE(BM_Blake3ShortKernel, avx2, Backend::kAvx2)->Arg(100)->Arg(1024);
BENCHMARK_CAPTURE(BM_Blake3ShortKernel, avx512, Backend::kAvx512)->Arg(100)->Arg(1024);

// A batch of 256 inputs of one size hashed together, as a commit hashes its blocks; compare
// with BM_Blake3 at the same size for one at a time.
void BM_Blake3Many(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kCount = 256;
  std::vector<std::span<const std::uint8_t>> inputs;
  for (std::size_t i = 0; i < kCount; ++i)
    inputs.push_back(std::span(input()).subspan(i * size, size));
  std::vector<zinq::core::Blake3Digest> out(kCount);
  for (auto _ : state) {
    zinq::core::blake3_many(inputs, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCount * size));
}
BENCHMARK(BM_Blake3Many)->Arg(32)->Arg(100)->Arg(500)->Arg(1024);

void BM_Blake3Incremental(benchmark::State& state) {
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    zinq::core::Blake3Hasher hasher;
    for (std::size_t pos = 0; pos < kLarge; pos += piece)
      hasher.update(std::span(input()).subspan(pos, piece));
    benchmark::DoNotOptimize(hasher.finalize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}
BENCHMARK(BM_Blake3Incremental)->Arg(16 << 10)->Arg(64 << 10);

}  // namespace
