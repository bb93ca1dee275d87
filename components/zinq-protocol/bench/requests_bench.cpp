// Decode and encode throughput of the node's request records: a statement request with a
// 1 MiB query, a graph-store request with 8 MiB of triples, a full workspace-query item and
// a transaction request. With ZINQ_RECORDS_BENCH_DUMP set to a folder, each decode benchmark
// also writes its payload there for bench/requests_compare.sh.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zinq/protocol/records/graph_store.hpp"
#include "zinq/protocol/records/query_stream.hpp"
#include "zinq/protocol/records/statement.hpp"
#include "zinq/protocol/records/transaction.hpp"

namespace {

using namespace zinq::protocol;

// Used in two ways: as plain text where a request holds a string, and through parse_workspace_id
// where the record holds a typed id. It therefore has to remain a valid workspace id.
constexpr const char* kWs = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";
constexpr const char* kDid = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";

// Called ahead of the timed loop, so file output does not enter the measurement. The temporary
// stream closes the file at the end of the statement.
void dump_payload(const char* name, const std::vector<std::uint8_t>& bytes) {
  const char* folder = std::getenv("ZINQ_RECORDS_BENCH_DUMP");
  if (!folder) return;
  std::ofstream(std::filesystem::path(folder) / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Text of `bytes` length made of N-Triples-like lines.
std::string document(std::size_t bytes) {
  std::string line = "<http://example.org/s> <http://example.org/p> \"a literal value\" .\n";
  std::string out;
  // The loop below overshoots by less than one line, so this much room means the text never has to
  // be reallocated while it grows.
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  // Cuts to the exact length, which may split the last line. A line has 66 bytes, so 8 MiB holds
  // 127,100 whole lines and the first 8 bytes of another.
  out.resize(bytes);
  return out;
}

StatementRequest statement_request() {
  StatementRequest r;
  // The opening text has 17 bytes and the closing one 2, so the sum comes to one byte less than
  // kMaxInlineStatementBytes.
  r.query = "SELECT * WHERE { " + document(kMaxInlineStatementBytes - 20) + " }";
  // Brings the query to exactly the limit by appending one zero byte. If the surrounding text is
  // changed, this still holds the length at the limit, but a longer text would lose its end.
  r.query.resize(kMaxInlineStatementBytes);
  r.branch = zinq::core::parse_branch_ref("main").value();
  r.reasoning = {ReasoningProfile::Rdfs};
  r.session_token = std::string(64, 'a');
  r.workspace_id = kWs;
  return r;
}

GraphStoreRequest graph_store_request() {
  GraphStoreRequest r;
  r.operation = GraphStoreOperation::Put;
  r.graph_iri = "urn:ex:graph";
  r.content_type = "application/n-triples";
  // 8u << 20 is 8,388,608 bytes. Nearly the whole payload is this one string, so the benchmark
  // mainly measures how fast long text is handled.
  r.triples = document(8u << 20);
  r.workspace_id = kWs;
  r.target_branch = zinq::core::parse_branch_ref("main").value();
  return r;
}

WorkspaceQueryStreamItem query_item() {
  WorkspaceQueryStreamItem item;
  item.request_id.fill(0x5a);
  // A reference, so the assignments below fill the profile inside item; a copy would leave the
  // returned item with default values.
  auto& p = item.profile;
  p.workspace_id = zinq::core::parse_workspace_id(kWs).value();
  p.name = zinq::core::workspace_name_from_text("research-laboratory").value();
  p.kind = WorkspaceKind::Workspace;
  p.visibility = Visibility::Public;
  p.owner_dids = {kDid, kDid};
  p.caller_role = MemberRole::Writer;
  p.member_count = 42;
  p.join_policy = JoinPolicy::AutoJoinRead;
  p.retention_policy = RetentionPolicy{RetentionPolicy::OnDemand{3600}};
  p.source = AddrSource::Forwarded;
  // This time has a fraction of 120 ms while last_verified is a whole second, so both forms pass
  // through the codec.
  p.last_seen = Instant{} + std::chrono::seconds(1'765'000'000) + std::chrono::milliseconds(120);
  p.last_verified = Instant{} + std::chrono::seconds(1'765'000'100);
  // 2 to the power of 33, or 8,589,934,592, does not fit 32 bits, so the count needs a 64-bit
  // integer. The ull suffix is required, as shifting an int that far is undefined.
  p.page_count = 1ull << 33;
  p.branch_count = 5;
  p.mount_count = 2;
  p.is_active = true;
  p.is_loaded = true;
  p.parent_id = zinq::core::parse_workspace_id("urn:zinq:wallet:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a49").value();
  return item;
}

// The aggregate is filled by position, so the order of these values has to follow the field order
// of TransactionRequest and of its Statement operation.
TransactionRequest transaction_request() {
  return {1,
          {TransactionOperation::Statement{zinq::core::parse_workspace_id(kWs).value(), "tx-0001",
                                           StatementLanguage::Sparql,
                                           "INSERT DATA { <urn:ex:s> <urn:ex:p> \"o\" }"}},
          std::string(64, 'b')};
}

// The decode function is passed in because these records have their own named functions. Its
// result must convert to bool and offer error().to_string(), as the failure branch uses both.
template <class T, class Decode>
void decode_bench(benchmark::State& state, const char* dump, const std::vector<std::uint8_t>& bytes,
                  Decode decode_fn) {
  dump_payload(dump, bytes);
  for (auto _ : state) {
    auto decoded = decode_fn(bytes);
    if (!decoded) state.SkipWithError(decoded.error().to_string().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["payload_bytes"] = static_cast<double>(bytes.size());
}

template <class T, class Encode>
void encode_bench(benchmark::State& state, const T& value, Encode encode_fn) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = encode_fn(value);
    // Recorded in the loop and read after it, which avoids an extra encode beforehand. The value
    // is constant, so the last size stands for all iterations.
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["payload_bytes"] = static_cast<double>(size);
}

void BM_DecodeStatementRequest1MiB(benchmark::State& state) {
  // The payload comes from the matching encoder, so the decode benchmark reads exactly what the
  // encode benchmark below produces.
  static const auto bytes = encode_statement_request(statement_request());
  decode_bench<StatementRequest>(state, "statement.cbor", bytes, decode_statement_request);
}
void BM_EncodeStatementRequest1MiB(benchmark::State& state) {
  // Only the value is kept here, since encoding it is the work to be timed. Being static, it is
  // built once however often the library calls the function.
  static const auto value = statement_request();
  encode_bench(state, value, encode_statement_request);
}
void BM_DecodeGraphStoreRequest8MiB(benchmark::State& state) {
  static const auto bytes = encode_graph_store_request(graph_store_request());
  decode_bench<GraphStoreRequest>(state, "graph_store.cbor", bytes, decode_graph_store_request);
}
void BM_EncodeGraphStoreRequest8MiB(benchmark::State& state) {
  static const auto value = graph_store_request();
  encode_bench(state, value, encode_graph_store_request);
}
void BM_DecodeWorkspaceQueryItem(benchmark::State& state) {
  // Unlike the two large requests, this item has many short fields, so its time reflects the cost
  // per field more than the copying of bytes.
  static const auto bytes = encode_workspace_query_stream_item(query_item());
  decode_bench<WorkspaceQueryStreamItem>(state, "query_item.cbor", bytes,
                                         decode_workspace_query_stream_item);
}
void BM_EncodeWorkspaceQueryItem(benchmark::State& state) {
  static const auto value = query_item();
  encode_bench(state, value, encode_workspace_query_stream_item);
}
void BM_DecodeTransactionRequest(benchmark::State& state) {
  static const auto bytes = encode_transaction_request(transaction_request());
  decode_bench<TransactionRequest>(state, "transaction.cbor", bytes, decode_transaction_request);
}
void BM_EncodeTransactionRequest(benchmark::State& state) {
  static const auto value = transaction_request();
  encode_bench(state, value, encode_transaction_request);
}

// The two large requests are shown in microseconds. The small records further down keep the
// library's default of nanoseconds, where their short times remain readable.
BENCHMARK(BM_DecodeStatementRequest1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeStatementRequest1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeGraphStoreRequest8MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeGraphStoreRequest8MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeWorkspaceQueryItem);
BENCHMARK(BM_EncodeWorkspaceQueryItem);
BENCHMARK(BM_DecodeTransactionRequest);
BENCHMARK(BM_EncodeTransactionRequest);

}  // namespace
