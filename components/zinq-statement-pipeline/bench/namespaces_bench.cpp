// The namespace registry's writes.
//
// Applying 1,000 declarations (building the update text, parsing it, one INSERT DATA of 3,000
// triples and its commit) beside the same INSERT DATA given as text to the update runner: the
// registry should cost at most 1.2 times the plain update. Each iteration starts from an
// empty context over a fresh memory store.
//
// Setting one prefix on a workspace of 1M quads (the removal and the insertion in one update,
// one commit), each iteration on a fork of the stored state. The rebuild hook runs after the
// commit and is timed apart (counter rebuild_ms, not in the time per iteration); until the
// inferred-workspace rebuilds fill it, it holds the schema scan that they start with.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/executor/quad_loader.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/reasoner/loaders.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/statement_pipeline/namespaces.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/storage_context.hpp>

namespace {

namespace sp = zinq::statement_pipeline;
namespace bs = zinq::blockstore;
namespace st = zinq::storage;

constexpr int kEntries = 1'000;

template <class T>
T run(asio::awaitable<T> task) {
  static const auto runtime = zinq::runtime::Runtime::current_thread();
  return std::move(runtime->block_on(std::move(task)).value());
}

st::StorageContext empty_context() {
  bs::BlockStore store(std::make_shared<bs::MemoryCustodyClient>());
  return st::new_storage_context(store, zinq::hamt::Hamt(store), st::Dictionary{});
}

std::vector<zinq::protocol::NamespaceEntry> entries() {
  std::vector<zinq::protocol::NamespaceEntry> out;
  for (int i = 0; i < kEntries; ++i) {
    out.push_back({"p" + std::to_string(i), "http://example.org/vocab/" + std::to_string(i) + "#",
                   std::nullopt});
  }
  return out;
}

void BM_ApplyNamespaces1000(benchmark::State& state) {
  const auto batch = entries();
  for (auto _ : state) {
    state.PauseTiming();
    st::StorageContext context = empty_context();
    state.ResumeTiming();
    auto done = run(sp::apply_namespace_entries(context, batch));
    if (!done) state.SkipWithError(done.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kEntries * 3);
}
BENCHMARK(BM_ApplyNamespaces1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_InsertDataSameTriples(benchmark::State& state) {
  // The text the registry builds, written out here once.
  std::string text = "INSERT DATA { GRAPH <urn:zinq:namespaces> {\n";
  for (const auto& entry : entries()) {
    const std::string node = "<" + sp::namespace_declaration_node(entry.prefix) + ">";
    text += "<urn:zinq:namespaces> <http://www.w3.org/ns/shacl#declare> " + node + " .\n";
    text += node + " <http://www.w3.org/ns/shacl#prefix> " + sp::sparql_quote_string(entry.prefix) + " .\n";
    text += node + " <http://www.w3.org/ns/shacl#namespace> " +
            sp::sparql_quote_string(entry.namespace_iri) + " .\n";
  }
  text += "} }";
  zinq::runtime::CancellationToken cancel;
  sp::UpdateOptions options;
  options.caller = sp::UpdateCaller::System;
  for (auto _ : state) {
    state.PauseTiming();
    st::StorageContext context = empty_context();
    state.ResumeTiming();
    auto parsed = zinq::parse_sparql::parse_sparql(text);
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    auto done = run(sp::execute_sparql_update(*parsed, context, cancel, options));
    if (!done) state.SkipWithError(done.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kEntries * 3);
}
BENCHMARK(BM_InsertDataSameTriples)->Unit(benchmark::kMillisecond)->MinTime(2.0);

constexpr int kStateQuads = 1'000'000;

const st::StorageContext& million_quads_with_declarations() {
  static const st::StorageContext state = [] {
    st::StorageContext context = empty_context();
    std::vector<bs::EncodedQuad> quads;
    quads.reserve(kStateQuads);
    auto& dictionary = context.mutable_dictionary();
    const bs::TermId graph = dictionary.intern_term_id(bs::kDefaultGraphIri).value();
    for (int i = 0; i < kStateQuads; ++i) {
      quads.push_back(bs::EncodedQuad{
          dictionary.intern_term_id("http://x/s" + std::to_string(i / 10)).value(),
          dictionary.intern_term_id("http://x/p" + std::to_string(i % 10)).value(),
          bs::EncodedObject::text("v" + std::to_string(i)), graph});
    }
    run(zinq::executor::import_quads(context, std::move(quads), "state")).value();
    // A registry of a hundred declarations beside the data.
    auto batch = entries();
    batch.resize(100);
    run(sp::apply_namespace_entries(context, batch)).value();
    // The workspace as a node holds it: loaded from its head with every index list read.
    auto loaded = run(st::load_state_root(context.custody_client(), *context.head, false));
    return std::move(loaded.value());
  }();
  return state;
}

void BM_SetNamespaceOn1MQuads(benchmark::State& state) {
  const st::StorageContext& stored = million_quads_with_declarations();
  double rebuild_ms = 0;
  const sp::RebuildHook rebuild = [&](st::StorageContext& context) -> asio::awaitable<sp::UpdateRun> {
    state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    (void)co_await zinq::reasoner::load_rdfs_schema(context);
    rebuild_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.ResumeTiming();
    co_return sp::UpdateRun{};
  };
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    st::StorageContext context = st::fork_storage_context(stored);
    state.ResumeTiming();
    auto done = run(sp::set_namespace(context, "p7", "http://example.org/changed/" + std::to_string(i++) + "#",
                                      rebuild));
    if (!done) state.SkipWithError(done.error().to_string().c_str());
  }
  state.counters["rebuild_ms"] = benchmark::Counter(rebuild_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SetNamespaceOn1MQuads)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
