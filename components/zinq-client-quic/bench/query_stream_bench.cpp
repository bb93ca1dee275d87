// A query answer over QUIC beside the same rows written in-process, over the LUBM-1 data set
// (seed 0) as the answer of `SELECT ?s ?p ?o {?s ?p ?o}`:
//
// - BM_QueryAnswerOverQuic: the `query` body against an in-process node on 127.0.0.1 that
//   replays the answer as result batches of 1,000 rows (encoded once, before timing), tsv
//   lines written to /dev/null: connect, request, batches read, rows converted and printed.
// - BM_TsvInProcess: the same batches, already decoded, written as tsv lines to /dev/null by
//   the query command's writer (one IRI memo for the answer, as the command keeps it),
//   without the network.
//
// Both report rows per second (items_per_second); query_compare.sh sets them beside roqet's
// tsv output for the same query over the same file (written where QUERY_BENCH_NT_OUT names).

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_node.hpp"
#include "zinq/client_quic/client_commands.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/security/secret.hpp"
#include "zinq/test_data/byte_writer.hpp"
#include "zinq/test_data/lubm_generator.hpp"

namespace {

using namespace zinq;
using Rows = std::vector<std::vector<std::optional<std::string>>>;
namespace cb = client_quic::bench;
constexpr std::size_t kBatchRows = 1000;
constexpr std::string_view kQuery = "SELECT ?s ?p ?o {?s ?p ?o}";

// LUBM-1 as rows of term texts: each N-Triples line split into subject, predicate, object.
Rows lubm_rows() {
  std::string text;
  test_data::StringWriter writer(text);
  (void)test_data::write_lubm_ntriples({0, 1, 0}, writer);
  // query_compare.sh hands the same file to roqet.
  if (const char* path = std::getenv("QUERY_BENCH_NT_OUT")) {
    if (std::FILE* f = std::fopen(path, "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  Rows rows;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.size() < 4 || !line.ends_with(" .")) continue;
    line.remove_suffix(2);
    const auto a = line.find(' ');
    const auto b = line.find(' ', a + 1);
    rows.push_back({std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1)),
                    std::string(line.substr(b + 1))});
  }
  return rows;
}

const std::vector<std::string> kVariables = {"s", "p", "o"};

std::vector<protocol::StatementResultBatch> batches_of(const Rows& rows) {
  std::vector<protocol::StatementResultBatch> out;
  for (std::size_t i = 0; i < rows.size(); i += kBatchRows) {
    protocol::StatementResultBatch b;
    b.variables = i == 0 ? kVariables : std::vector<std::string>{};
    b.rows.assign(rows.begin() + static_cast<std::ptrdiff_t>(i),
                  rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), i + kBatchRows)));
    b.has_more = i + kBatchRows < rows.size();
    out.push_back(std::move(b));
  }
  return out;
}

struct Fixture {
  Fixture() : rows(lubm_rows()), batches(batches_of(rows)) {
    auto answers = std::make_shared<cb::TextReplayer::Answers>();
    auto& answer = (*answers)[std::string(kQuery)];
    for (const auto& b : batches) {
      auto frame = protocol::encode_frame(protocol::MessageType::StatementResultBatch, b).value();
      answer.insert(answer.end(), frame.begin(), frame.end());
    }
    auto [node, node_addr] = cb::bind_local_node(rt.executor(), client_quic::kSparqlAlpn,
                                                 std::make_shared<cb::TextReplayer>(answers));
    server.emplace(std::move(node));
    addr = std::move(node_addr);
    null = std::fopen("/dev/null", "wb");
  }
  ~Fixture() {
    std::fclose(null);
    (void)rt.block_on(server->shutdown());
  }
  runtime::Runtime rt{2};
  Rows rows;
  std::vector<protocol::StatementResultBatch> batches;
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

void BM_QueryAnswerOverQuic(benchmark::State& state) {
  auto& f = fixture();
  const client_quic::ClientNodeCommand query =
      client_quic::ClientQuery{std::string(kQuery), std::nullopt, client_quic::OutputFormat::Tsv};
  for (auto _ : state) {
    auto done = f.rt.block_on(cb::run_on_new_client(*f.addr, query, f.null));
    if (!done.value_or(false)) {
      state.SkipWithError("query failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.rows.size()));
  state.counters["rows"] = static_cast<double>(f.rows.size());
}
BENCHMARK(BM_QueryAnswerOverQuic)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TsvInProcess(benchmark::State& state) {
  auto& f = fixture();
  std::string lines;
  for (auto _ : state) {
    // One memo for the answer, as the query command keeps it.
    client_quic::IriMemo memo;
    bool header = true;
    for (const auto& b : f.batches) {
      lines.clear();
      if (header) client_quic::append_result_header(lines, kVariables, client_quic::OutputFormat::Tsv);
      header = false;
      if (!client_quic::append_raw_rows(lines, kVariables, b.rows, client_quic::OutputFormat::Tsv,
                                        &memo)) {
        state.SkipWithError("bad term");
      }
      std::fwrite(lines.data(), 1, lines.size(), f.null);
    }
    std::fflush(f.null);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.rows.size()));
}
BENCHMARK(BM_TsvInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
