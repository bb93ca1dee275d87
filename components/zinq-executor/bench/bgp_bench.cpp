// Solutions per second of basic graph patterns over one million generated quads (100,000
// subjects of ten quads: four star predicates with IRI and integer objects, six others), stored
// through the triple loader into an in-memory custody client and committed:
//   - PredicateScan: ?s <p1> ?o, the subjects narrowed by the predicate index;
//   - FullScan: ?s ?p ?o, every block of the page table walked;
//   - Star4: ?s <p0> ?a . ?s <p1> ?b . ?s <p2> ?c . ?s <p3> ?d.
// Cold runs read a freshly loaded state (index lists in memory, page cache empty), so every
// page block comes through the custody client; warm runs repeat on one state whose page cache
// the first run filled. blocks/query counts the blocks fetched per evaluation. The slice runs
// put LIMIT 10, with and without ORDER BY ?o, over the full scan, shortcuts on and off.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/executor/execute.hpp>
#include <zinq/executor/quad_loader.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/load_state.hpp>

namespace {

using namespace zinq;
namespace bs = blockstore;

constexpr std::size_t kSubjects = 100'000;
constexpr std::size_t kQuadsPerSubject = 10;

runtime::Runtime& rt() {
  static const auto runtime = runtime::Runtime::current_thread();
  return *runtime;
}

template <class T>
T run(asio::awaitable<T> task) {
  auto result = rt().block_on(std::move(task));
  if (!result) std::abort();
  return std::move(*result);
}

template <class T>
T must(std::expected<T, core::SystemError> value) {
  if (!value) {
    std::fprintf(stderr, "bgp bench: %s\n", value.error().to_string().c_str());
    std::abort();
  }
  return std::move(*value);
}

std::string p(std::size_t i) { return "http://bench/p" + std::to_string(i); }

struct Fixture {
  std::shared_ptr<bs::MemoryCustodyClient> client = std::make_shared<bs::MemoryCustodyClient>();
  bs::BlockStore store{client};
  bs::Cid head;

  Fixture() {
    storage::StorageContext context =
        storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{});
    auto& dictionary = context.mutable_dictionary();
    std::vector<bs::TermId> predicates;
    for (std::size_t i = 0; i < kQuadsPerSubject; ++i) predicates.push_back(*dictionary.intern_term_id(p(i)));
    const bs::TermId graph = *dictionary.intern_term_id(bs::kDefaultGraphIri);
    std::vector<bs::EncodedQuad> quads;
    quads.reserve(kSubjects * kQuadsPerSubject);
    for (std::size_t s = 0; s < kSubjects; ++s) {
      const bs::TermId subject = *dictionary.intern_term_id("http://bench/s" + std::to_string(s));
      for (std::size_t k = 0; k < kQuadsPerSubject; ++k) {
        bs::EncodedObject object =
            k % 2 == 0 ? bs::EncodedObject::id(*dictionary.intern_term_id(
                             "http://bench/o" + std::to_string((s * 7 + k) % 5000)))
                       : *bs::encode_literal(std::to_string((s + k) % 1000),
                                             "http://www.w3.org/2001/XMLSchema#integer");
        quads.push_back({subject, predicates[k], std::move(object), graph});
      }
    }
    head = must(run(executor::import_quads(context, std::move(quads), "bench")));
  }

  storage::StorageContext load() const { return must(run(storage::load_state_root(store, head, false))); }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

algebra::TermPattern v(std::string name) { return algebra::TermPattern(algebra::PatternVariable{std::move(name)}); }
algebra::TermPattern iri(const std::string& text) { return algebra::TermPattern(algebra::IriRef(iri::Iri::known(text))); }

std::vector<algebra::TriplePattern> patterns_of(int kind) {
  switch (kind) {
    case 0: return {{v("s"), iri(p(1)), v("o"), std::nullopt}};
    case 1: return {{v("s"), v("p"), v("o"), std::nullopt}};
    default:
      return {{v("s"), iri(p(0)), v("a"), std::nullopt},
              {v("s"), iri(p(1)), v("b"), std::nullopt},
              {v("s"), iri(p(2)), v("c"), std::nullopt},
              {v("s"), iri(p(3)), v("d"), std::nullopt}};
  }
}

void run_query(benchmark::State& state, int kind, bool warm) {
  const Fixture& f = fixture();
  const auto patterns = patterns_of(kind);
  runtime::CancellationToken cancel;
  executor::QueryDataset dataset;
  std::unique_ptr<storage::StorageContext> context;
  if (warm) {
    context = std::make_unique<storage::StorageContext>(f.load());
    executor::ExecutionContext exec{*context, dataset, cancel};
    (void)must(run(executor::evaluate_bgp({}, patterns, exec)));  // fills the page cache
  }
  std::uint64_t solutions = 0;
  std::uint64_t blocks = 0;
  std::uint64_t queries = 0;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      context = std::make_unique<storage::StorageContext>(f.load());
      state.ResumeTiming();
    }
    executor::ExecutionStats stats;
    executor::ExecutionContext exec{*context, dataset, cancel, {}, &stats};
    auto rows = must(run(executor::evaluate_bgp({}, patterns, exec)));
    solutions += rows.size();
    blocks += stats.blocks_fetched;
    ++queries;
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["solutions/s"] = benchmark::Counter(static_cast<double>(solutions), benchmark::Counter::kIsRate);
  state.counters["solutions/query"] = static_cast<double>(solutions) / static_cast<double>(queries);
  state.counters["blocks/query"] = static_cast<double>(blocks) / static_cast<double>(queries);
}

void BM_PredicateScanCold(benchmark::State& s) { run_query(s, 0, false); }
void BM_PredicateScanWarm(benchmark::State& s) { run_query(s, 0, true); }
void BM_FullScan(benchmark::State& s) { run_query(s, 1, false); }
void BM_Star4Cold(benchmark::State& s) { run_query(s, 2, false); }
void BM_Star4Warm(benchmark::State& s) { run_query(s, 2, true); }

// LIMIT 10 and ORDER BY ?o LIMIT 10 over ?s ?p ?o on a loaded state, with the slice shortcuts
// on (the scan stops after ten matches; the best ten are kept while scanning) and off (every
// quad becomes a solution, then the slice or the top-10 selection).
void run_slice(benchmark::State& state, bool ordered, bool fast_paths) {
  const Fixture& f = fixture();
  algebra::AlgebraOp input(algebra::Bgp{patterns_of(1)});
  if (ordered) {
    input = algebra::AlgebraOp(algebra::Order{
        std::move(input), {{algebra::Expression(algebra::Leaf{v("o")}), true}}});
  }
  const algebra::AlgebraOp op(algebra::Slice{std::move(input), 0, 10});
  runtime::CancellationToken cancel;
  executor::QueryDataset dataset;
  const storage::StorageContext context = f.load();
  std::uint64_t queries = 0;
  for (auto _ : state) {
    executor::ExecutionContext exec{context, dataset, cancel};
    exec.fast_paths = fast_paths;
    auto rows = must(run(executor::evaluate_operator(op, exec)));
    if (rows.size() != 10) std::abort();
    ++queries;
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["queries/s"] = benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kIsRate);
}

void BM_Limit10Shortcut(benchmark::State& s) { run_slice(s, false, true); }
void BM_Limit10Full(benchmark::State& s) { run_slice(s, false, false); }
void BM_OrderLimit10Shortcut(benchmark::State& s) { run_slice(s, true, true); }
void BM_OrderLimit10Full(benchmark::State& s) { run_slice(s, true, false); }

BENCHMARK(BM_Limit10Shortcut)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Limit10Full)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OrderLimit10Shortcut)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OrderLimit10Full)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PredicateScanCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PredicateScanWarm)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FullScan)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Star4Cold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Star4Warm)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
