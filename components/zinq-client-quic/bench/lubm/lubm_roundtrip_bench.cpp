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

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/bench/query_sets.hpp"
#include "zinq/blockstore/block_store.hpp"
#include "zinq/blockstore/memory_custody_client.hpp"
#include "zinq/client_quic/client_commands.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/executor/quad_loader.hpp"
#include "zinq/hamt/hamt.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/network/statement_results.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/statement.hpp"
#include "zinq/rdf_model/byte_source.hpp"
#include "zinq/rdf_ntriples/ntriples_reader.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/security/secret.hpp"
#include "zinq/statement_pipeline/pipeline.hpp"
#include "zinq/storage/storage_context.hpp"
#include "zinq/test_data/byte_writer.hpp"
#include "zinq/test_data/lubm_generator.hpp"

namespace {

using namespace zinq;
constexpr std::string_view kDirectiveLine = "# zinq-reasoner: rdfs\r\n";
constexpr int kQueries = 14;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "lubm round-trip bench: " << what << "\n";
  std::exit(1);
}

std::string read_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) fail("cannot run: " + command);
  std::string out;
  char buffer[65536];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) fail("failed: " + command);
  return out;
}

// LUBM-1 and its class closure (the LUBM comparison's awk script), as one N-Triples file.
std::filesystem::path write_closed_data(const std::filesystem::path& dir) {
  std::string text;
  test_data::StringWriter writer(text);
  if (!test_data::write_lubm_ntriples({0, 1, 0}, writer)) fail("the generator failed");
  const auto plain = dir / "lubm1.nt";
  std::ofstream(plain, std::ios::binary) << text;
  text += read_command("awk -f '" ZINQ_LUBM_BENCH_DIR "/rdfs_closure.awk' '" + plain.string() + "' '" +
                       plain.string() + "'");
  const auto closed = dir / "lubm1-closed.nt";
  std::ofstream(closed, std::ios::binary) << text;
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

// Answers each query with the frames recorded for its text; an unknown text gets nothing.
class Replayer final : public endpoint::ProtocolHandler {
 public:
  using Answers = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;
  explicit Replayer(std::shared_ptr<const Answers> answers) : answers_(std::move(answers)) {}
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto s = co_await connection.accept_bi();
      if (!s) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, serve(answers_, std::move(*s)), asio::detached);
    }
  }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<const Answers> answers, endpoint::BiStream s) {
    auto frame = co_await endpoint::read_frame(s.recv);
    if (!frame || frame->type != protocol::MessageType::StatementRequest) co_return;
    auto request = protocol::decode<protocol::StatementRequest>(frame->payload);
    if (!request) co_return;
    if (auto it = answers->find(request->query); it != answers->end()) {
      (void)co_await s.send.write_all(it->second);
    }
    (void)co_await s.send.finish();
  }
  std::shared_ptr<const Answers> answers_;
};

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
    std::string pattern = (std::filesystem::temp_directory_path() / "zinq-lubm-rt-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("no temporary folder");
    const std::filesystem::path dir = pattern;
    load(write_closed_data(dir));
    std::filesystem::remove_all(dir);

    auto answers = std::make_shared<Replayer::Answers>();
    const statement_pipeline::DirectiveList directives;
    const runtime::CancellationToken cancel;
    for (const auto& q : list) {
      auto run = rt.block_on(statement_pipeline::execute_query(context, q.text, directives, cancel)).value();
      if (!run) fail(q.name + ": " + run.error().to_string());
      (*answers)[q.text] = answer_frames(*run, rows.emplace_back());
    }
    endpoint::EndpointOptions o;
    o.secret_key = security::Secret32::random();
    o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
    server.emplace(endpoint::Endpoint::bind(rt.executor(), o).value());
    server->register_handler(std::string(client_quic::kSparqlAlpn), std::make_shared<Replayer>(answers));
    addr = endpoint::EndpointAddr{server->node_id(), {server->bound_addrs().front()}};
    null = std::fopen("/dev/null", "wb");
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
  std::shared_ptr<blockstore::MemoryCustodyClient> custody = std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore blocks{custody};
  storage::StorageContext context = storage::new_storage_context(blocks, hamt::Hamt(blocks), storage::Dictionary{});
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

asio::awaitable<bool> client_call(endpoint::EndpointAddr addr, std::string text, std::FILE* out) {
  auto endpoint = co_await client_quic::build_client_endpoint();
  if (!endpoint) co_return false;
  client_quic::QuicClient client = client_quic::quic_client_new(*endpoint, addr);
  client.owns_endpoint = true;
  client.workspace_id = "urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";
  client_quic::CommandOutput output;
  output.out = out;
  const client_quic::ClientNodeCommand query =
      client_quic::ClientQuery{std::move(text), std::nullopt, client_quic::OutputFormat::Tsv};
  auto printed = co_await client_quic::run_client_node_command(query, client, output);
  const bool ok = printed.has_value();
  { auto released = std::move(client); }
  (void)co_await client_quic::await_endpoint_closes(std::chrono::milliseconds(2000));
  co_return ok;
}

void BM_InProcessQuery(benchmark::State& state) {
  auto& f = fixture();
  const auto& q = f.list[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(q.name);
  const statement_pipeline::DirectiveList directives;
  const runtime::CancellationToken cancel;
  for (auto _ : state) {
    auto run = f.rt.block_on(statement_pipeline::execute_query(f.context, q.text, directives, cancel)).value();
    if (!run) {
      state.SkipWithError("the query failed");
      break;
    }
    benchmark::DoNotOptimize(run);
  }
  state.counters["rows"] = static_cast<double>(f.rows[static_cast<std::size_t>(state.range(0))]);
}
BENCHMARK(BM_InProcessQuery)->DenseRange(0, kQueries - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClientCall(benchmark::State& state) {
  auto& f = fixture();
  const auto& q = f.list[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(q.name);
  for (auto _ : state) {
    if (!f.rt.block_on(client_call(*f.addr, q.text, f.null)).value_or(false)) {
      state.SkipWithError("query failed");
      break;
    }
  }
  state.counters["rows"] = static_cast<double>(f.rows[static_cast<std::size_t>(state.range(0))]);
}
BENCHMARK(BM_ClientCall)->DenseRange(0, kQueries - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
