// Inferred workspaces on LUBM-like data (1 and 10 universities with the univ-bench axioms):
// the closure steps alone (rdfs with provenance, owl-rl over the RDFS base) and the rebuilds end
// to end (gathering, closure, pages and commit of the fork, summary), as inferred triples per
// second, with the process's peak resident size. Gathering alone shows where the end-to-end time
// goes besides the closure. The closures run on the gathered term ids, as the rebuilds do. With ZINQ_INFERRED_BENCH_DUMP set to a directory, the gathered IRI
// triples are written there as lubm-<n>.nt for the rdflib comparison (bench/inferred_compare.sh).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/executor/quad_loader.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>
#include <zinq/reasoner/rebuild.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/test_data/lubm_generator.hpp>
#include <zinq/test_data/quad_sink.hpp>

namespace zinq::reasoner {
namespace {

template <class T>
T run(asio::awaitable<T> task) {
  static const auto runtime = runtime::Runtime::current_thread();
  auto result = runtime->block_on(std::move(task));
  if (!result) std::abort();
  return std::move(result).value();
}

struct Workspace {
  std::shared_ptr<blockstore::MemoryCustodyClient> client =
      std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store{client};
  std::unique_ptr<storage::StorageContext> context;
  GatheredQuads triples;
};

Workspace& workspace(std::uint32_t universities) {
  static std::map<std::uint32_t, std::unique_ptr<Workspace>> made;
  auto& slot = made[universities];
  if (slot) return *slot;
  slot = std::make_unique<Workspace>();
  test_data::QuadSink sink = test_data::generate_lubm_quads({0, universities, 0});
  std::ifstream file(std::string(ZINQ_REASONER_DATA_DIR) + "/univ-bench-axioms.nt");
  std::stringstream text;
  text << file.rdbuf();
  auto axioms = rdf_turtle::parse_turtle(text.str());
  if (!axioms) std::abort();
  auto axiom_quads = executor::encode_triples(*axioms, sink.dictionary(), "axioms");
  if (!axiom_quads) std::abort();
  std::vector<blockstore::EncodedQuad> quads = std::move(sink.quads());
  quads.insert(quads.end(), axiom_quads->begin(), axiom_quads->end());
  slot->context = std::make_unique<storage::StorageContext>(storage::new_storage_context(
      slot->store, hamt::Hamt(slot->store), std::move(sink.dictionary())));
  if (!run(executor::import_quads(*slot->context, std::move(quads), "bench data"))) std::abort();
  auto gathered = run(collect_asserted_ids(*slot->context));
  if (!gathered) std::abort();
  slot->triples = std::move(*gathered);
  if (const char* dir = std::getenv("ZINQ_INFERRED_BENCH_DUMP")) {
    std::ofstream out(std::string(dir) + "/lubm-" + std::to_string(universities) + ".nt");
    const auto& dictionary = slot->context->dictionary();
    for (const auto& q : slot->triples.quads) {
      if (q.literal) continue;
      out << '<' << dictionary.get_iri(q.subject)->text() << "> <"
          << dictionary.get_iri(q.predicate)->text() << "> <" << dictionary.get_iri(q.object)->text()
          << "> .\n";
    }
  }
  return *slot;
}

void report(benchmark::State& state, std::uint64_t inferred, std::uint64_t asserted) {
  state.counters["asserted"] = static_cast<double>(asserted);
  state.counters["inferred"] = static_cast<double>(inferred);
  state.counters["inferred_per_s"] = benchmark::Counter(
      static_cast<double>(inferred * state.iterations()), benchmark::Counter::kIsRate);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Gather(benchmark::State& state) {
  Workspace& w = workspace(static_cast<std::uint32_t>(state.range(0)));
  std::size_t count = 0;
  for (auto _ : state) {
    auto triples = run(collect_asserted_ids(*w.context));
    count = triples->size();
    benchmark::DoNotOptimize(triples);
  }
  report(state, 0, count);
}

void BM_RdfsClosure(benchmark::State& state) {
  Workspace& w = workspace(static_cast<std::uint32_t>(state.range(0)));
  const RebuildSettings settings;
  std::uint64_t inferred = 0;
  for (auto _ : state) {
    auto closure = materialise_rdfs(w.triples, w.context->dictionary(),
                                    {.max_triples = settings.max_triples,
                                     .list_closure = false,
                                     .max_provenance = settings.max_provenance_records});
    inferred = closure->inferred.size();
    benchmark::DoNotOptimize(closure);
  }
  report(state, inferred, w.triples.size());
}

void BM_OwlRlClosure(benchmark::State& state) {
  Workspace& w = workspace(static_cast<std::uint32_t>(state.range(0)));
  std::uint64_t inferred = 0;
  for (auto _ : state) {
    auto closure = materialise_owl_rl(w.triples, w.context->dictionary(), RebuildSettings{}.max_triples);
    // The RDFS closure's additions and the property rules' own.
    inferred = closure->total_triples - w.triples.size();
    benchmark::DoNotOptimize(closure);
  }
  report(state, inferred, w.triples.size());
}

// The rdfs workspace's pages and commit alone: the inferred triples written on a fork.
void BM_WriteInferred(benchmark::State& state) {
  Workspace& w = workspace(static_cast<std::uint32_t>(state.range(0)));
  auto closure = materialise_rdfs(w.triples, w.context->dictionary(), {.list_closure = false, .max_provenance = 0});
  for (auto _ : state) {
    auto head = run(write_inferred_workspace(*w.context, closure->inferred, "bench", closure->places));
    if (!head) state.SkipWithError(head.error().c_str());
  }
  report(state, closure->inferred.size(), w.triples.size());
}

// The rdfs rebuild, or with `owl` the owl-rl rebuild that runs it first; each iteration starts
// from an empty view cache, as after a commit.
void rebuild(benchmark::State& state, bool owl) {
  Workspace& w = workspace(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    (void)w.context->inferred_view_cache_clear();
    state.ResumeTiming();
    auto done = run(owl ? rebuild_owl_rl_inferred_workspace(*w.context)
                        : rebuild_rdfs_inferred_workspace(*w.context));
    if (!done) state.SkipWithError(done.error().to_string().c_str());
  }
  std::uint64_t inferred = 0;
  for (const char* profile : {"rdfs", "owl-rl"}) {
    if (!owl && std::string_view(profile) == "owl-rl") break;
    auto view = w.context->inferred_view_cache_get(profile);
    const auto got = run(w.store.get((*view)->revision));
    const blockstore::SharedBytes bytes = **got;
    const std::string_view summary(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const auto at = summary.find("\"inferred_triples\":");
    inferred += std::strtoull(summary.data() + at + 19, nullptr, 10);
  }
  report(state, inferred, w.triples.size());
}
void BM_RdfsRebuild(benchmark::State& state) { rebuild(state, false); }
void BM_OwlRlRebuild(benchmark::State& state) { rebuild(state, true); }

BENCHMARK(BM_Gather)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RdfsClosure)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OwlRlClosure)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WriteInferred)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RdfsRebuild)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OwlRlRebuild)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace zinq::reasoner

BENCHMARK_MAIN();
