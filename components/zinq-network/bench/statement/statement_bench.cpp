// The SPARQL service over QUIC loopback in one process, on one generated LUBM university and
// the rdf:type statements its class hierarchy entails: an ASK and the fourteen LUBM queries
// (without their reasoning directive) as whole round trips through "zinq/sparql/1" (request
// frame, every answer frame read), beside `execute_query` on the very same storage context
// (alone, then followed by the rows as a result table, then by the rows in the wire form),
// beside all the server computes for a request on one thread, and beside the answer's frames
// recorded beforehand sent through a handler that only writes them (the stream's share);
// and INSERT DATA in 10,000-triple batches, each text streamed after its request, through the
// service and beside `execute_sparql_update` (text parsed, then applied) into a fresh context.
// `statement_compare.sh` sets the figures beside Virtuoso's HTTP endpoint on the same data.
//
// Data: the N-Triples file named by ZINQ_STATEMENT_BENCH_DATA, else generated here (seed 0,
// one university) with the closure of the LUBM comparison's awk script added.
// Also: `--write-data PATH` writes that file, `--write-queries DIR` writes DIR/ASK.rq and
// DIR/Q1.rq .. DIR/Q14.rq (the texts the benchmarks send), and both exit.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zinq/blockstore/memory_custody_client.hpp"
#include "zinq/core/error/network_error.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/hamt/hamt.hpp"
#include "zinq/network/statement_handler.hpp"
#include "zinq/network/statement_results.hpp"
#include "zinq/network/statement_services.hpp"
#include "zinq/parse_sparql/parse_sparql.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/protocol/records/statement.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/statement_pipeline/pipeline.hpp"
#include "zinq/statement_pipeline/transaction_statement.hpp"
#include "zinq/statement_pipeline/update.hpp"
#include "zinq/storage/storage_context.hpp"
#include "zinq/test_data/byte_writer.hpp"
#include "zinq/test_data/lubm_generator.hpp"

namespace zinq::network {
namespace statement_bench {
namespace {

constexpr std::size_t kBatchTriples = 10'000;

constexpr const char* kPrefixes =
    "PREFIX rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#>\n"
    "PREFIX ub: <http://swat.cse.lehigh.edu/onto/univ-bench.owl#>\n";

struct NamedQuery {
  const char* name;
  const char* text;  // after the prefixes
};

// The benchmark's queries, university 0's IRIs filled in, and one ASK first.
const NamedQuery kQueries[] = {
    {"ASK", "ASK { <http://www.University0.edu/Department0/GraduateStudent1> ub:takesCourse ?c }"},
    {"Q1", "SELECT * WHERE { ?X rdf:type ub:GraduateStudent . "
           "?X ub:takesCourse <http://www.University0.edu/Department0/GraduateCourse0> }"},
    {"Q2", "SELECT * WHERE { ?X rdf:type ub:GraduateStudent . ?Y rdf:type ub:University . "
           "?Z rdf:type ub:Department . ?X ub:memberOf ?Z . ?Z ub:subOrganizationOf ?Y . "
           "?X ub:undergraduateDegreeFrom ?Y }"},
    {"Q3", "SELECT * WHERE { ?X rdf:type ub:Publication . "
           "?X ub:publicationAuthor <http://www.University0.edu/Department0/AssistantProfessor0> }"},
    {"Q4", "SELECT * WHERE { ?X rdf:type ub:Professor . ?X ub:worksFor <http://www.University0.edu/Department0> . "
           "?X ub:name ?Y1 . ?X ub:emailAddress ?Y2 . ?X ub:telephone ?Y3 }"},
    {"Q5", "SELECT * WHERE { ?X rdf:type ub:Person . ?X ub:memberOf <http://www.University0.edu/Department0> }"},
    {"Q6", "SELECT * WHERE { ?X rdf:type ub:Student }"},
    {"Q7", "SELECT * WHERE { ?X rdf:type ub:Student . ?Y rdf:type ub:Course . ?X ub:takesCourse ?Y . "
           "<http://www.University0.edu/Department0/AssociateProfessor0> ub:teacherOf ?Y }"},
    {"Q8", "SELECT * WHERE { ?X rdf:type ub:Student . ?Y rdf:type ub:Department . ?X ub:memberOf ?Y . "
           "?Y ub:subOrganizationOf <http://www.University0.edu> . ?X ub:emailAddress ?Z }"},
    {"Q9", "SELECT * WHERE { ?X rdf:type ub:Student . ?Y rdf:type ub:Faculty . ?Z rdf:type ub:Course . "
           "?X ub:advisor ?Y . ?Y ub:teacherOf ?Z . ?X ub:takesCourse ?Z }"},
    {"Q10", "SELECT * WHERE { ?X rdf:type ub:Student . "
            "?X ub:takesCourse <http://www.University0.edu/Department0/GraduateCourse0> }"},
    {"Q11", "SELECT * WHERE { ?X rdf:type ub:ResearchGroup . ?X ub:subOrganizationOf <http://www.University0.edu> }"},
    {"Q12", "SELECT * WHERE { ?X rdf:type ub:Chair . ?Y rdf:type ub:Department . ?X ub:worksFor ?Y . "
            "?Y ub:subOrganizationOf <http://www.University0.edu> }"},
    {"Q13", "SELECT * WHERE { ?X rdf:type ub:Person . <http://www.University0.edu> ub:hasAlumnus ?X }"},
    {"Q14", "SELECT * WHERE { ?X rdf:type ub:UndergraduateStudent }"},
};

std::string query_text(const NamedQuery& q) { return std::string(kPrefixes) + q.text; }

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "statement bench: " << what << "\n";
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

std::string generated_data() {
  std::string generated;
  test_data::StringWriter writer(generated);
  if (!test_data::write_lubm_ntriples({0, 1, 0}, writer)) fail("the generator failed");
  char path[] = "/tmp/zinq-statement-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) fail("no temporary file");
  ::close(fd);
  std::ofstream(path, std::ios::binary) << generated;
  generated += read_command(std::string("awk -f '" ZINQ_LUBM_BENCH_DIR "/rdfs_closure.awk' '") + path + "' '" + path + "'");
  std::remove(path);
  return generated;
}

std::string load_data() {
  if (const char* file = std::getenv("ZINQ_STATEMENT_BENCH_DATA"); file != nullptr && *file != '\0') {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail(std::string("cannot read ") + file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return generated_data();
}

// INSERT DATA texts of kBatchTriples lines each.
std::vector<std::string> insert_batches(const std::string& data) {
  std::vector<std::string> out;
  std::string batch = "INSERT DATA {\n";
  std::size_t lines = 0;
  std::istringstream in(data);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    batch += line;
    batch += '\n';
    if (++lines == kBatchTriples) {
      out.push_back(batch + "}");
      batch = "INSERT DATA {\n";
      lines = 0;
    }
  }
  if (lines > 0) out.push_back(batch + "}");
  return out;
}

std::shared_ptr<storage::StorageContext> empty_storage() {
  auto client = std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store(client);
  return std::make_shared<storage::StorageContext>(
      storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{}));
}

// The node side, as the service tests build it: workspaces held in memory, reads through the
// context's read lock, updates applied by the update code under its write lock. The host's
// own executor also opens a write branch per update and merges it; that work is not measured
// here.
class MemoryNode final : public ContextResolver, public StatementExecutor {
 public:
  QueryContext add(const std::string& id) {
    auto locked = std::make_shared<LockedStorageContext>();
    locked->context = empty_storage();
    std::lock_guard lock(mu_);
    workspaces_[id] = locked;
    return locked;
  }
  QueryContext find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = workspaces_.find(id);
    return it == workspaces_.end() ? nullptr : it->second;
  }
  asio::awaitable<std::expected<ResolvedContext, ResolveError>> resolve(std::optional<std::string> workspace_id,
                                                                        StatementCaller, StatementAccess) override {
    auto context = find(workspace_id.value_or(""));
    if (!context) {
      co_return std::unexpected(ResolveError{std::string(WORKSPACE_ERROR), "workspace not found"});
    }
    co_return ResolvedContext{context, false};
  }
  asio::awaitable<std::expected<void, core::SystemError>> execute_update(
      std::optional<std::string> workspace_id, std::optional<std::string>,
      const parse_sparql::model::SparqlStatement& statement, std::string, StatementCaller) override {
    auto context = find(workspace_id.value_or(""));
    if (!context) co_return std::unexpected(core::SystemError(core::NetworkError::Protocol{"no workspace"}));
    runtime::RwLockGuard guard = co_await context->lock.write();
    const runtime::CancellationToken token;
    const statement_pipeline::UpdateOptions options;  // named: the coroutine keeps a reference
    auto applying = statement_pipeline::execute_sparql_update(statement, *context->context, token, options);
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(core::SystemError(applied.error()));
    co_return std::expected<void, core::SystemError>();
  }
  asio::awaitable<std::expected<void, core::SystemError>> execute_branch_statement(
      std::optional<std::string>, const parse_sparql::model::SparqlStatement&, StatementCaller) override {
    co_return std::unexpected(core::SystemError(core::NetworkError::Protocol{"no branches here"}));
  }

 private:
  std::mutex mu_;
  std::map<std::string, QueryContext> workspaces_;  // guarded by mu_
};

// A stand-in for the statement service that answers a request with the frames recorded for
// its query text, computed before: a round trip through it is the transport and the client's
// reading alone, without the handler's tasks, heartbeat and query.
class RecordedFrames {
 public:
  using Frames = std::vector<std::vector<std::uint8_t>>;
  void put(const std::string& query, Frames frames) {
    std::lock_guard lock(mu_);
    frames_[query] = std::make_shared<const Frames>(std::move(frames));
  }
  std::shared_ptr<const Frames> get(const std::string& query) {
    std::lock_guard lock(mu_);
    auto it = frames_.find(query);
    return it == frames_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Frames>> frames_;  // guarded by mu_
};

asio::awaitable<void> answer_recorded(std::shared_ptr<RecordedFrames> recorded,
                                      endpoint::BiStream stream) {
  auto request = co_await endpoint::read_frame(stream.recv);
  if (!request) co_return;
  auto record = protocol::decode<protocol::StatementRequest>(request->payload);
  if (!record) co_return;
  auto frames = recorded->get(record->query);
  if (frames) {
    for (const auto& frame : *frames) {
      auto written = co_await endpoint::write_frame_bytes(stream.send, frame);
      if (!written) co_return;
    }
  }
  (void)co_await stream.send.finish();
}

class RecordedFramesHandler final : public endpoint::ProtocolHandler {
 public:
  explicit RecordedFramesHandler(std::shared_ptr<RecordedFrames> recorded)
      : recorded_(std::move(recorded)) {}
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    return serve(std::move(connection), recorded_);
  }

 private:
  static asio::awaitable<void> serve(endpoint::Connection connection,
                                     std::shared_ptr<RecordedFrames> recorded) {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      auto answering = answer_recorded(recorded, std::move(*stream));
      co_await std::move(answering);
    }
  }
  std::shared_ptr<RecordedFrames> recorded_;
};

constexpr const char* kRecordedAlpn = "zinq/bench-recorded-frames/1";

endpoint::EndpointOptions loopback_options() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(1);
  return o;
}

constexpr const char* kLoaded = "urn:zinq:workspace:0190e8a0-0000-7000-8000-000000000001";

std::string fresh_workspace_id() {
  static int next = 2;
  char id[80];
  std::snprintf(id, sizeof id, "urn:zinq:workspace:0190e8a0-0000-7000-8000-%012d", next++);
  return id;
}

// What one answer held: its rows (an ASK's one), or the error's text.
struct Answer {
  std::size_t rows = 0;
  std::optional<std::string> error;
};

asio::awaitable<Answer> round_trip(endpoint::Connection& conn, std::vector<std::uint8_t> bytes) {
  Answer answer;
  auto s = co_await conn.open_bi();
  if (!s) {
    answer.error = "open_bi failed";
    co_return answer;
  }
  if (!co_await s->send.write_all(bytes)) answer.error = "write failed";
  (void)co_await s->send.finish();
  for (;;) {
    auto frame = co_await endpoint::read_frame(s->recv);
    if (!frame) break;
    if (frame->type == protocol::MessageType::StatementResultBatch) {
      auto batch = protocol::decode<protocol::StatementResultBatch>(frame->payload);
      if (batch) answer.rows += batch->rows.size();
    } else if (frame->type == protocol::MessageType::StatementError) {
      auto error = protocol::decode<protocol::StatementError>(frame->payload);
      answer.error = error ? error->message : std::string("undecodable error");
    }
  }
  co_return answer;
}

std::vector<std::uint8_t> request_bytes(const std::string& workspace, const std::string& query,
                                        const std::string& streamed_text = {}) {
  protocol::StatementRequest r;
  r.language = protocol::StatementLanguage::Sparql;
  r.query = query;
  r.workspace_id = workspace;
  auto bytes = protocol::encode_frame(protocol::MessageType::StatementRequest, r).value();
  bytes.insert(bytes.end(), streamed_text.begin(), streamed_text.end());
  return bytes;
}

// One runtime, both endpoints, one connection and the loaded workspace, kept for the run.
struct Fixture {
  runtime::Runtime rt{4};
  endpoint::Endpoint server = endpoint::Endpoint::bind(rt.executor(), loopback_options()).value();
  endpoint::Endpoint client = endpoint::Endpoint::bind(rt.executor(), loopback_options()).value();
  std::shared_ptr<MemoryNode> node = std::make_shared<MemoryNode>();
  std::optional<endpoint::Connection> conn;
  std::shared_ptr<RecordedFrames> recorded = std::make_shared<RecordedFrames>();
  std::optional<endpoint::Connection> recorded_conn;
  std::vector<std::string> batches;
  std::size_t triples = 0;
  QueryContext loaded;

  Fixture() {
    server.register_handler(std::string(SPARQL_ALPN),
                            std::make_shared<SparqlHandler>(SparqlServices{node, node, nullptr, std::nullopt},
                                                            sparql_statement_body()));
    endpoint::EndpointAddr addr{server.node_id(), {}};
    for (const auto& b : server.bound_addrs()) addr.addrs.emplace_back(b);
    conn = rt.block_on(client.connect(addr, std::string(SPARQL_ALPN))).value().value();
    server.register_handler(kRecordedAlpn, std::make_shared<RecordedFramesHandler>(recorded));
    recorded_conn = rt.block_on(client.connect(addr, std::string(kRecordedAlpn))).value().value();
    const std::string data = load_data();
    batches = insert_batches(data);
    for (const char c : data) triples += c == '\n' ? 1 : 0;
    loaded = node->add(kLoaded);
    if (Answer a = insert_all(kLoaded); a.error) fail("loading: " + *a.error);
  }
  ~Fixture() {
    conn.reset();
    recorded_conn.reset();
    (void)rt.block_on(client.shutdown());
    (void)rt.block_on(server.shutdown());
  }
  Answer insert_all(const std::string& workspace) {
    for (const auto& text : batches) {
      Answer a = rt.block_on(round_trip(*conn, request_bytes(workspace, "", text))).value();
      if (a.error) return a;
    }
    return {};
  }
};

Fixture* fixture = nullptr;
Fixture& shared() {
  if (fixture == nullptr) fixture = new Fixture();
  return *fixture;
}

void BM_ServiceQuery(benchmark::State& state) {
  Fixture& f = shared();
  const NamedQuery& q = kQueries[state.range(0)];
  state.SetLabel(q.name);
  const auto bytes = request_bytes(kLoaded, query_text(q));
  std::size_t rows = 0;
  for (auto _ : state) {
    Answer a = f.rt.block_on(round_trip(*f.conn, bytes)).value();
    if (a.error) {
      state.SkipWithError(a.error->c_str());
      break;
    }
    rows = a.rows;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

std::size_t outcome_rows(const statement_pipeline::QueryOutcome& outcome) {
  if (const auto* s = std::get_if<statement_pipeline::SolutionsResult>(&outcome.result)) return s->rows.size();
  return std::holds_alternative<statement_pipeline::BooleanResult>(outcome.result) ? 1 : 0;
}

void BM_InProcessQuery(benchmark::State& state) {
  Fixture& f = shared();
  const NamedQuery& q = kQueries[state.range(0)];
  state.SetLabel(q.name);
  const std::string text = query_text(q);
  const statement_pipeline::DirectiveList directives;
  const runtime::CancellationToken cancel;
  const storage::StorageContext& context = *f.loaded->context;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto run = f.rt.block_on(statement_pipeline::execute_query(context, text, directives, cancel)).value();
    if (!run) {
      state.SkipWithError("the query failed");
      break;
    }
    rows = outcome_rows(*run);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// execute_query and then the rows as text (the table that the service's answer is cut from):
// the part of a round trip that turns stored ids into terms, which execute_query leaves out.
void BM_InProcessQueryAsTable(benchmark::State& state) {
  Fixture& f = shared();
  const NamedQuery& q = kQueries[state.range(0)];
  state.SetLabel(q.name);
  const std::string text = query_text(q);
  const statement_pipeline::DirectiveList directives;
  const runtime::CancellationToken cancel;
  const storage::StorageContext& context = *f.loaded->context;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto run = f.rt.block_on(statement_pipeline::execute_query(context, text, directives, cancel)).value();
    if (!run) {
      state.SkipWithError("the query failed");
      break;
    }
    statement_pipeline::ResultTable table = statement_pipeline::query_result_table(*run);
    rows = table.rows.size();
    benchmark::DoNotOptimize(table);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// execute_query and then the rows in the service's wire form (encode_native_rows and the frame
// plan): the answer's share of a round trip that the server computes before its first frame.
void BM_InProcessQueryEncoded(benchmark::State& state) {
  Fixture& f = shared();
  const NamedQuery& q = kQueries[state.range(0)];
  state.SetLabel(q.name);
  const std::string text = query_text(q);
  const statement_pipeline::DirectiveList directives;
  const runtime::CancellationToken cancel;
  const storage::StorageContext& context = *f.loaded->context;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto run = f.rt.block_on(statement_pipeline::execute_query(context, text, directives, cancel)).value();
    if (!run) {
      state.SkipWithError("the query failed");
      break;
    }
    NativeFrames native = encode_native_rows(*run);
    auto cuts = plan_encoded_batches(native.variables, native.rows, false);
    if (!cuts) {
      state.SkipWithError("a row fits no frame");
      break;
    }
    rows = native.rows.size();
    benchmark::DoNotOptimize(native);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// A query's answer with every frame whole (as a client receives them, to record and replay),
// and its row count.
struct AnswerFrames {
  RecordedFrames::Frames frames;
  std::size_t rows = 0;
};
std::expected<AnswerFrames, std::string> answer_frames(const auto& run) {
  const std::optional<protocol::ResultFormat> native;
  auto prepared = prepare_statement_result(run, native);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const auto& encoded = std::get<NativeFrames>(prepared->frames);
  AnswerFrames answer;
  for (const BatchCut& cut : encoded.cuts) {
    answer.frames.push_back(encode_encoded_batch_frame(encoded.variables, encoded.rows, cut));
  }
  answer.rows = encoded.rows.size();
  return answer;
}

// A query's answer as the service builds it for the write: each frame's parts, joined only
// when its rows are few (COPIED_BATCH_ROWS_BYTES), the rows of the others left where they lie.
// The copied bytes are counted so that nothing of it is optimised away.
std::expected<std::size_t, std::string> build_answer_as_written(const auto& run) {
  const std::optional<protocol::ResultFormat> native;
  auto prepared = prepare_statement_result(run, native);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const auto& encoded = std::get<NativeFrames>(prepared->frames);
  std::size_t bytes = 0;
  for (const BatchCut& cut : encoded.cuts) {
    const BatchFrameParts parts = batch_frame_parts(encoded.variables, encoded.rows, cut);
    if (parts.rows.size() <= COPIED_BATCH_ROWS_BYTES) {
      const std::vector<std::uint8_t> joined = joined_batch_frame(parts);
      benchmark::DoNotOptimize(joined.data());
      bytes += joined.size();
    } else {
      bytes += parts.head.size() + parts.tail.size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  return encoded.rows.size();
}

// What the server computes for a request, on one thread and without the stream: the text
// parsed, the pipeline as the handler runs it (system graphs hidden), the answer prepared and
// its frames built as the write builds them (few rows copied into one piece, many rows not).
// The round trip minus this is the stream's share (the handler's tasks and heartbeat, the
// transport, the client reading the frames).
void BM_InProcessServerSide(benchmark::State& state) {
  Fixture& f = shared();
  const NamedQuery& q = kQueries[state.range(0)];
  state.SetLabel(q.name);
  const std::string text = query_text(q);
  const statement_pipeline::DirectiveList directives;
  const statement_pipeline::QueryOptions options;
  statement_pipeline::QueryDataset dataset;
  dataset.hide_system_graphs = true;
  const runtime::CancellationToken cancel;
  const storage::StorageContext& context = *f.loaded->context;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto statement = parse_sparql::parse_sparql(text);
    if (!statement) {
      state.SkipWithError(statement.error().c_str());
      break;
    }
    auto running = statement_pipeline::run_query_pipeline(*statement, context, directives, options,
                                                          dataset, cancel);
    auto run = f.rt.block_on(std::move(running)).value();
    if (!run) {
      state.SkipWithError("the query failed");
      break;
    }
    auto built = build_answer_as_written(*run);
    if (!built) {
      state.SkipWithError(built.error().c_str());
      break;
    }
    rows = *built;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The frames of the service's answer, recorded beforehand, as a round trip through a handler
// that only writes them: the transport's and the client's share of BM_ServiceQuery.
void BM_RecordedFrames(benchmark::State& state) {
  Fixture& f = shared();
  const NamedQuery& q = kQueries[state.range(0)];
  state.SetLabel(q.name);
  const std::string text = query_text(q);
  const statement_pipeline::DirectiveList directives;
  const runtime::CancellationToken cancel;
  auto querying = statement_pipeline::execute_query(*f.loaded->context, text, directives, cancel);
  auto run = f.rt.block_on(std::move(querying)).value();
  if (!run) {
    state.SkipWithError("the query failed");
    return;
  }
  auto answer = answer_frames(*run);
  if (!answer) {
    state.SkipWithError(answer.error().c_str());
    return;
  }
  std::size_t frame_bytes = 0;
  for (const auto& frame : answer->frames) frame_bytes += frame.size();
  f.recorded->put(text, std::move(answer->frames));
  const auto bytes = request_bytes(kLoaded, text);
  std::size_t rows = 0;
  for (auto _ : state) {
    Answer a = f.rt.block_on(round_trip(*f.recorded_conn, bytes)).value();
    rows = a.rows;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bytes"] = static_cast<double>(frame_bytes);
}

// The client's decoding of those frames alone (what round_trip does with each batch frame).
void BM_DecodeRecordedFrames(benchmark::State& state) {
  Fixture& f = shared();
  const NamedQuery& q = kQueries[state.range(0)];
  state.SetLabel(q.name);
  auto frames = f.recorded->get(query_text(q));
  if (!frames) {
    state.SkipWithError("no recorded frames (BM_RecordedFrames records them)");
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    for (const auto& frame : *frames) {
      const std::span<const std::uint8_t> payload(frame.data() + protocol::FRAME_HEADER_BYTES + 1,
                                                  frame.size() - protocol::FRAME_HEADER_BYTES - 1);
      auto batch = protocol::decode<protocol::StatementResultBatch>(payload);
      if (batch) rows += batch->rows.size();
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_ServiceInsert(benchmark::State& state) {
  Fixture& f = shared();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string workspace = fresh_workspace_id();
    f.node->add(workspace);
    state.ResumeTiming();
    if (Answer a = f.insert_all(workspace); a.error) {
      state.SkipWithError(a.error->c_str());
      break;
    }
  }
  state.counters["batches"] = static_cast<double>(f.batches.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.triples));
}

void BM_InProcessInsert(benchmark::State& state) {
  Fixture& f = shared();
  const runtime::CancellationToken cancel;
  const statement_pipeline::UpdateOptions options;
  for (auto _ : state) {
    state.PauseTiming();
    auto context = empty_storage();
    state.ResumeTiming();
    for (const auto& text : f.batches) {
      auto statement = parse_sparql::parse_sparql(text);
      if (!statement) {
        state.SkipWithError(statement.error().c_str());
        return;
      }
      auto applied =
          f.rt.block_on(statement_pipeline::execute_sparql_update(*statement, *context, cancel, options)).value();
      if (!applied) {
        state.SkipWithError("the update failed");
        return;
      }
    }
  }
  state.counters["batches"] = static_cast<double>(f.batches.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.triples));
}

void each_query(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < std::size(kQueries); ++i) b->Arg(static_cast<std::int64_t>(i));
}

BENCHMARK(BM_ServiceQuery)->Apply(each_query)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessQuery)->Apply(each_query)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessQueryAsTable)->Apply(each_query)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessQueryEncoded)->Apply(each_query)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessServerSide)->Apply(each_query)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordedFrames)->Apply(each_query)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRecordedFrames)->Apply(each_query)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceInsert)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessInsert)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

int write_queries(const std::string& dir) {
  for (const NamedQuery& q : kQueries) {
    std::ofstream out(dir + "/" + q.name + ".rq");
    out << query_text(q) << "\n";
    if (!out) return 1;
  }
  return 0;
}

}  // namespace
}  // namespace statement_bench
}  // namespace zinq::network

int main(int argc, char** argv) {
  namespace sb = zinq::network::statement_bench;
  if (argc == 3 && std::strcmp(argv[1], "--write-queries") == 0) return sb::write_queries(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--write-data") == 0) {
    std::ofstream out(argv[2], std::ios::binary);
    out << sb::generated_data();
    return out ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete sb::fixture;
  return 0;
}
