// What the client call adds to a query: the fourteen LUBM queries (the benchmark runner's
// texts, without their reasoning directive line) over LUBM-1 (seed 0, one university) with
// the rdf:type statements its class hierarchy entails, loaded into an in-memory store.
//
// - BM_InProcessQuery/N: `execute_query` of query N on that store, as the node runs it.
// - BM_ClientCall/N: the `query` body against an in-process node on 127.0.0.1 that replays
//   query N's answer (the node's own frames of that outcome, encoded once before timing):
//   client endpoint built, connect, request, every batch read, rows printed as tsv to
//   /dev/null, endpoint closed.
//
// lubm_roundtrip_compare.sh sets (in-process + client call) over in-process per query.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../../zinq-test-data/tests/run_command.hpp"
#include "../bench_node.hpp"
#include "zinq/bench/query_sets.hpp"
#include "zinq/blockstore/block_store.hpp"
#include "zinq/blockstore/memory_custody_client.hpp"
#include "zinq/executor/quad_loader.hpp"
#include "zinq/hamt/hamt.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/network/statement_results.hpp"
#include "zinq/rdf_model/byte_source.hpp"
#include "zinq/rdf_ntriples/ntriples_reader.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/statement_pipeline/pipeline.hpp"
#include "zinq/storage/storage_context.hpp"
#include "zinq/test_data/byte_writer.hpp"
#include "zinq/test_data/lubm_generator.hpp"

namespace {

using namespace zinq;
namespace cb = client_quic::bench;
// The runners' directive line; the LUBM comparison's own copy is private to its benchmark.
constexpr std::string_view kDirectiveLine = "# zinq-reasoner: rdfs\r\n";
constexpr int kQueries = 14;

[[noreturn]] void fail(const std::string& what) { cb::fail("lubm round-trip bench", what); }

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) fail("cannot write " + path.string());
}

// LUBM-1 and its class closure (the LUBM comparison's awk script), as one N-Triples file.
std::filesystem::path write_closed_data(const std::filesystem::path& dir) {
  std::string text;
  test_data::StringWriter writer(text);
  if (!test_data::write_lubm_ntriples({0, 1, 0}, writer)) fail("the generator failed");
  const auto plain = dir / "lubm1.nt";
  write_file(plain, text);
  const std::string awk = "awk -f '" ZINQ_LUBM_BENCH_DIR "/rdfs_closure.awk' '" +
                          plain.string() + "' '" + plain.string() + "'";
  auto closure = test_data::testing::run_command(awk);
  if (!closure) fail("failed: " + awk);
  text += *closure;
  const auto closed = dir / "lubm1-closed.nt";
  write_file(closed, text);
  return closed;
}

std::vector<bench::BenchQuery> queries() {
  auto list = bench::lubm_sparql_queries();
  for (auto& q : list) {
    if (q.text.starts_with(kDirectiveLine)) q.text.erase(0, kDirectiveLine.size());
  }
  if (list.size() != kQueries) fail("expected fourteen LUBM queries");
  return list;
}

// The frames the node's statement service writes for an outcome in native rows.
std::vector<std::uint8_t> answer_frames(const statement_pipeline::QueryOutcome& outcome,
                                        std::size_t& rows) {
  network::NativeFrames native = network::encode_native_rows(outcome);
  rows = native.rows.size();
  auto cuts = network::plan_encoded_batches(native.variables, native.rows, false);
  if (!cuts) fail("a row fits no frame");
  std::vector<std::uint8_t> out;
  for (const auto& cut : *cuts) {
    auto frame = network::encode_encoded_batch_frame(native.variables, native.rows, cut);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

struct Fixture {
  Fixture() {
    {
      const cb::ScratchDir dir("lubm round-trip bench", "zinq-lubm-rt-bench");
      load(write_closed_data(dir.path()));
    }
    auto answers = std::make_shared<cb::TextReplayer::Answers>();
    const statement_pipeline::DirectiveList directives;
    const runtime::CancellationToken cancel;
    for (const auto& q : list) {
      auto call = statement_pipeline::execute_query(context, q.text, directives, cancel);
      auto run = rt.block_on(std::move(call)).value();
      if (!run) fail(q.name + ": " + run.error().to_string());
      (*answers)[q.text] = answer_frames(*run, rows.emplace_back());
    }
    auto [node, node_addr] = cb::bind_local_node(rt.executor(), client_quic::kSparqlAlpn,
                                                 std::make_shared<cb::TextReplayer>(answers));
    server.emplace(std::move(node));
    addr = std::move(node_addr);
    null = std::fopen("/dev/null", "wb");
    if (null == nullptr) fail("cannot open /dev/null");
  }

  void load(const std::filesystem::path& path) {
    auto source = rdf_model::FileSource::open(path.string());
    if (!source) fail(path.string() + ": " + source.error());
    std::vector<rdf_model::RdfTriple> triples;
    auto read = rdf_ntriples::read_ntriples(**source, [&](const rdf_model::RdfTriple& t) {
      triples.push_back(t);
      return true;
    });
    if (!read) fail(path.string() + ": " + read.error().to_string());
    auto quads = executor::encode_triples(triples, context.mutable_dictionary(), "lubm");
    if (!quads) fail(quads.error().to_string());
    auto imported = rt.block_on(executor::import_quads(context, std::move(*quads), "lubm"));
    if (!imported || !*imported) fail("the load failed");
  }

  runtime::Runtime rt{2};
  std::shared_ptr<blockstore::MemoryCustodyClient> custody =
      std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore blocks{custody};
  storage::StorageContext context =
      storage::new_storage_context(blocks, hamt::Hamt(blocks), storage::Dictionary{});
  std::vector<bench::BenchQuery> list = queries();
  std::vector<std::size_t> rows;  // per query, in list order
  std::optional<endpoint::Endpoint> server;
  std::optional<endpoint::EndpointAddr> addr;
  std::FILE* null = nullptr;
};

// Kept to the end of the process: the node and its runtime are not torn down under the
// benchmark library's exit.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_InProcessQuery(benchmark::State& state) {
  auto& f = fixture();
  const auto& q = f.list[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(q.name);
  const statement_pipeline::DirectiveList directives;
  const runtime::CancellationToken cancel;
  for (auto _ : state) {
    auto call = statement_pipeline::execute_query(f.context, q.text, directives, cancel);
    auto run = f.rt.block_on(std::move(call)).value();
    if (!run) {
      state.SkipWithError("the query failed");
      break;
    }
    benchmark::DoNotOptimize(run);
  }
  state.counters["rows"] = static_cast<double>(f.rows[static_cast<std::size_t>(state.range(0))]);
}
BENCHMARK(BM_InProcessQuery)
    ->DenseRange(0, kQueries - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ClientCall(benchmark::State& state) {
  auto& f = fixture();
  const auto& q = f.list[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(q.name);
  for (auto _ : state) {
    const client_quic::ClientNodeCommand query =
        client_quic::ClientQuery{q.text, std::nullopt, client_quic::OutputFormat::Tsv};
    if (!f.rt.block_on(cb::run_on_new_client(*f.addr, query, f.null)).value_or(false)) {
      state.SkipWithError("query failed");
      break;
    }
  }
  state.counters["rows"] = static_cast<double>(f.rows[static_cast<std::size_t>(state.range(0))]);
}
BENCHMARK(BM_ClientCall)
    ->DenseRange(0, kQueries - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
