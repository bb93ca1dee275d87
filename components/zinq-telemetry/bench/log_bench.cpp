// Cost of a log event nobody listens to (the cached call-site check), and of one that a
// layer accepts and ignores (field set-up and dispatch).
#include <benchmark/benchmark.h>

#include "zinq/telemetry/layer.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::telemetry {
namespace {

class NullLayer final : public Layer {
 public:
  NullLayer() : Layer(Filter::parse("info")) {}
  void on_event(const Event& event) override { benchmark::DoNotOptimize(event.fields.size()); }
};

void BM_DisabledEvent(benchmark::State& state) {
  ScopedLayer layer(std::make_shared<NullLayer>());  // info: the debug event below is off
  std::uint64_t i = 0;
  for (auto _ : state) {
    ZINQ_DEBUG("zinq_bench", "disabled event", field("i", i), field("name", "value"));
    ++i;
  }
}
BENCHMARK(BM_DisabledEvent);

void BM_EnabledEventNullLayer(benchmark::State& state) {
  ScopedLayer layer(std::make_shared<NullLayer>());
  std::uint64_t i = 0;
  for (auto _ : state) {
    ZINQ_INFO("zinq_bench", "enabled event", field("i", i), field("name", "value"));
    ++i;
  }
}
BENCHMARK(BM_EnabledEventNullLayer);

}  // namespace
}  // namespace zinq::telemetry

BENCHMARK_MAIN();
