// The statement service shell over the real endpoint with a stub body: the accept loop's log
// line, one task per stream with its own id and span running concurrently, one ERROR per
// failed body under each service's name and target, the verified peer and the copied tables
// handed to the body, and the fixed context resolver.

#include "zinq/network/statement_services.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include "net_test_support.hpp"
#include "zinq/core/error/network_error.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::network {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What the stub bodies saw, and the gate that holds 'W' streams until two are inside.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> task_ids;    // guarded by mu
  std::vector<core::NodeId> remotes;    // guarded by mu
  std::vector<LpgTables> tables;        // guarded by mu
  std::atomic<int> waiting{0};
  runtime::Notify gate;
};

// Reads one byte: 'F' fails, 'W' waits until two bodies wait, anything else succeeds. Answers
// with the task id and finishes.
template <class Services>
asio::awaitable<StreamOutcome> stub_body(std::shared_ptr<Recorder> rec, StatementStream<Services> s) {
  std::array<std::uint8_t, 1> first{};
  (void)co_await s.recv.read_exact(first);
  {
    std::lock_guard lock(rec->mu);
    rec->task_ids.push_back(s.task_id.str());
    rec->remotes.push_back(s.remote);
    if constexpr (std::is_same_v<Services, LpgServices>) rec->tables.push_back(s.services.tables);
  }
  ZINQ_INFO("zinq_network_test", "body ran");
  if (first[0] == 'W') {
    if (rec->waiting.fetch_add(1) + 1 == 2) {
      rec->gate.notify_waiters();
    } else {
      co_await rec->gate.notified();
    }
  }
  const std::string id = s.task_id.str();
  const Bytes answer(id.begin(), id.end());
  (void)co_await s.send.write_all(answer);
  (void)co_await s.send.finish();
  if (first[0] == 'F') co_return std::unexpected(core::SystemError(core::NetworkError::Protocol{"bad statement"}));
  co_return StreamOutcome();
}

class StatementServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tables[0]["key"] = "value";
    tables[2]["other"] = "text";
    auto rec = recorder;
    net.server.register_handler(std::string(SPARQL_ALPN),
                                std::make_shared<SparqlHandler>(SparqlServices{},
                                                                [rec](SparqlStream s) { return stub_body(rec, std::move(s)); }));
    net.server.register_handler(std::string(CYPHER_ALPN),
                                std::make_shared<CypherHandler>(LpgServices{nullptr, tables, nullptr, std::nullopt},
                                                                [rec](LpgStream s) { return stub_body(rec, std::move(s)); }));
    net.server.register_handler(std::string(GQL_ALPN),
                                std::make_shared<GqlHandler>(LpgServices{nullptr, tables, nullptr, std::nullopt},
                                                             [rec](LpgStream s) { return stub_body(rec, std::move(s)); }));
  }

  // Sends `first` on a new stream and reads the answer (the task id).
  static asio::awaitable<std::string> statement(endpoint::Connection& conn, char first) {
    auto s = co_await conn.open_bi();
    const std::uint8_t byte[1] = {static_cast<std::uint8_t>(first)};
    (void)co_await s->send.write_all(byte);
    (void)co_await s->send.finish();
    auto answer = co_await s->recv.read_to_end(1024);
    co_return answer ? std::string(answer->begin(), answer->end()) : std::string();
  }

  runtime::Runtime rt{4};
  testing::LoopbackPair net{rt};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  LpgTables tables;
};

bool is_task_urn(const std::string& text) {
  return text.size() == 30 && text.rfind("urn:zinq:task:", 0) == 0 &&
         text.find_first_not_of("0123456789abcdef", 14) == std::string::npos;
}

TEST_F(StatementServicesTest, TwoStreamsGetTwoTasksThatRunConcurrently) {
  telemetry::LogCapture capture;
  auto conn = rt.block_on(net.dial(std::string(SPARQL_ALPN))).value();
  auto ids = rt.block_on([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    using namespace asio::experimental::awaitable_operators;
    // Each body waits until both are inside: run one after the other, they never finish.
    auto [a, b] = co_await (statement(conn, 'W') && statement(conn, 'W'));
    co_return std::pair(a, b);
  }()).value();
  EXPECT_TRUE(is_task_urn(ids.first)) << ids.first;
  EXPECT_TRUE(is_task_urn(ids.second)) << ids.second;
  EXPECT_NE(ids.first, ids.second);
  // Each body's event lies in its own span, named after the service, with its task id.
  auto events = capture.with_message("body ran");
  ASSERT_EQ(events.size(), 2U);
  std::set<std::string> span_ids;
  for (const auto& e : events) {
    ASSERT_FALSE(e.spans.empty());
    EXPECT_EQ(e.spans[0].name, "sparql_request");
    for (const auto& f : e.spans[0].fields) {
      if (f.name == "task.id") span_ids.insert(telemetry::value_text(f.value));
    }
  }
  EXPECT_EQ(span_ids, (std::set<std::string>{ids.first, ids.second}));
  auto accepted = capture.with_message("accepted connection");
  ASSERT_EQ(accepted.size(), 1U);
  EXPECT_EQ(accepted[0].target, "zinq_network::handler::sparql");
  EXPECT_EQ(accepted[0].level, telemetry::LogLevel::Info);
  EXPECT_EQ(accepted[0].text("remote"), core::node_id_to_hex(net.client.node_id()));
  EXPECT_EQ(accepted[0].text("protocol"), "zinq/sparql/1");
  // The body learns the caller from the verified connection.
  std::lock_guard lock(recorder->mu);
  for (const auto& remote : recorder->remotes) EXPECT_EQ(remote, net.client.node_id());
}

TEST_F(StatementServicesTest, AFailedBodyIsLoggedOnceUnderItsService) {
  struct Row {
    std::string_view alpn;
    std::string target;
    std::string message;
  };
  const Row rows[] = {
      {SPARQL_ALPN, "zinq_network::handler::sparql", "SPARQL stream error"},
      {CYPHER_ALPN, "zinq_network::handler::cypher", "Cypher stream error"},
      {GQL_ALPN, "zinq_network::handler::gql", "GQL stream error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    telemetry::LogCapture capture;
    auto conn = rt.block_on(net.dial(std::string(row.alpn))).value();
    (void)rt.block_on(statement(conn, 'F')).value();
    (void)rt.block_on(statement(conn, 'S')).value();
    while (capture.with_message(row.message).empty()) std::this_thread::yield();
    // The successful stream after it, on the same connection, logs nothing.
    std::vector<telemetry::CapturedEvent> errors;
    for (const auto& e : capture.events()) {
      if (e.level == telemetry::LogLevel::Error) errors.push_back(e);
    }
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].message, row.message);
    EXPECT_EQ(errors[0].target, row.target);
    EXPECT_EQ(errors[0].text("error"), "protocol error: bad statement");
    conn.close(0, "done");
  }
  // The property-graph bodies got their own copies of the tables.
  std::lock_guard lock(recorder->mu);
  ASSERT_EQ(recorder->tables.size(), 4U);
  for (const auto& t : recorder->tables) EXPECT_EQ(t, tables);
}

TEST_F(StatementServicesTest, AConnectionWithoutStreamsLogsOnlyItsAcceptance) {
  telemetry::LogCapture capture;
  auto conn = rt.block_on(net.dial(std::string(GQL_ALPN))).value();
  while (capture.with_message("accepted connection").empty()) std::this_thread::yield();
  conn.close(0, "nothing to ask");
  // A second connection's statement runs after the first connection is gone.
  auto second = rt.block_on(net.dial(std::string(GQL_ALPN))).value();
  EXPECT_TRUE(is_task_urn(rt.block_on(statement(second, 'S')).value()));
  std::size_t handler_events = 0;
  for (const auto& e : capture.events()) {
    if (e.target.rfind("zinq_network::", 0) == 0) ++handler_events;
  }
  EXPECT_EQ(handler_events, 2U);  // two "accepted connection", nothing else
  EXPECT_EQ(capture.with_message("accepted connection").size(), 2U);
}

TEST(FixedContextResolver, OneContextForEveryWorkspace) {
  runtime::Runtime rt{1};
  telemetry::LogCapture capture;
  auto context = std::make_shared<LockedStorageContext>();
  FixedContextResolver resolver(context);
  auto named = rt.block_on(resolver.resolve("urn:zinq:workspace:x", {"did:key:z6Mk"},
                                            StatementAccess::Write)).value();
  ASSERT_TRUE(named);
  EXPECT_EQ(named->reader, context);
  EXPECT_FALSE(named->metadata_allowed);
  auto events = capture.with_message("FixedContextResolver ignoring workspace_id \u2014 returning default context");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, telemetry::LogLevel::Debug);
  EXPECT_EQ(events[0].target, "zinq_network::handler::statement_context");
  EXPECT_EQ(events[0].text("workspace_id"), "urn:zinq:workspace:x");
  capture.clear();
  auto unnamed = rt.block_on(resolver.resolve(std::nullopt, {}, StatementAccess::Read)).value();
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->reader, context);
  EXPECT_TRUE(capture.events().empty());
}

TEST(StatementHandlers, DebugFormShowsNoField) {
  EXPECT_EQ(SparqlHandler({}, nullptr).debug_text(), "SparqlHandler { .. }");
  EXPECT_EQ(CypherHandler({}, nullptr).debug_text(), "CypherHandler { .. }");
  EXPECT_EQ(GqlHandler({}, nullptr).debug_text(), "GqlHandler { .. }");
}

}  // namespace
}  // namespace zinq::network
