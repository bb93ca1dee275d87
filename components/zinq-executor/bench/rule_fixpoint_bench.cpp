// Triples of closure per second of the property-rule fixpoint on a tree of 100,000 edges over
// one transitive property (each node to its parent in a binary tree, so the closure holds every
// node with each of its ancestors, about 1.5 million triples). bench/fixpoint_compare.sh gives
// the same tree to a python script of the plain loop.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <zinq/executor/rule_fixpoint.hpp>

namespace {

using namespace zinq::executor;

std::vector<IriTriple> tree(int edges) {
  std::vector<IriTriple> out;
  out.reserve(static_cast<std::size_t>(edges));
  for (int i = 1; i <= edges; ++i) {
    out.push_back({"http://bench/n" + std::to_string(i), "http://bench/partOf",
                   "http://bench/n" + std::to_string((i - 1) / 2)});
  }
  return out;
}

void BM_FixpointTransitiveTree(benchmark::State& state) {
  const auto input = tree(static_cast<int>(state.range(0)));
  PropertyRuleSet rules;
  rules.transitive.insert("http://bench/partOf");
  std::size_t closure = 0;
  for (auto _ : state) {
    auto result = materialise_rule_fixpoint(input, rules);
    closure = result->all_triples.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["closure_triples"] = static_cast<double>(closure);
  state.counters["triples_per_s"] = benchmark::Counter(
      static_cast<double>(closure) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
// Wall-clock time: the rate is set beside python scripts timed by the clock, and the call
// builds its output on two threads.
BENCHMARK(BM_FixpointTransitiveTree)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
