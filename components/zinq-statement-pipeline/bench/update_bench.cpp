// INSERT DATA of 100k triples through execute_sparql_update (translation, grounding, graph
// writes, one commit), beside the bulk page writer storing the same quads and committing
// (import_quads), the anchor: the update should reach a quarter of its rate. The statement is
// parsed beforehand; each iteration starts from an empty context over a fresh memory store.
//
// DELETE/INSERT WHERE rewriting the 100k quads of one predicate in a state of 1M quads, one
// commit; each iteration works on a fork of the stored state. bench/update_compare.sh runs it
// beside python3-rdflib's Graph.update of the same statement over the same triples.
//
// Rates are of wall time: the writes hand work to other threads, so the calling thread's CPU
// time would overstate them.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/executor/quad_loader.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/statement_pipeline/update.hpp>
#include <zinq/storage/storage_context.hpp>

namespace {

namespace sp = zinq::statement_pipeline;
namespace bs = zinq::blockstore;
namespace st = zinq::storage;

constexpr int kTriples = 100'000;

std::string subject(int i) { return "http://x/s" + std::to_string(i / 10); }
std::string predicate(int i) { return "http://x/p" + std::to_string(i % 10); }
std::string value(int i) { return "v" + std::to_string(i); }

const zinq::parse_sparql::model::SparqlStatement& insert_statement() {
  static const auto parsed = [] {
    std::string text = "INSERT DATA {\n";
    for (int i = 0; i < kTriples; ++i) {
      text += "<" + subject(i) + "> <" + predicate(i) + "> \"" + value(i) + "\" .\n";
    }
    text += "}";
    return zinq::parse_sparql::parse_sparql(text).value();
  }();
  return parsed;
}

template <class T>
T run(asio::awaitable<T> task) {
  static const auto runtime = zinq::runtime::Runtime::current_thread();
  return std::move(runtime->block_on(std::move(task)).value());
}

st::StorageContext empty_context() {
  bs::BlockStore store(std::make_shared<bs::MemoryCustodyClient>());
  return st::new_storage_context(store, zinq::hamt::Hamt(store), st::Dictionary{});
}

void BM_InsertData100k(benchmark::State& state) {
  const auto& statement = insert_statement();
  zinq::runtime::CancellationToken cancel;
  for (auto _ : state) {
    state.PauseTiming();
    st::StorageContext context = empty_context();
    state.ResumeTiming();
    auto done = run(sp::execute_sparql_update(statement, context, cancel));
    if (!done) state.SkipWithError(done.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kTriples);
}
BENCHMARK(BM_InsertData100k)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_BulkPageWriter100k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    st::StorageContext context = empty_context();
    state.ResumeTiming();
    // Interning and encoding are part of the work, as the update does them too.
    std::vector<bs::EncodedQuad> quads;
    quads.reserve(kTriples);
    auto& dictionary = context.mutable_dictionary();
    const bs::TermId graph = dictionary.intern_term_id(bs::kDefaultGraphIri).value();
    for (int i = 0; i < kTriples; ++i) {
      quads.push_back(bs::EncodedQuad{dictionary.intern_term_id(subject(i)).value(),
                                      dictionary.intern_term_id(predicate(i)).value(),
                                      bs::EncodedObject::text(value(i)), graph});
    }
    auto done = run(zinq::executor::import_quads(context, std::move(quads), "bulk"));
    if (!done) state.SkipWithError(done.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kTriples);
}
BENCHMARK(BM_BulkPageWriter100k)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

constexpr int kStateQuads = 1'000'000;

const st::StorageContext& million_quad_state() {
  static const st::StorageContext state = [] {
    st::StorageContext context = empty_context();
    std::vector<bs::EncodedQuad> quads;
    quads.reserve(kStateQuads);
    auto& dictionary = context.mutable_dictionary();
    const bs::TermId graph = dictionary.intern_term_id(bs::kDefaultGraphIri).value();
    for (int i = 0; i < kStateQuads; ++i) {
      quads.push_back(bs::EncodedQuad{dictionary.intern_term_id(subject(i)).value(),
                                      dictionary.intern_term_id(predicate(i)).value(),
                                      bs::EncodedObject::text(value(i)), graph});
    }
    run(zinq::executor::import_quads(context, std::move(quads), "state")).value();
    return context;
  }();
  return state;
}

// The same text as bench/update_compare.sh gives rdflib.
constexpr const char* kRewrite =
    "DELETE { ?s <http://x/p0> ?o } INSERT { ?s <http://x/p0> \"rewritten\" } "
    "WHERE { ?s <http://x/p0> ?o }";

void BM_ModifyRewrite100kOf1M(benchmark::State& state) {
  static const auto statement = zinq::parse_sparql::parse_sparql(kRewrite).value();
  const st::StorageContext& stored = million_quad_state();
  zinq::runtime::CancellationToken cancel;
  // The first update of the state also reads its pages and index nodes from the blocks (later
  // ones find them decoded): it runs once, untimed by the loop, so that the figure is always
  // the warm one instead of the cold one whenever the first run alone fills the minimum time;
  // its own time is reported beside it.
  static const double first_update_ms = [&] {
    st::StorageContext context = st::fork_storage_context(stored);
    const auto start = std::chrono::steady_clock::now();
    auto done = run(sp::execute_sparql_update(statement, context, cancel));
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return done ? took.count() : -1.0;
  }();
  if (first_update_ms < 0) state.SkipWithError("the first update failed");
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<st::StorageContext> context = st::fork_storage_context(stored);
    state.ResumeTiming();
    auto done = run(sp::execute_sparql_update(statement, *context, cancel));
    if (!done) state.SkipWithError(done.error().to_string().c_str());
    // The updated copy is dropped untimed: what is timed is the update, as rdflib's is.
    state.PauseTiming();
    context.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kStateQuads / 10));
  state.counters["first_update_ms"] = first_update_ms;
}
BENCHMARK(BM_ModifyRewrite100kOf1M)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
