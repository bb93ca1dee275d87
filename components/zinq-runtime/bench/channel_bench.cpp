// Cost of moving one value through the bounded channel: the try_ pair (no suspension), and
// the awaited pair with a producer and a consumer task on one executor.
#include <benchmark/benchmark.h>

#include "zinq/runtime/channel.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::runtime {
namespace {

void BM_ChannelTrySendTryRecv(benchmark::State& state) {
  auto [tx, rx] = make_channel<std::uint64_t>(256);
  std::uint64_t i = 0;
  for (auto _ : state) {
    (void)tx.try_send(i++);
    benchmark::DoNotOptimize(rx.try_recv());
  }
}
BENCHMARK(BM_ChannelTrySendTryRecv);

// One iteration = `batch` values sent by one task and received by another.
void BM_ChannelAwaitedSendRecv(benchmark::State& state) {
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  auto rt = Runtime::current_thread();
  for (auto _ : state) {
    auto r = rt->block_on([](std::uint64_t n) -> asio::awaitable<std::uint64_t> {
      auto [tx, rx] = make_channel<std::uint64_t>(64);
      auto producer = spawn(co_await asio::this_coro::executor,
                            [](Sender<std::uint64_t> tx, std::uint64_t n) -> asio::awaitable<void> {
                              for (std::uint64_t i = 0; i < n; ++i) (void)co_await tx.send(i);
                            }(std::move(tx), n));
      std::uint64_t sum = 0;
      while (auto v = co_await rx.recv()) sum += *v;
      (void)co_await producer.join();
      co_return sum;
    }(batch));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_ChannelAwaitedSendRecv)->Arg(10000);

}  // namespace
}  // namespace zinq::runtime

BENCHMARK_MAIN();
