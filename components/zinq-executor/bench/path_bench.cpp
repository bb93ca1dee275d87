// Nodes per second of a property path closure from a bound node, `<n0> :p* ?x`, over
//   - Chain: a chain of one million nodes (n0 -> n1 -> ... over :p);
//   - Random: 200,000 nodes with four random :p edges each (the closure reaches most of them);
// stored through the triple loader into an in-memory custody client and committed, read warm
// (the first evaluation fills the page cache). peak_rss_MiB is the process's peak resident size
// after the runs (the stores built so far included); first_run_rss_MiB the resident growth over
// the first, cold run. Chain100k is the chain that bench/path_compare.sh gives rdflib.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/executor/execute.hpp>
#include <zinq/executor/paths.hpp>
#include <zinq/executor/quad_loader.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/load_state.hpp>

namespace {

using namespace zinq;
namespace bs = blockstore;

runtime::Runtime& rt() {
  static const auto runtime = runtime::Runtime::current_thread();
  return *runtime;
}

template <class T>
T must(std::expected<T, core::SystemError> value) {
  if (!value) {
    std::fprintf(stderr, "path bench: %s\n", value.error().to_string().c_str());
    std::abort();
  }
  return std::move(*value);
}

template <class T>
T run(asio::awaitable<T> task) {
  auto result = rt().block_on(std::move(task));
  if (!result) std::abort();
  return std::move(*result);
}

std::string n(std::size_t i) { return "http://bench/n" + std::to_string(i); }

// A committed state of `nodes` nodes with `edges(i)` giving the :p successors of node i.
struct Graph {
  std::shared_ptr<bs::MemoryCustodyClient> client = std::make_shared<bs::MemoryCustodyClient>();
  bs::BlockStore store{client};
  std::unique_ptr<storage::StorageContext> context;

  template <class Edges>
  Graph(std::size_t nodes, Edges edges) {
    context = std::make_unique<storage::StorageContext>(
        storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{}));
    auto& dictionary = context->mutable_dictionary();
    const bs::TermId p = *dictionary.intern_term_id("http://bench/p");
    const bs::TermId graph = *dictionary.intern_term_id(bs::kDefaultGraphIri);
    std::vector<bs::TermId> ids;
    ids.reserve(nodes);
    for (std::size_t i = 0; i < nodes; ++i) ids.push_back(*dictionary.intern_term_id(n(i)));
    std::vector<bs::EncodedQuad> quads;
    for (std::size_t i = 0; i < nodes; ++i) {
      for (std::size_t to : edges(i)) {
        quads.push_back({ids[i], p, bs::EncodedObject::id(ids[to]), graph});
      }
    }
    (void)must(run(executor::import_quads(*context, std::move(quads), "bench")));
  }

  std::size_t closure() const {
    const algebra::Path path{algebra::PathPattern{
        algebra::TermPattern(algebra::IriRef(iri::Iri::known(n(0)))),
        algebra::PathExpression(algebra::PathZeroOrMore{algebra::PathExpression(
            algebra::PathPredicate{algebra::IriRef(iri::Iri::known("http://bench/p"))})}),
        algebra::variable_term("x"), std::nullopt}};
    runtime::CancellationToken cancel;
    executor::QueryDataset dataset;
    const executor::ExecutionContext exec{*context, dataset, cancel};
    return must(run(executor::evaluate_path_operator(path, executor::Solution{}, exec))).size();
  }
};

std::vector<std::size_t> chain_edges(std::size_t nodes, std::size_t i) {
  if (i + 1 < nodes) return {i + 1};
  return {};
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The resident size now, from /proc/self/statm.
double resident_mib() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

void run_closure(benchmark::State& state, const Graph& graph) {
  // The first run fills the page cache; the resident size it adds (the ends, the result list
  // and the cached pages; freed memory mostly stays with the allocator) bounds its peak from
  // below.
  const double before = resident_mib();
  graph.closure();
  state.counters["first_run_rss_MiB"] = resident_mib() - before;
  std::uint64_t reached = 0;
  for (auto _ : state) reached += graph.closure();
  state.counters["nodes/s"] =
      benchmark::Counter(static_cast<double>(reached), benchmark::Counter::kIsRate);
  state.counters["nodes/query"] =
      static_cast<double>(reached) / static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_ClosureChain(benchmark::State& state) {
  constexpr std::size_t kNodes = 1'000'000;
  static const Graph graph(kNodes, [](std::size_t i) { return chain_edges(kNodes, i); });
  run_closure(state, graph);
}

void BM_ClosureRandom(benchmark::State& state) {
  constexpr std::size_t kNodes = 200'000;
  static const Graph graph(kNodes, [](std::size_t i) {
    std::vector<std::size_t> out;
    std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
    for (int k = 0; k < 4; ++k) {
      x ^= x >> 33;
      x *= 0xff51afd7ed558ccdull;
      x ^= x >> 29;
      out.push_back(static_cast<std::size_t>(x % kNodes));
    }
    return out;
  });
  run_closure(state, graph);
}

void BM_ClosureChain100k(benchmark::State& state) {
  constexpr std::size_t kNodes = 100'000;
  static const Graph graph(kNodes, [](std::size_t i) { return chain_edges(kNodes, i); });
  run_closure(state, graph);
}

BENCHMARK(BM_ClosureChain100k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ClosureChain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ClosureRandom)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
