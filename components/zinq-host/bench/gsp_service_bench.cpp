// The graph-store and transaction services beside what they are built on, in one run.
//
// - BM_GspPutOverQuic / BM_GspPutInProcess: PUT of the LUBM N-Triples document (1 and 10
//   universities) into one graph, through the service over QUIC on 127.0.0.1 (the document in
//   64 KiB pieces after the request frame) and through the same executor called in-process
//   with the document already in its channel; quads per second, each PUT into a fresh workspace.
//   Goal: QUIC at least 0.8x. BM_GspPutReplaceInProcess: the in-process PUT into the graph the
//   PUT before filled (removals and additions), shown beside them.
// - BM_GspGetOverQuic / BM_SerdiCopy: GET of that graph as N-Triples over QUIC, and serdi
//   copying the same document to /dev/null; bytes per second. Goal: GET at least 0.5x.
// - BM_TransactionStatement / BM_RawTransactionStatement: one INSERT DATA inside an open
//   transaction through the transaction executor, beside execute_transaction_statement on one
//   working state. BM_TransactionBeginCommit / BM_RawStatementCommit: Begin, one statement,
//   Commit (merged into main) beside the statement and context_commit on one context.
//
// Custody is in memory (the tests' stand-in).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/host/transaction_executor.hpp>
#include <zinq/network/gsp_handler.hpp>
#include <zinq/network/session_store.hpp>
#include <zinq/protocol/frame.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/statement_pipeline/transaction_statement.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/test_data/byte_writer.hpp>
#include <zinq/test_data/lubm_generator.hpp>

#include "gsp_test_support.hpp"

namespace {

using namespace zinq;
using protocol::GraphStoreOperation;

const std::string& lubm(int universities) {
  static std::map<int, std::string> documents;
  auto& text = documents[universities];
  if (text.empty()) {
    test_data::StringWriter writer(text);
    (void)test_data::write_lubm_ntriples({0, static_cast<std::uint32_t>(universities), 0}, writer);
  }
  return text;
}

std::uint64_t lines_of(const std::string& text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

endpoint::EndpointOptions loopback() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  return o;
}

// One workspace served by the graph-store service on 127.0.0.1, and a client connected to it.
struct Served {
  Served() {
    network::Session session{std::string(host::test::kGspOwnerDid), std::nullopt, sessions.now(), {}};
    h.rt().block_on(network::session_store_insert(sessions, "owner", std::move(session))).value();
    server.register_handler(std::string(network::GSP_ALPN),
                            std::make_shared<network::GspHandler>(sessions, h.executor()));
    endpoint::EndpointAddr addr{server.node_id(), {}};
    for (const auto& b : server.bound_addrs()) addr.addrs.emplace_back(b);
    conn = h.rt().block_on(client.connect(addr, std::string(network::GSP_ALPN))).value().value();
  }
  ~Served() {
    conn.reset();
    (void)h.rt().block_on(client.shutdown());
    (void)h.rt().block_on(server.shutdown());
  }

  protocol::GraphStoreRequest request(GraphStoreOperation op) const {
    auto r = h.request(op, "urn:bench:graph");
    r.session_token = "owner";
    return r;
  }

  // The answer's success and the bytes that followed it.
  std::pair<bool, std::uint64_t> exchange(const protocol::GraphStoreRequest& r, const std::string& document) {
    return h.rt()
        .block_on([&]() -> asio::awaitable<std::pair<bool, std::uint64_t>> {
          auto s = co_await conn->open_bi();
          auto frame = protocol::encode_frame(protocol::MessageType::GraphStoreRequest, r).value();
          (void)co_await s->send.write_all(frame);
          for (std::size_t at = 0; at < document.size(); at += protocol::kGraphStoreBodyChunkBytes) {
            const std::string_view piece = std::string_view(document).substr(at, protocol::kGraphStoreBodyChunkBytes);
            auto written = co_await s->send.write_all(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
            if (!written) break;
          }
          (void)co_await s->send.finish();
          bool ok = false;
          for (;;) {
            auto got = co_await endpoint::read_frame(s->recv);
            if (!got) co_return std::pair<bool, std::uint64_t>{false, 0};
            if (got->type == protocol::MessageType::Heartbeat) continue;
            ok = protocol::decode_graph_store_response(got->payload).value().success;
            break;
          }
          std::uint64_t bytes = 0;
          std::vector<std::uint8_t> buffer(65'536);
          for (;;) {
            auto n = co_await s->recv.read_some(buffer);
            if (!n || *n == 0) break;
            bytes += *n;
          }
          co_return std::pair<bool, std::uint64_t>{ok, bytes};
        }())
        .value();
  }

  host::test::GspHarness h{blockstore::BlockStore(std::make_shared<blockstore::MemoryCustodyClient>())};
  network::SessionStore sessions = network::session_store_new();
  endpoint::Endpoint server = endpoint::Endpoint::bind(h.rt().executor(), loopback()).value();
  endpoint::Endpoint client = endpoint::Endpoint::bind(h.rt().executor(), loopback()).value();
  std::optional<endpoint::Connection> conn;
};

// Each PUT loads into a workspace of its own, as the reference loads into a fresh store; the
// node and its connection are made and taken down outside the timed part.
void BM_GspPutOverQuic(benchmark::State& state) {
  const std::string& doc = lubm(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto served = std::make_unique<Served>();
    state.ResumeTiming();
    auto [ok, bytes] = served->exchange(served->request(GraphStoreOperation::Put), doc);
    if (!ok) state.SkipWithError("PUT failed");
    state.PauseTiming();
    served.reset();
    state.ResumeTiming();
  }
  state.counters["quads/s"] = benchmark::Counter(static_cast<double>(lines_of(doc) * state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GspPutOverQuic)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// One PUT of the document into the executor. Fresh: into a workspace of its own each time (the
// reference's road). Replace: into the graph the PUT before filled, so that it removes the
// graph's quads and stores them again; shown beside the others, not a goal.
void put_in_process(benchmark::State& state, bool fresh) {
  const std::string& doc = lubm(static_cast<int>(state.range(0)));
  std::unique_ptr<host::test::GspHarness> h;
  for (auto _ : state) {
    state.PauseTiming();
    if (fresh || !h) {
      h.reset();
      h = std::make_unique<host::test::GspHarness>(
          blockstore::BlockStore(std::make_shared<blockstore::MemoryCustodyClient>()));
    }
    auto payload = host::test::payload_of(doc);
    state.ResumeTiming();
    auto r = h->request(GraphStoreOperation::Put, "urn:bench:graph");
    auto caller = host::test::GspHarness::caller(host::test::kGspOwnerDid);
    auto putting = h->executor()->put(std::move(r), std::move(payload), caller);
    auto out = h->rt().block_on(std::move(putting)).value();
    if (!out.success) state.SkipWithError("PUT failed");
  }
  state.counters["quads/s"] = benchmark::Counter(static_cast<double>(lines_of(doc) * state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
void BM_GspPutInProcess(benchmark::State& state) { put_in_process(state, true); }
BENCHMARK(BM_GspPutInProcess)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
void BM_GspPutReplaceInProcess(benchmark::State& state) { put_in_process(state, false); }
BENCHMARK(BM_GspPutReplaceInProcess)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_GspGetOverQuic(benchmark::State& state) {
  const std::string& doc = lubm(1);
  Served served;
  (void)served.exchange(served.request(GraphStoreOperation::Put), doc);
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto [ok, bytes] = served.exchange(served.request(GraphStoreOperation::Get), "");
    if (!ok) state.SkipWithError("GET failed");
    total += bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_GspGetOverQuic)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SerdiCopy(benchmark::State& state) {
  const std::string& doc = lubm(1);
  const auto path = std::filesystem::temp_directory_path() / ("zinq-gsp-bench-" + std::to_string(::getpid()) + ".nt");
  std::ofstream(path, std::ios::binary) << doc;
  const std::string command = "serdi -i ntriples -o ntriples " + path.string() + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("serdi failed");
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(doc.size() * state.iterations()));
}
BENCHMARK(BM_SerdiCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

struct Transactions {
  host::test::GspHarness h{blockstore::BlockStore(std::make_shared<blockstore::MemoryCustodyClient>())};
  std::shared_ptr<host::HostTransactionExecutor> executor = std::make_shared<host::HostTransactionExecutor>(h.state());
  core::WorkspaceId ws = core::parse_workspace_id(h.id()).value();

  protocol::TransactionResponse run(protocol::TransactionOperation op) {
    protocol::TransactionRequest r{1, std::move(op), std::nullopt};
    return h.rt()
        .block_on(executor->execute_transaction_request(std::move(r), std::string(host::test::kGspOwnerDid)))
        .value();
  }
  std::string begin() {
    auto r = run({protocol::TransactionOperation::Begin{ws, std::nullopt}});
    using Ok = protocol::ResultOf<protocol::TransactionPayload>::Ok;
    return std::get<protocol::TransactionPayload::Started>(std::get<Ok>(r.result.value).value.value).transaction_id;
  }
};

std::string insert_of(std::int64_t n) {
  return "INSERT DATA { <urn:s" + std::to_string(n) + "> <urn:p> \"v" + std::to_string(n) + "\" }";
}

void BM_TransactionStatement(benchmark::State& state) {
  Transactions t;
  const std::string id = t.begin();
  std::int64_t n = 0;
  for (auto _ : state) {
    (void)t.run({protocol::TransactionOperation::Statement{t.ws, id, protocol::StatementLanguage::Sparql, insert_of(n++)}});
  }
  state.counters["statements/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TransactionStatement)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawTransactionStatement(benchmark::State& state) {
  runtime::Runtime rt(4);
  const blockstore::BlockStore store(std::make_shared<blockstore::MemoryCustodyClient>());
  storage::StorageContext context = storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{});
  const runtime::CancellationToken cancellation;
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string text = insert_of(n++);
    (void)rt.block_on(statement_pipeline::execute_transaction_statement(
        text, statement_pipeline::StatementLanguage::Sparql, context, cancellation));
  }
  state.counters["statements/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawTransactionStatement)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Besides the whole round, the mean of each of its three requests (begin_us, statement_us,
// commit_us), to show where a round's time goes.
void BM_TransactionBeginCommit(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Transactions t;
  std::int64_t n = 0;
  Clock::duration begin{}, statement{}, commit{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string id = t.begin();
    const auto t1 = Clock::now();
    (void)t.run({protocol::TransactionOperation::Statement{t.ws, id, protocol::StatementLanguage::Sparql,
                                                           insert_of(n++)}});
    const auto t2 = Clock::now();
    (void)t.run({protocol::TransactionOperation::Commit{t.ws, id}});
    const auto t3 = Clock::now();
    begin += t1 - t0;
    statement += t2 - t1;
    commit += t3 - t2;
  }
  const auto mean_us = [rounds = std::max<std::int64_t>(n, 1)](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(rounds);
  };
  state.counters["begin_us"] = mean_us(begin);
  state.counters["statement_us"] = mean_us(statement);
  state.counters["commit_us"] = mean_us(commit);
}
BENCHMARK(BM_TransactionBeginCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawStatementCommit(benchmark::State& state) {
  runtime::Runtime rt(4);
  const blockstore::BlockStore store(std::make_shared<blockstore::MemoryCustodyClient>());
  storage::StorageContext context = storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{});
  const runtime::CancellationToken cancellation;
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string text = insert_of(n++);
    (void)rt.block_on(statement_pipeline::execute_transaction_statement(
        text, statement_pipeline::StatementLanguage::Sparql, context, cancellation));
    (void)rt.block_on(storage::context_commit(context, "bench commit"));
  }
}
BENCHMARK(BM_RawStatementCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
