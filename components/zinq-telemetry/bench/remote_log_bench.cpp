// A node's event re-emitted here against a local event with the same message and fields, both
// through a layer that formats the console line (what the client prints) and through one that
// ignores the event (the bare cost of getting it to the output).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>

#include "zinq/telemetry/layer.hpp"
#include "zinq/telemetry/line_format.hpp"
#include "zinq/telemetry/log.hpp"
#include "zinq/telemetry/remote_log.hpp"

namespace zinq::telemetry {
namespace {

class ConsoleLineLayer final : public Layer {
 public:
  ConsoleLineLayer() : Layer(Filter::parse("info")) {}
  void on_event(const Event& event) override {
    std::string line = format_console_line(event, false);
    benchmark::DoNotOptimize(line.data());
  }
};

class IgnoringLayer final : public Layer {
 public:
  IgnoringLayer() : Layer(Filter::parse("info")) {}
  void on_event(const Event& event) override { benchmark::DoNotOptimize(event.message.size()); }
};

LogEvent node_event(bool with_spans) {
  LogEvent e;
  e.timestamp_us = 1'700'000'000'000'000;
  e.event.metadata = LogMetadata{"event node/src/query.rs:88",
                                 "node::query",
                                 LogLevel::Info,
                                 "node/src/query.rs",
                                 88,
                                 "node::query"};
  e.event.fields = {{"message", LogValue::str("started")},
                    {"rows", LogValue::of_u64(10)},
                    {"user", LogValue::str("a b")}};
  if (with_spans) {
    e.spans = std::vector<LogSpan>{{"request", {{"id", LogValue::str("42")}}}, {"query", {}}};
    e.trace_id = "0af7651916cd43dd8448eb211c80319c";
  }
  return e;
}

template <class L>
void BM_LocalEvent(benchmark::State& state) {
  ScopedLayer layer(std::make_shared<L>());
  for (auto _ : state) {
    ZINQ_INFO("node::query", "started", field("rows", std::uint64_t{10}), field("user", "a b"));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

template <class L>
void BM_ReemittedEvent(benchmark::State& state) {
  ScopedLayer layer(std::make_shared<L>());
  const LogEvent event = node_event(state.range(0) != 0);
  for (auto _ : state) reinject_remote_log_event(event);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

std::uint64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Both kinds in turns, a batch of each per iteration (which one goes first alternates), so that
// a change of the machine's load falls on both alike: the counter ratio is the re-emitted
// events' rate over the local events' (the local batches' time over the re-emitted ones').
template <class L>
void BM_ReemittedOverLocal(benchmark::State& state) {
  constexpr int kBatch = 512;
  ScopedLayer layer(std::make_shared<L>());
  const LogEvent event = node_event(false);
  std::uint64_t local_ns = 0;
  std::uint64_t reemitted_ns = 0;
  bool local_first = true;
  const auto local_batch = [&] {
    const std::uint64_t start = wall_ns();
    for (int i = 0; i < kBatch; ++i) {
      ZINQ_INFO("node::query", "started", field("rows", std::uint64_t{10}), field("user", "a b"));
    }
    local_ns += wall_ns() - start;
  };
  const auto reemitted_batch = [&] {
    const std::uint64_t start = wall_ns();
    for (int i = 0; i < kBatch; ++i) reinject_remote_log_event(event);
    reemitted_ns += wall_ns() - start;
  };
  for (auto _ : state) {
    if (local_first) {
      local_batch();
      reemitted_batch();
    } else {
      reemitted_batch();
      local_batch();
    }
    local_first = !local_first;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kBatch);
  if (reemitted_ns != 0) {
    state.counters["ratio"] = static_cast<double>(local_ns) / static_cast<double>(reemitted_ns);
  }
}

BENCHMARK(BM_LocalEvent<ConsoleLineLayer>)->Name("RemoteLog/local/console_line");
BENCHMARK(BM_ReemittedEvent<ConsoleLineLayer>)->Name("RemoteLog/reemitted/console_line")->Arg(0);
BENCHMARK(BM_ReemittedEvent<ConsoleLineLayer>)
    ->Name("RemoteLog/reemitted_spans/console_line")
    ->Arg(1);
BENCHMARK(BM_LocalEvent<IgnoringLayer>)->Name("RemoteLog/local/ignoring");
BENCHMARK(BM_ReemittedEvent<IgnoringLayer>)->Name("RemoteLog/reemitted/ignoring")->Arg(0);
BENCHMARK(BM_ReemittedEvent<IgnoringLayer>)->Name("RemoteLog/reemitted_spans/ignoring")->Arg(1);
BENCHMARK(BM_ReemittedOverLocal<ConsoleLineLayer>)->Name("RemoteLog/in_turns/console_line");
BENCHMARK(BM_ReemittedOverLocal<IgnoringLayer>)->Name("RemoteLog/in_turns/ignoring");
// Many threads on one pair: the cache lock under contention.
BENCHMARK(BM_ReemittedEvent<IgnoringLayer>)
    ->Name("RemoteLog/reemitted/ignoring")
    ->Arg(0)
    ->Threads(4);

}  // namespace
}  // namespace zinq::telemetry
