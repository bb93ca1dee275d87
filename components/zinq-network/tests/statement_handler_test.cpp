// The SPARQL, Cypher and GQL statement bodies over the real endpoint on 127.0.0.1, with a node of
// the tests' own (in-memory workspaces, the real pipeline and update code): the early answers
// that register no task and move no metric, the routes and their codes, admission, documents
// and native rows read back by outside readers (python3-cbor2 for every frame, rdflib for SPARQL
// XML, CSV and TSV), long documents in several chunks, the read lock given back before the
// answer is written, and heartbeats only between whole frames.

#include "zinq/network/statement_handler.hpp"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <iomanip>
#include <sstream>
#include <thread>

#include "statement_handler_support.hpp"
#include "zinq/executor/execute.hpp"
#include "zinq/network/heartbeat.hpp"
#include "zinq/runtime/notify.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/statement_pipeline/pipeline.hpp"
#include "zinq/telemetry/metrics.hpp"

namespace zinq::network {
namespace {

using namespace testing;  // NOLINT
using protocol::MessageType;
using protocol::ResultFormat;

// Runs real handlers for three protocols over one node and one task registry, all built anew for
// each test, so indexes into the node's recorded calls start at zero. The connections are declared
// last and therefore go first, before the endpoints and the runtime they run on.
class StatementHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node->add(kStatementWorkspace);
    serve();
  }
  // Call it again after replacing `registry` or changing options: the handlers keep the registry
  // they were built with, so a new one takes effect only here.
  void serve(StatementHandlerOptions options = {}) {
    conns.clear();  // new connections meet the new handlers
    // The node is passed twice, once to resolve workspaces and once to execute updates.
    SparqlServices sparql{node, node, registry, std::nullopt};
    net.server.register_handler(std::string(SPARQL_ALPN),
                                std::make_shared<SparqlHandler>(sparql, sparql_statement_body(options)));
    // The null front ends passed below make Cypher and GQL answer that they are not supported yet;
    // a test that wants them registers its own handlers.
    LpgServices lpg{node, {}, registry, std::nullopt};
    net.server.register_handler(std::string(CYPHER_ALPN),
                                std::make_shared<CypherHandler>(lpg, cypher_statement_body(nullptr, options)));
    net.server.register_handler(std::string(GQL_ALPN),
                                std::make_shared<GqlHandler>(lpg, gql_statement_body(nullptr, options)));
  }
  // Dials once per protocol and keeps the connection. The reference stays valid while other
  // protocols are added, since std::map does not move its elements, but it ends with the next
  // serve().
  endpoint::Connection& conn(std::string_view alpn = SPARQL_ALPN) {
    auto it = conns.find(std::string(alpn));
    if (it == conns.end()) {
      it = conns.emplace(std::string(alpn), rt.block_on(net.dial(std::string(alpn))).value()).first;
    }
    return it->second;
  }
  Answer send(const protocol::StatementRequest& request, std::string_view alpn = SPARQL_ALPN) {
    return rt.block_on(exchange_bytes(conn(alpn), request_frame(request))).value();
  }
  // Sends the bytes as they are, so a test can start with a broken frame or append statement text
  // behind a whole one.
  Answer send_raw(std::vector<std::uint8_t> bytes, std::string_view alpn = SPARQL_ALPN) {
    return rt.block_on(exchange_bytes(conn(alpn), std::move(bytes))).value();
  }
  std::vector<task::TaskInfo> tasks() {
    return rt.block_on(registry->list_tasks(task::TaskFilter{})).value();
  }
  // Loading goes through the SPARQL handler, so it leaves a finished task and a counted success
  // behind. The ASSERT ends this helper alone; the calling test goes on with its failure recorded.
  void load(const std::string& data) {
    auto answer = send(sparql("PREFIX ex: <http://example.org/>\nINSERT DATA { " + data + " }"));
    ASSERT_FALSE(answer.error()) << answer.error()->message;
  }

  runtime::Runtime rt{4};
  LoopbackPair net{rt};
  std::shared_ptr<MemoryNode> node = std::make_shared<MemoryNode>();
  std::shared_ptr<task::TaskRegistry> registry = std::make_shared<task::TaskRegistry>();
  std::map<std::string, endpoint::Connection> conns;
};

TEST_F(StatementHandlerTest, EarlyAnswersRegisterNoTaskAndCountNothing) {
  const std::vector<std::uint8_t> heartbeat(HEARTBEAT_FRAME.begin(), HEARTBEAT_FRAME.end());
  // This frame and the next are complete, two bytes after a length of two, so the server is not
  // left waiting for more input: it has to give up on the type in one and on the payload in the
  // other.
  const std::vector<std::uint8_t> unknown_type = {0x00, 0x00, 0x00, 0x02, 0xEE, 0xF6};
  const std::vector<std::uint8_t> undecodable = {0x00, 0x00, 0x00, 0x02, 0x0A, 0x01};
  // An empty query means that the text follows on the stream. 0xC3 opens a two-byte UTF-8
  // character, and 0x28 cannot continue it.
  auto streamed_bad_utf8 = request_frame(sparql(""));
  streamed_bad_utf8.insert(streamed_bad_utf8.end(), {'A', 'S', 'K', ' ', 0xC3, 0x28});
  auto cypher_on_sparql = sparql("MATCH (n) RETURN n");
  cypher_on_sparql.language = protocol::StatementLanguage::Cypher;
  auto sparql_on_gql = sparql("ASK {}");

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string_view alpn;
    std::optional<std::string> code;  // none: no answer at all
    std::string message;              // exact, or a prefix when it ends with '*'
  };
  const std::vector<Case> cases = {
      {"heartbeat first", heartbeat, SPARQL_ALPN, "PROTOCOL_ERROR", "expected StatementRequest, got Heartbeat"},
      {"unknown type", unknown_type, SPARQL_ALPN, std::nullopt, ""},
      {"undecodable", undecodable, SPARQL_ALPN, std::nullopt, ""},
      {"streamed text not UTF-8", streamed_bad_utf8, SPARQL_ALPN, std::nullopt, ""},
      {"wrong language", request_frame(cypher_on_sparql), SPARQL_ALPN, "WRONG_PROTOCOL",
       "this endpoint handles SPARQL, got Cypher"},
      {"sparql on gql", request_frame(sparql_on_gql), GQL_ALPN, "WRONG_PROTOCOL",
       "this endpoint handles GQL, got Sparql"},
      {"sparql syntax", request_frame(sparql("SELEC ?x")), SPARQL_ALPN, "PARSE_ERROR", "parse error: *"},
      {"cypher not yet", request_frame([] {
         auto r = sparql("MATCH (n) RETURN n");
         r.language = protocol::StatementLanguage::Cypher;
         return r;
       }()),
       CYPHER_ALPN, "PARSE_ERROR", "Cypher is not supported yet"},
      {"gql not yet", request_frame([] {
         auto r = sparql("MATCH (n) RETURN n");
         r.language = protocol::StatementLanguage::Gql;
         return r;
       }()),
       GQL_ALPN, "PARSE_ERROR", "GQL is not supported yet"},
      {"no workspace", request_frame(sparql("ASK {}", std::nullopt)), SPARQL_ALPN, "WORKSPACE_ERROR",
       std::string(NO_WORKSPACE_NAMED)},
      {"unknown workspace", request_frame(sparql("ASK {}", "urn:zinq:workspace:nope")), SPARQL_ALPN,
       "WORKSPACE_ERROR", "workspace not found: urn:zinq:workspace:nope"},
      {"forbidden workspace", request_frame(sparql("ASK {}", "urn:zinq:workspace:forbidden")), SPARQL_ALPN,
       "UNAUTHORIZED", "* has no Reader membership in urn:zinq:workspace:forbidden"},
  };
  const auto success_before = queries_total("sparql", "success");
  const auto error_before = queries_total("sparql", "error");
  for (const Case& c : cases) {
    // The cases of one protocol share a connection, so a stream that is dropped without an answer
    // must leave the connection fit for the next case; otherwise exchange_bytes would throw when
    // it opens its stream.
    Answer answer = send_raw(c.bytes, c.alpn);
    if (!c.code) {
      EXPECT_TRUE(answer.frames.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(answer.frames.size(), 1U) << c.name;
    auto error = answer.error();
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->code, *c.code) << c.name;
    // A leading star asks for a matching end, needed where the message starts with the caller's
    // DID. It is tested first, so a pattern with stars at both ends would count as a suffix.
    if (c.message.starts_with("*")) {
      EXPECT_TRUE(error->message.ends_with(c.message.substr(1))) << c.name << ": " << error->message;
    } else if (c.message.ends_with("*")) {
      EXPECT_TRUE(error->message.starts_with(c.message.substr(0, c.message.size() - 1)))
          << c.name << ": " << error->message;
    } else {
      EXPECT_EQ(error->message, c.message) << c.name;
    }
  }
  // Parse errors and refused workspaces are among the cases, so a task may be registered only
  // after the text has parsed and the workspace has been resolved.
  EXPECT_TRUE(tasks().empty());
  EXPECT_EQ(queries_total("sparql", "success"), success_before);
  EXPECT_EQ(queries_total("sparql", "error"), error_before);
}

TEST_F(StatementHandlerTest, UpdateThenQueriesAnswerNativeRows) {
  const auto before = queries_total("sparql", "success");
  auto update = send(sparql("PREFIX ex: <http://example.org/>\n"
                            "INSERT DATA { ex:a ex:p \"x\" . ex:b ex:p ex:a . ex:c ex:q 1 }"));
  // An update is answered too, with one batch that has no variables and no rows, so the client can
  // tell it from a dropped request.
  ASSERT_EQ(update.frames.size(), 1U);
  auto empty = update.batches();
  ASSERT_EQ(empty.size(), 1U);
  EXPECT_TRUE(empty[0].variables.empty());
  EXPECT_TRUE(empty[0].rows.empty());
  EXPECT_FALSE(empty[0].has_more);
  // The request carries no commit message of its own; this is the one the handler supplies.
  EXPECT_EQ(node->messages.back(), "SPARQL UPDATE");

  // Nothing has ex:zz, so ?none stays unbound but keeps its column. ORDER BY puts ex:a first,
  // which lets the checks below name row 0.
  auto select = send(sparql("PREFIX ex: <http://example.org/>\n"
                            "SELECT ?s ?o ?none WHERE { ?s ex:p ?o OPTIONAL { ?s ex:zz ?none } } ORDER BY ?s"));
  auto rows = select.batches();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].variables, (std::vector<std::string>{"s", "o", "none"}));
  ASSERT_EQ(rows[0].rows.size(), 2U);
  EXPECT_EQ(rows[0].rows[0][0], "<http://example.org/a>");
  EXPECT_EQ(rows[0].rows[0][1], "\"x\"");
  EXPECT_EQ(rows[0].rows[0][2], std::nullopt);  // unbound is null, not ""

  // ASK travels as a table of one row and one variable, "result", with the text "true" in its
  // cell.
  auto ask = send(sparql("PREFIX ex: <http://example.org/>\nASK { ex:b ex:p ex:a }"));
  ASSERT_EQ(ask.batches().size(), 1U);
  EXPECT_EQ(ask.batches()[0].variables, std::vector<std::string>{"result"});
  EXPECT_EQ(ask.batches()[0].rows, (std::vector<std::vector<std::optional<std::string>>>{{"true"}}));

  auto nothing = send(sparql("SELECT ?x WHERE { ?x <http://example.org/none> ?y }"));
  ASSERT_EQ(nothing.batches().size(), 1U);
  EXPECT_EQ(nothing.batches()[0].variables, std::vector<std::string>{"x"});
  EXPECT_TRUE(nothing.batches()[0].rows.empty());

  // The update, the SELECT, the ASK and the query without matches make four, and each also left
  // one finished task.
  EXPECT_EQ(queries_total("sparql", "success"), before + 4);
  auto done = tasks();
  ASSERT_EQ(done.size(), 4U);
  for (const auto& t : done) EXPECT_EQ(t.status, task::TaskState::Done) << t.id;
  // The caller is the connection's verified peer when there is no session.
  EXPECT_EQ(node->callers.front().did, net.client.node_id().did());
  // The node records accesses in call order: the update came first and asked to write, the SELECT
  // came second and asked to read.
  EXPECT_EQ(node->accesses.front(), StatementAccess::Write);
  EXPECT_EQ(node->accesses[1], StatementAccess::Read);
}

TEST_F(StatementHandlerTest, CypherAndGqlRunThroughTheirFrontEnds) {
  // The fixture's handlers have no front ends. The old connections are dropped here so that the
  // next dial meets the handlers registered below.
  conns.clear();
  LpgServices lpg{node, {}, registry, std::nullopt};
  net.server.register_handler(std::string(CYPHER_ALPN),
                              std::make_shared<CypherHandler>(lpg, cypher_statement_body(cypher_front_end())));
  net.server.register_handler(std::string(GQL_ALPN),
                              std::make_shared<GqlHandler>(lpg, gql_statement_body(gql_front_end())));
  auto in = [](std::string text, protocol::StatementLanguage language) {
    auto request = sparql(std::move(text));
    request.language = language;
    return request;
  };
  const auto cypher = protocol::StatementLanguage::Cypher;
  const auto gql = protocol::StatementLanguage::Gql;

  // The front end itself refuses the mutation, so the code is PARSE_ERROR although the text is
  // well formed.
  auto mutation = send(in("CREATE (m) RETURN m", cypher), CYPHER_ALPN);
  ASSERT_TRUE(mutation.error());
  EXPECT_EQ(mutation.error()->code, "PARSE_ERROR");
  EXPECT_NE(mutation.error()->message.find("mutations not supported"), std::string::npos)
      << mutation.error()->message;

  // Ann knows Bob and nobody else knows anyone, so the pattern below matches exactly once.
  load("ex:ann a ex:Person ; ex:name \"Ann\" ; ex:knows ex:bob . ex:bob a ex:Person ; ex:name \"Bob\" .");
  const auto before = queries_total("cypher", "success");
  struct Case {
    const char* text;
    protocol::StatementLanguage language;
    std::string_view alpn;
  };
  const Case cases[] = {
      {"MATCH (p:Person)-[:knows]->(f) RETURN p.name, f.name AS friend", cypher, CYPHER_ALPN},
      {"MATCH (p:Person)-[:knows]->(f) RETURN p.name, f.name AS friend", gql, GQL_ALPN},
  };
  for (const Case& c : cases) {
    auto answer = send(in(c.text, c.language), c.alpn);
    ASSERT_FALSE(answer.error()) << c.alpn << ": " << answer.error()->message;
    auto batches = answer.batches();
    ASSERT_EQ(batches.size(), 1U) << c.alpn;
    // A returned property without an alias gets a column name with an underscore, p.name becoming
    // p_name, while AS gives the name as written.
    EXPECT_EQ(batches[0].variables, (std::vector<std::string>{"p_name", "friend"})) << c.alpn;
    EXPECT_EQ(batches[0].rows,
              (std::vector<std::vector<std::optional<std::string>>>{{"\"Ann\"", "\"Bob\""}}))
        << c.alpn;
  }
  // `before` was read after the refused mutation. One of the two queries was Cypher, so the count
  // rises by one; the GQL run must not be counted here.
  EXPECT_EQ(queries_total("cypher", "success"), before + 1);

  // The translation's refusal is the query's error.
  auto refused = send(in("MATCH (n) RETURN labels(n)", cypher), CYPHER_ALPN);
  // This text parses but cannot be translated, hence QUERY_ERROR where the mutation above got
  // PARSE_ERROR.
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, "QUERY_ERROR");
}

TEST_F(StatementHandlerTest, FailuresMapToTheirCodesAndTaskStates) {
  struct Case {
    std::string text;
    std::optional<std::string> fail_with;
    std::string code;
    task::TaskState state;
  };
  // For updates the code follows from words in the failure text, and a mention of cancellation
  // wins over one of backpressure, as the third case shows. Branch statements are not sorted this
  // way: the last case says "cancelled" and still ends as EXECUTION_ERROR with a failed task.
  const std::vector<Case> cases = {
      {"INSERT DATA { <x:a> <x:b> <x:c> }", "the write was cancelled", "CANCELLED", task::TaskState::Cancelled},
      {"INSERT DATA { <x:a> <x:b> <x:c> }", "finalize queue backpressure", "SERVER_BUSY", task::TaskState::Failed},
      {"INSERT DATA { <x:a> <x:b> <x:c> }", "cancelled under backpressure", "CANCELLED", task::TaskState::Cancelled},
      {"INSERT DATA { <x:a> <x:b> <x:c> }", "disk on fire", "EXECUTION_ERROR", task::TaskState::Failed},
      {"CREATE BRANCH 'feature'", "cancelled", "EXECUTION_ERROR", task::TaskState::Failed},
  };
  const auto errors_before = queries_total("sparql", "error");
  std::size_t n = 0;
  for (const Case& c : cases) {
    // Loading is an update as well, so it must run while `fail_with` is empty; that is why the
    // text is set after it and reset right after the answer.
    load("ex:s ex:p \"v\" .");
    node->fail_with = c.fail_with;
    auto answer = send(sparql(c.text));
    node->fail_with.reset();
    auto error = answer.error();
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->code, c.code) << c.text << ": " << error->message;
    if (c.fail_with) {
      EXPECT_NE(error->message.find(*c.fail_with), std::string::npos) << error->message;
    }
    ++n;
    auto all = tasks();
    // Tasks of earlier rounds stay in the registry, so the one sought is picked by its state
    // together with the error text that the client was sent.
    bool found = false;
    for (const auto& t : all) {
      if (t.status == c.state && t.error && t.error->find(error->message) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << c.text;
  }
  // The loads succeeded and count elsewhere, so the error counter moves by exactly one per case.
  EXPECT_EQ(queries_total("sparql", "error"), errors_before + n);
}

TEST_F(StatementHandlerTest, DropBranchMainAsksForTheOwnerAndBranchTextReachesTheExecutor) {
  auto drop = send(sparql("DROP BRANCH 'Main'"));
  EXPECT_FALSE(drop.error());
  // The name is written with a capital M, so it must be compared without regard to case for main
  // to be recognised. Dropping main asks for more than the plain write access that CREATE BRANCH
  // needs below.
  EXPECT_EQ(node->accesses.back(), StatementAccess::ResetMain);
  auto create = send(sparql("CREATE BRANCH 'feature'"));
  EXPECT_FALSE(create.error());
  EXPECT_EQ(node->accesses.back(), StatementAccess::Write);
  auto request = sparql("INSERT DATA { <x:a> <x:b> <x:c> }");
  request.branch = core::parse_branch_ref("Feature/X").value();
  EXPECT_FALSE(send(request).error());
  // The reference was given as "Feature/X"; by the time the executor sees it, it is in lower case.
  EXPECT_EQ(node->branches.back(), "feature/x");
  auto kinds = tasks();
  // Three statements ran. The DROP and the CREATE are both registered under the kind BranchDelete,
  // and the insert is not, which gives two.
  std::size_t branch_tasks = 0;
  for (const auto& t : kinds) branch_tasks += t.kind == task::TaskKind::BranchDelete ? 1 : 0;
  EXPECT_EQ(branch_tasks, 2U);
}

TEST_F(StatementHandlerTest, RefusedAdmissionIsServerBusyAndQueuedWaitsUntilCancelled) {
  // Every client over its limit: refused, nothing kept.
  registry = std::make_shared<task::TaskRegistry>(task::AdmissionLimits{16, 0, 64});
  // Builds handlers around the new registry; the ones from SetUp would go on admitting through the
  // old one.
  serve();
  auto refused = send(sparql("ASK {}"));
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, "SERVER_BUSY");
  EXPECT_NE(refused.error()->message.find("limit"), std::string::npos) << refused.error()->message;
  EXPECT_TRUE(tasks().empty());

  // No slot at all: the statement waits in the queue until the task service cancels it.
  registry = std::make_shared<task::TaskRegistry>(task::AdmissionLimits{0, 4, 64});
  serve();
  // The exchange cannot end while its statement is queued, so it runs on the runtime and leaves
  // this thread free to find the task and cancel it.
  auto waiting = runtime::spawn(rt.executor(), exchange_bytes(conn(), request_frame(sparql("ASK {}"))));
  std::vector<task::TaskInfo> queued;
  // Looks up to 4000 times, 5 ms apart, about 20 seconds, so a statement that never reaches the
  // queue fails the test instead of hanging it.
  for (int spins = 0; queued.empty() && spins < 4000; ++spins) {
    for (const auto& t : tasks()) {
      if (t.status == task::TaskState::Queued) queued.push_back(t);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(queued.empty());
  EXPECT_TRUE(rt.block_on(registry->cancel_task(task::parse_task_urn(queued[0].id).value())).value());
  Answer answer = waiting.blocking_join().value();
  ASSERT_TRUE(answer.error());
  // The wait for a slot ends as a cancellation, not as SERVER_BUSY, which is kept for statements
  // that were refused outright.
  EXPECT_EQ(answer.error()->code, "CANCELLED");
  EXPECT_EQ(answer.error()->message, "query cancelled");
}

TEST_F(StatementHandlerTest, ARunningQueryCancelledByTheTaskServiceAnswersCancelled) {
  load("ex:a ex:p \"x\" .");
  // The workspace is held by a writer: the query has its task, and waits for the lock.
  auto context = node->find(kStatementWorkspace);
  // The lambda refers to `context` through its captures, and it is a temporary: it lasts to the
  // end of this full expression, which is long enough because block_on runs the coroutine to its
  // end within it.
  auto held = rt.block_on([&]() -> asio::awaitable<runtime::RwLockGuard> {
    co_return co_await context->lock.write();
  }()).value();
  auto waiting = runtime::spawn(rt.executor(), exchange_bytes(conn(), request_frame(sparql("SELECT * WHERE { ?s ?p ?o }"))));
  std::optional<task::TaskInfo> running;
  // The task left by load() has already finished, so one that is both running and a query can only
  // be the SELECT waiting for the lock.
  for (int spins = 0; !running && spins < 4000; ++spins) {
    for (const auto& t : tasks()) {
      if (t.status == task::TaskState::Running && t.kind == task::TaskKind::Query) running = t;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(running);
  EXPECT_TRUE(rt.block_on(registry->cancel_task(task::parse_task_urn(running->id).value())).value());
  // The order matters: the cancellation comes before the lock is given up, or the short query
  // could finish normally first. Assigning an empty guard releases the old one.
  held = runtime::RwLockGuard();  // the writer lets go; the query runs with its token fired
  Answer answer = waiting.blocking_join().value();
  ASSERT_TRUE(answer.error());
  EXPECT_EQ(answer.error()->code, "CANCELLED");
  EXPECT_EQ(answer.error()->message, "query cancelled");
  auto after = rt.block_on(registry->get_task(task::parse_task_urn(running->id).value())).value();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, task::TaskState::Cancelled);
}

// A client that gives up on a long query: it resets its stream while a four-way cross product
// runs. The query stops, its task ends cancelled, the node's meter gets back every byte the
// query held, and another client's query meanwhile is answered. The meter's limit only keeps a
// query that nobody stops from taking the machine.
TEST_F(StatementHandlerTest, AQueryWhoseClientResetsItsStreamIsCancelledAndGivesBackItsMemory) {
  // The limit is 1 GiB. The test keeps its own pointer to the meter so that it can read what the
  // query holds while it runs.
  auto meter = std::make_shared<executor::NodeQueryMemory>(std::uint64_t{1} << 30);
  StatementHandlerOptions options;
  options.query_memory = meter;
  serve(options);
  std::string data;
  // With 200 triples the four-way product has 200 * 200 * 200 * 200 = 1.6 billion rows, far too
  // many for the query to end by itself before the client gives up.
  for (int i = 0; i < 200; ++i) {
    data += "ex:s" + std::to_string(i) + " ex:p " + std::to_string(i) + " . ";
  }
  load(data);

  // The request goes out whole; the client's direction stays open, as a client's that may
  // still give up.
  const std::vector<std::uint8_t> bytes = request_frame(
      sparql("SELECT * WHERE { ?a ?b ?c . ?d ?e ?f . ?g ?h ?i . ?j ?k ?l }"));
  endpoint::BiStream giving_up = rt.block_on([&]() -> asio::awaitable<endpoint::BiStream> {
    auto opened = co_await conn().open_bi();
    if (!opened) throw std::runtime_error("open_bi failed");
    auto written = co_await opened->send.write_all(bytes);
    if (!written) throw std::runtime_error("write failed");
    co_return std::move(*opened);
  }()).value();

  std::optional<task::TaskInfo> running;
  // Waits for the task and also for memory held. Without the second condition the check for zero
  // at the end could pass for a query that had not yet taken anything.
  for (int spins = 0; (!running || meter->held.load() == 0) && spins < 20000; ++spins) {
    for (const auto& t : tasks()) {
      if (t.status == task::TaskState::Running && t.kind == task::TaskKind::Query) running = t;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(running);
  ASSERT_GT(meter->held.load(), 0u) << "the cross product holds nothing yet";

  // Another client is served while the cross product runs.
  endpoint::Connection other = rt.block_on(net.dial(std::string(SPARQL_ALPN))).value();
  auto answered = rt.block_on(exchange_bytes(
                                  other, request_frame(sparql("ASK { ?s ?p ?o }"))))
                      .value();
  ASSERT_FALSE(answered.error()) << answered.error()->message;
  EXPECT_EQ(answered.count(MessageType::StatementResultBatch) +
                answered.count(MessageType::FormattedResultChunk),
            1u);

  // Gives up both directions: the reset ends the sending side, and stop tells the server that
  // nobody will read the answer.
  giving_up.send.reset(0);
  giving_up.recv.stop(0);
  const auto id = task::parse_task_urn(running->id).value();
  std::optional<task::TaskInfo> after;
  // Looks for up to 20000 rounds of 5 ms, about 100 seconds, since stopping the product may take a
  // while on a loaded machine.
  for (int spins = 0; spins < 20000; ++spins) {
    after = rt.block_on(registry->get_task(id)).value();
    if (after && after->status != task::TaskState::Running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, task::TaskState::Cancelled)
      << "ended " << task::task_state_name(after->status) << ": " << after->error.value_or("");
  // Read as soon as the task is seen to have left Running, so the query must have returned its
  // bytes before its task is marked as ended.
  EXPECT_EQ(meter->held.load(), 0u);
}

// What the node's running queries hold together is bounded: a query that would take the total
// past the node's limit fails with a clear error, though it keeps to its own budget, and gives
// back what it held; one that fits is answered.
TEST_F(StatementHandlerTest, QueriesThatTogetherPassTheNodeMemoryLimitFail) {
  // 8 << 20 is 8388608 bytes, the number that the expected message below ends with.
  auto meter = std::make_shared<executor::NodeQueryMemory>(std::uint64_t{8} << 20);
  StatementHandlerOptions options;
  options.query_memory = meter;
  serve(options);
  std::string data;
  for (int i = 0; i < 60; ++i) {
    data += "ex:s" + std::to_string(i) + " ex:p " + std::to_string(i) + " . ";
  }
  load(data);
  const auto cross = sparql("SELECT * WHERE { ?a ?b ?c . ?d ?e ?f . ?g ?h ?i }");
  const std::string limit_text =
      "execution error: the node's running queries would hold more than their memory limit of " +
      std::to_string(std::uint64_t{8} << 20) + " bytes";

  // 216000 rows: more than the whole node may hold.
  auto refused = send(cross);
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, "EXECUTION_ERROR");
  EXPECT_EQ(refused.error()->message, limit_text);
  // The refused query must return what it took before it hit the limit; anything left here would
  // shrink the room for later queries for good.
  EXPECT_EQ(meter->held.load(), 0u);

  // The pairs fit while the node holds nothing else, and no longer once other queries hold
  // most of the limit.
  const auto pairs = sparql("SELECT * WHERE { ?a ?b ?c . ?d ?e ?f }");
  auto alone = send(pairs);
  ASSERT_FALSE(alone.error()) << alone.error()->message;
  // Leaves 64 KiB free: 8388608 - 65536 = 8323072 bytes are marked as held. Writing the meter
  // directly stands in for other queries without having to run them.
  const std::uint64_t others = (std::uint64_t{8} << 20) - (std::uint64_t{64} << 10);
  meter->held.store(others);
  auto crowded = send(pairs);
  ASSERT_TRUE(crowded.error());
  EXPECT_EQ(crowded.error()->message, limit_text);
  // The failed query must take back exactly its own share. A result of zero would mean that it had
  // wiped out what others hold.
  EXPECT_EQ(meter->held.load(), others);
  meter->held.store(0);
}

TEST_F(StatementHandlerTest, DocumentsNameWhatTheySendAndReadBackInOutsideReaders) {
  // Three rows with a literal, an IRI and a literal containing a tab, the character that separates
  // columns in TSV and so has to be escaped there.
  load("ex:a ex:p \"x\" . ex:b ex:p ex:a . ex:c ex:p \"tab\\there\" .");
  struct Case {
    std::string text;
    ResultFormat format;
    std::string content_type;
  };
  const std::string select = "PREFIX ex: <http://example.org/>\nSELECT ?s ?o WHERE { ?s ex:p ?o }";
  const std::string construct = "PREFIX ex: <http://example.org/>\nCONSTRUCT { ?s ex:q ?o } WHERE { ?s ex:p ?o }";
  // A format that does not suit the kind of result is replaced: Turtle for a SELECT gives JSON,
  // JSON for a CONSTRUCT gives N-Triples, N-Triples for an ASK gives JSON. The content type must
  // name what was really sent. The insert stands last so that the SELECT documents compared later
  // show the same three rows.
  const std::vector<Case> cases = {
      {select, ResultFormat::Json, "application/sparql-results+json"},
      {select, ResultFormat::Xml, "application/sparql-results+xml"},
      {select, ResultFormat::Csv, "text/csv"},
      {select, ResultFormat::Tsv, "text/tab-separated-values"},
      {select, ResultFormat::Turtle, "application/sparql-results+json"},
      {construct, ResultFormat::Json, "application/n-triples"},
      {construct, ResultFormat::Turtle, "text/turtle"},
      {"ASK { ?s ?p ?o }", ResultFormat::NTriples, "application/sparql-results+json"},
      {"INSERT DATA { <x:a> <x:b> <x:c> }", ResultFormat::Xml, "application/sparql-results+xml"},
  };
  std::map<ResultFormat, std::string> select_docs;
  std::string frames_hex;
  for (const Case& c : cases) {
    auto request = sparql(c.text);
    request.format = c.format;
    auto answer = send(request);
    ASSERT_FALSE(answer.error()) << c.text << ": " << answer.error()->message;
    auto chunks = answer.chunks();
    ASSERT_EQ(chunks.size(), 1U) << c.text;
    EXPECT_EQ(chunks[0].content_type, c.content_type) << c.text;
    EXPECT_FALSE(chunks[0].has_more);
    EXPECT_EQ(chunks[0].is_update, c.text.starts_with("INSERT")) << c.text;
    if (chunks[0].is_update) {
      EXPECT_TRUE(chunks[0].data.empty());
    }
    if (c.text == select) select_docs[c.format] = answer.document();
    // Writes one line per frame, the type number and then the payload in hex, which the Python
    // script below splits at the space.
    for (const auto& f : answer.frames) {
      std::ostringstream hex;
      for (auto b : f.payload) hex << std::hex << std::setw(2) << std::setfill('0') << int(b);
      frames_hex += std::to_string(static_cast<int>(f.type)) + " " + hex.str() + "\n";
    }
  }
  auto ask = sparql("ASK { ?s ?p ?o }");
  ask.format = ResultFormat::Xml;
  EXPECT_EQ(send(ask).document(),
            "<?xml version=\"1.0\"?>\n<sparql xmlns=\"http://www.w3.org/2005/sparql-results#\">\n"
            "  <head/>\n  <boolean>true</boolean>\n</sparql>");

  // Skipping here loses only the outside readers' checks; the content types, the flags and the XML
  // of the ASK have been checked by now.
  if (!python_has("cbor2") || !python_has("rdflib")) GTEST_SKIP() << "python3-cbor2 or rdflib missing";
  // Every frame payload is one well-formed CBOR map with the record's fields.
  const std::string checked = run_python(R"(
import sys, cbor2
n = 0
for line in sys.stdin:
    kind, payload = line.split()
    value = cbor2.loads(bytes.fromhex(payload))
    assert isinstance(value, dict), value
    if kind == "150":
        assert list(value) == ["content_type", "data", "has_more", "is_update"], list(value)
        assert all(isinstance(b, int) for b in value["data"])
    n += 1
print(n)
)", frames_hex);
  // The script counts frames, so equality with the number of cases also shows that each answer was
  // a single frame.
  EXPECT_EQ(std::stoi(checked), static_cast<int>(cases.size()));

  // rdflib reads the XML; its CSV of that result is our CSV byte for byte, and it reads our TSV
  // and JSON to the same rows.
  const std::string input = select_docs[ResultFormat::Xml] + "\n\x1e\n" + select_docs[ResultFormat::Csv] +
                            "\n\x1e\n" + select_docs[ResultFormat::Tsv] + "\n\x1e\n" +
                            select_docs[ResultFormat::Json];
  // Rows are sorted before they are compared, as the query sets no order. The CSV is compared as
  // bytes, so line ends, quoting and row order count there.
  const std::string verdict = run_python(R"(
import sys, io
from rdflib.query import Result
xml, csv, tsv, js = sys.stdin.buffer.read().split(b"\n\x1e\n")
def rows(r):
    return sorted(tuple(str(row[v]) if row[v] is not None else None for v in r.vars) for row in r)
r = Result.parse(io.BytesIO(xml), format="xml")
out = io.BytesIO()
r.serialize(out, format="csv")
print("csv", out.getvalue() == csv)
print("tsv", rows(Result.parse(io.BytesIO(tsv), format="tsv")) == rows(r))
print("json", rows(Result.parse(io.BytesIO(js), format="json")) == rows(r))
print("count", len(rows(r)))
)", input);
  EXPECT_EQ(verdict, "csv True\ntsv True\njson True\ncount 3\n");
}

TEST_F(StatementHandlerTest, LongDocumentsComeInChunksAndTheReadLockGoesFirst) {
  const std::string big(20 * 1024 * 1024, 'z');
  // The text is longer than a request may carry: it follows the request on the stream.
  auto bytes = request_frame(sparql(""));
  const std::string insert = "INSERT DATA { <x:s> <x:p> \"" + big + "\" }";
  bytes.insert(bytes.end(), insert.begin(), insert.end());
  ASSERT_FALSE(send_raw(bytes).error());

  auto request = sparql("SELECT ?o WHERE { ?s ?p ?o }");
  request.format = ResultFormat::Json;
  Answer answer = send(request);
  auto chunks = answer.chunks();
  ASSERT_GE(chunks.size(), 3U);
  // The flag is true on each chunk but the last, so a reader knows from the chunk itself whether
  // to go on.
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].has_more, i + 1 < chunks.size());
  // The type byte counts towards the frame's size next to the payload, hence the one added.
  for (const auto& f : answer.frames) EXPECT_LE(f.payload.size() + 1, protocol::MAX_FRAME_SIZE);
  const std::string document = answer.document();
  EXPECT_NE(document.find(big), std::string::npos);
  EXPECT_TRUE(document.starts_with("{"));

  // A row wider than any frame cannot go natively: it is answered, not dropped.
  auto native = send(sparql("SELECT ?o WHERE { ?s ?p ?o }"));
  ASSERT_TRUE(native.error());
  EXPECT_EQ(native.error()->code, "EXECUTION_ERROR");

  // A client that does not read holds the answer in flow control, not the workspace's lock.
  auto context = node->find(kStatementWorkspace);
  // Opens the stream, sends the request and hands the stream back unread, so that most of the long
  // answer has nowhere to go.
  auto stalled = rt.block_on([&]() -> asio::awaitable<endpoint::BiStream> {
    auto s = co_await conn().open_bi();
    (void)co_await s->send.write_all(request_frame(request));
    (void)co_await s->send.finish();
    co_return std::move(*s);
  }()).value();
  // The pipeline has returned once the first bytes of the answer arrive.
  std::array<std::uint8_t, 5> head{};
  ASSERT_TRUE(rt.block_on(stalled.recv.read_exact(head)).value());
  // If the handler still held the read lock while it waits to send, this lock would never be
  // granted and block_on would not return.
  auto guard = rt.block_on([&]() -> asio::awaitable<bool> {
    auto g = co_await context->lock.write();
    co_return true;
  }()).value();
  EXPECT_TRUE(guard);
}

TEST_F(StatementHandlerTest, HeartbeatsFallOnlyBetweenWholeFrames) {
  ManualTime time;
  StatementHandlerOptions options;
  options.heartbeat_schedules = time.schedules();
  serve(options);
  // Set before the request goes out, so the update stops at the gate and there is a quiet stretch
  // for heartbeats to fill.
  node->gate = std::make_shared<runtime::Notify>();
  auto running = runtime::spawn(rt.executor(), exchange_bytes(conn(), request_frame(sparql("INSERT DATA { <x:a> <x:b> <x:c> }"))));
  // The handler must have made its schedule before time moves; an advance that comes earlier would
  // not reach it. The wait ends after about 8 seconds.
  for (int spins = 0; time.schedules_made() == 0 && spins < 4000; ++spins) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  time.advance(HEARTBEAT_PERIOD);
  time.advance(HEARTBEAT_PERIOD);
  // Heartbeats written; let the update finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  node->gate->notify_waiters();
  Answer answer = running.blocking_join().value();
  ASSERT_GE(answer.frames.size(), 2U);
  EXPECT_GE(answer.count(MessageType::Heartbeat), 1U);
  EXPECT_EQ(answer.frames.back().type, MessageType::StatementResultBatch);
  // Each frame before the last must be a whole heartbeat, and the last is the update's empty
  // batch; anything else means that the two writers got mixed.
  for (std::size_t i = 0; i + 1 < answer.frames.size(); ++i) {
    EXPECT_EQ(answer.frames[i].type, MessageType::Heartbeat);
  }
}

TEST(StatementResults, ChunksCutOnCharacterBoundaries) {
  // The text is 13 bytes long, with one character of two bytes and one of three. The literal is
  // broken up because a hex escape takes all hex digits that follow it: without the breaks, "b"
  // and "cdef" would be read as part of the escapes before them.
  ResultDocument doc{"text/plain", "a\xC3\xA9" "b\xE2\x82\xAC" "cdefgh", false};
  auto chunks = split_result_document(doc, 4);
  std::string joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].data.size(), 4U);
    EXPECT_EQ(chunks[i].has_more, i + 1 < chunks.size());
    // A UTF-8 byte whose top two bits are 10 continues a character: 0xA9 & 0xC0 is 0x80, so a
    // chunk must not start with it.
    EXPECT_NE(chunks[i].data.front() & 0xC0, 0x80) << "chunk " << i << " starts inside a character";
    joined.append(chunks[i].data.begin(), chunks[i].data.end());
  }
  EXPECT_EQ(joined, doc.text);
  // An empty document still gives one chunk, as that chunk is what carries the content type and
  // the update flag to the client.
  auto empty = split_result_document(ResultDocument{"text/csv", "", true});
  ASSERT_EQ(empty.size(), 1U);
  EXPECT_TRUE(empty[0].is_update);
  EXPECT_FALSE(empty[0].has_more);
}

TEST(StatementResults, BooleanTexts) {
  EXPECT_EQ(write_boolean_result(true, ResultFormat::Json), "{\"head\":{},\"boolean\":true}");
  // CSV ends its line with CR LF and TSV with LF alone. Turtle has no form for a boolean, so it
  // falls back to the JSON text, as the last line shows.
  EXPECT_EQ(write_boolean_result(false, ResultFormat::Csv), "false\r\n");
  EXPECT_EQ(write_boolean_result(true, ResultFormat::Tsv), "true\n");
  EXPECT_EQ(write_boolean_result(false, ResultFormat::Turtle), "{\"head\":{},\"boolean\":false}");
}

TEST(StatementResults, ExplainReportHasThreeOrFourSections) {
  // The middle value is the reasoned plan. Without it the report has three sections; once it is
  // set below, a fourth appears.
  statement_pipeline::QueryOutcome outcome{statement_pipeline::ExplainResult{"A", std::nullopt, "B"}, {}};
  auto doc = format_result_text(outcome, ResultFormat::Csv).value();
  EXPECT_EQ(doc.content_type, EXPLAIN_CONTENT_TYPE);
  EXPECT_EQ(doc.text,
            "## Reasoning Strategy\n\n`QueryRewrite`\n\n## Unoptimized Plan\n\n```\nA\n```\n"
            "\n## Optimized Plan\n\n```\nB\n```\n");
  std::get<statement_pipeline::ExplainResult>(outcome.result).reasoned_plan = "R";
  EXPECT_NE(format_result_text(outcome, ResultFormat::Json)->text.find("## Reasoned Plan\n\n```\nR\n```\n"),
            std::string::npos);
  auto native = native_result_batch(outcome);
  EXPECT_EQ(native.variables, std::vector<std::string>{"plan"});
  // The format asked for does not change the report: CSV, JSON and XML requests all get this text,
  // and the native batch puts the same text into its single cell.
  EXPECT_EQ(native.rows[0][0], format_result_text(outcome, ResultFormat::Xml)->text);
}

// Native rows encoded straight from the terms go out as the very frames the codec makes of
// native_result_batch: IRIs, escaped and tagged literals, blank nodes, unbound cells, a term the
// N-Triples writer refuses (its plain rendering, as in the table), graphs, ASK, EXPLAIN and an
// update; and with rows enough for two frames, solutions and triples alike, which are also
// enough to be encoded in several parts side by side.
// The codec's own frame of the rows `cut` takes from `batch`: what an encoded answer must equal.
std::vector<std::uint8_t> codec_frame(const protocol::StatementResultBatch& batch,
                                      const BatchCut& cut) {
  // Copies the rows from first up to, but not including, first + count, so the cut must lie within
  // the batch. For 12,345 rows, a cut at 10,000 with a count of 2,345 takes the rest.
  const protocol::StatementResultBatch part{
      batch.variables,
      {batch.rows.begin() + static_cast<std::ptrdiff_t>(cut.first),
       batch.rows.begin() + static_cast<std::ptrdiff_t>(cut.first + cut.count)},
      cut.has_more};
  return protocol::encode_frame(MessageType::StatementResultBatch, part).value();
}

TEST(StatementResults, EncodedNativeRowsAreTheCodecsFramesOfTheBatch) {
  namespace sp = statement_pipeline;
  using algebra::TermPattern;
  const auto iri = [](const char* text) { return TermPattern(algebra::IriRef(iri::Iri::parse(text).value())); };
  // A quote, a letter outside ASCII, a line feed and a tab in one literal, so that escaping and
  // byte lengths are both put to the test.
  const TermPattern quoted = algebra::PatternLiteral{"say \"h\u00E9\"\n\ttab", std::nullopt, std::nullopt, std::nullopt};
  const TermPattern tagged = algebra::PatternLiteral{"chat", "fr", std::nullopt, std::nullopt};
  const TermPattern typed = algebra::PatternLiteral{"7", std::nullopt, std::nullopt,
                                                    algebra::IriRef(iri::Iri::parse("http://www.w3.org/2001/XMLSchema#integer").value())};
  const TermPattern bad_tag = algebra::PatternLiteral{"x", "not a tag!", std::nullopt, std::nullopt};
  const TermPattern blank = algebra::BlankNodeLabel{"b0"};
  sp::SolutionsResult solutions;
  solutions.variables = {"s", "o", "unbound"};
  // The solutions name their terms in different orders and leave some out. The cells must still
  // follow the order of `variables`, with null for what is missing; the empty solution gives a row
  // of nulls.
  solutions.rows.push_back(executor::Solution{{"s", iri("http://x/a%20b")}, {"o", quoted}});
  solutions.rows.push_back(executor::Solution{{"o", tagged}, {"s", blank}});
  solutions.rows.push_back(executor::Solution{{"s", typed}, {"unbound", bad_tag}});
  solutions.rows.push_back(executor::Solution{});
  sp::SolutionsResult many;
  many.variables = {"n"};
  for (int i = 0; i < 12'345; ++i) {
    many.rows.push_back(executor::Solution{{"n", algebra::PatternLiteral{std::to_string(i), std::nullopt, std::nullopt, std::nullopt}}});
  }
  sp::SolutionsResult mixed;
  mixed.variables = {"s", "o"};
  // Repeats the four rows above in turn. 9,001 is one more than a multiple of four, so the last
  // row is again the first kind.
  for (int i = 0; i < 9'001; ++i) {
    mixed.rows.push_back(solutions.rows[static_cast<std::size_t>(i) % solutions.rows.size()]);
  }
  sp::GraphResult triples;
  // The steps of three and two run against each other, so blank nodes and IRIs each meet both
  // kinds of literal: i = 0 pairs a blank node with the quoted one, i = 3 with the tagged one.
  for (int i = 0; i < 10'007; ++i) {
    const std::string n = std::to_string(i);
    triples.triples.push_back(executor::GraphTriple{
        i % 3 == 0 ? TermPattern(algebra::BlankNodeLabel{"b" + n}) : iri(("http://x/" + n).c_str()),
        iri("http://x/p"), i % 2 == 0 ? quoted : tagged});
  }
  const std::vector<sp::QueryResult> results = {
      solutions,
      many,
      mixed,
      triples,
      sp::SolutionsResult{},
      sp::GraphResult{{executor::GraphTriple{iri("http://x/s"), iri("http://x/p"), tagged}}},
      sp::BooleanResult{true},
      sp::ExplainResult{"A", "R", "B"},
      sp::EmptyResult{},
  };
  for (std::size_t k = 0; k < results.size(); ++k) {
    const sp::QueryOutcome outcome{results[k], {}};
    const protocol::StatementResultBatch batch = native_result_batch(outcome);
    const NativeFrames native = encode_native_rows(outcome);
    EXPECT_EQ(native.variables, batch.variables) << "result " << k;
    // Stops the test on a difference, because the loop below takes rows by the cuts' positions and
    // both sides must have them.
    ASSERT_EQ(native.rows.size(), batch.rows.size()) << "result " << k;
    const auto cuts = plan_encoded_batches(native.variables, native.rows, false).value();
    // The cuts are compared before the frames, so that a difference in where the rows are split is
    // reported as such and not as differing bytes.
    EXPECT_EQ(cuts, plan_statement_batches(batch).value()) << "result " << k;
    for (const BatchCut& cut : cuts) {
      EXPECT_EQ(encode_encoded_batch_frame(native.variables, native.rows, cut),
                codec_frame(batch, cut))
          << "result " << k << ", rows from " << cut.first;
    }
  }
  // Makes sure that the long result really needs a second frame; if the cutting rule changed, the
  // loop above could pass without ever testing one.
  EXPECT_EQ(plan_statement_batches(native_result_batch(sp::QueryOutcome{many, {}})).value().size(), 2U);
}

// A writer of heartbeats on `send` until `stop` is set; `started` is told after the first.
struct Beating {
  task::SharedSendStream& send;
  std::shared_ptr<std::atomic<bool>> stop;
  runtime::Notify started;
  bool told = false;
};

// One heartbeat under the stream's lock, then a turn for the other writer; false once `stop`
// is set or the write failed. (The loop calls it from its condition alone: g++ 12 mishandles
// loop bodies spanning a co_await.)
asio::awaitable<bool> beat_once(Beating& b) {
  if (b.stop->load()) co_return false;
  {
    // Held for one whole frame and released at the end of the block, before the turn is given
    // away; kept any longer, it would shut out the writer of the answer.
    runtime::MutexGuard guard = co_await b.send.lock.lock();
    const std::span<const std::uint8_t> beat(HEARTBEAT_FRAME);
    auto writing = endpoint::write_frame_bytes(b.send.stream, beat);
    auto written = co_await std::move(writing);
    if (!written) co_return false;
  }
  if (!b.told) b.started.notify_one();
  b.told = true;
  auto ex = co_await asio::this_coro::executor;
  // Posting to the executor puts this coroutine at the back of the queue, so other work gets to
  // run between two heartbeats.
  auto turn = asio::post(ex, asio::use_awaitable);
  co_await std::move(turn);
  co_return true;
}

// Heartbeats one after another until `stop` is set: a writer that let go of the lock inside a
// frame would have one land there.
asio::awaitable<void> beat_until_stopped(task::SharedSendStream* send,
                                         std::shared_ptr<std::atomic<bool>> stop,
                                         runtime::Notify started) {
  // Lives in this coroutine's frame for the whole loop, so the reference that beat_once takes
  // stays valid across its waits.
  Beating beating{*send, std::move(stop), std::move(started)};
  while (co_await beat_once(beating)) {
  }
}

// The frames of `bytes` one by one (each its length and that many bytes more); a cut-off frame
// ends them.
std::vector<std::vector<std::uint8_t>> split_frames(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t at = 0;
  // `at` never passes the end, since a frame is accepted only if it fits, so the subtraction
  // cannot wrap around.
  while (bytes.size() - at >= protocol::FRAME_HEADER_BYTES) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < protocol::FRAME_HEADER_BYTES; ++i) {
      // The length is read with its highest byte first: 00 00 01 02 becomes 1 * 256 + 2 = 258.
      length = (length << 8) | bytes[at + i];
    }
    const std::size_t end = at + protocol::FRAME_HEADER_BYTES + length;
    if (end > bytes.size()) break;
    frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  // Left-over bytes are added as a last piece instead of being dropped, so an answer that was cut
  // short shows up as a frame that matches nothing.
  if (at != bytes.size()) frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                              bytes.end());
  return frames;
}

// A prepared native answer goes out as the codec's frames in order, each whole, while another
// task writes heartbeats on the same stream under its lock: between frames there are only
// whole heartbeats. One frame, two frames (the first cut at 10,000 rows, past the size that is
// copied and so written as head, rows and tail) and no rows.
TEST(StatementResults, PreparedNativeAnswersGoOutAsTheCodecsFrames) {
  namespace sp = statement_pipeline;
  sp::SolutionsResult many;
  many.variables = {"n", "unbound"};
  for (int i = 0; i < 12'345; ++i) {
    const algebra::PatternLiteral n{std::to_string(i), std::nullopt, std::nullopt, std::nullopt};
    many.rows.push_back(executor::Solution{{"n", n}});
  }
  // A copy of the long result cut to three rows, small enough for one frame; in both, the second
  // variable is never bound and gives null cells.
  sp::SolutionsResult few = many;
  few.rows.resize(3);
  const std::vector<sp::QueryResult> results = {many, few, sp::SolutionsResult{{"x"}, {}}};
  runtime::Runtime rt{2};
  LoopbackPair net{rt};
  // Each stream that arrives takes the next result. The client below finishes one exchange before
  // it starts another, so the server's choice and the client's `k` stay in step.
  std::atomic<std::size_t> next{0};
  auto handler =
      std::make_shared<ScriptHandler>([&](endpoint::BiStream s) -> asio::awaitable<void> {
        const sp::QueryOutcome outcome{results[next++], {}};
        const PreparedResult prepared = prepare_statement_result(outcome, std::nullopt).value();
        task::SharedSendStream send(std::move(s.send));
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto ex = co_await asio::this_coro::executor;
        const runtime::Notify started;
        auto beating = runtime::spawn(ex, beat_until_stopped(&send, stop, started));
        // The answer starts once the heartbeats run, so they contend with all of it.
        auto starting = started.notified();
        // The waiter is made and awaited before the first byte of the answer is written; otherwise
        // a short answer might be out before a single heartbeat competed with it.
        co_await std::move(starting);
        auto writing = write_prepared_result(prepared, send);
        auto written = co_await std::move(writing);
        EXPECT_TRUE(written.has_value());
        // First the signal, then the join, then the finish: the heartbeat task holds a pointer to
        // `send`, which belongs to this coroutine, and it must not write to a finished stream.
        stop->store(true);
        auto joining = beating.join();
        (void)co_await std::move(joining);
        auto finishing = send.stream.finish();
        (void)co_await std::move(finishing);
      });
  const std::vector<std::uint8_t> heartbeat(HEARTBEAT_FRAME.begin(), HEARTBEAT_FRAME.end());
  for (std::size_t k = 0; k < results.size(); ++k) {
    const std::string alpn = "zinq/results-test/" + std::to_string(k);
    net.server.register_handler(alpn, handler);
    auto conn = rt.block_on(net.dial(alpn)).value();
    const auto bytes = rt.block_on([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      auto opened = co_await conn.open_bi();
      const std::uint8_t hello[1] = {1};
      auto writing = opened->send.write_all(hello);
      (void)co_await std::move(writing);
      // Reads until the server finishes the stream, up to 64 MiB, so heartbeats and batches arrive
      // here as one run of bytes.
      auto reading = opened->recv.read_to_end(64 << 20);
      auto read = co_await std::move(reading);
      co_return read.value();
    }()).value();
    const protocol::StatementResultBatch batch =
        native_result_batch(sp::QueryOutcome{results[k], {}});
    std::vector<std::vector<std::uint8_t>> expected;
    const std::vector<BatchCut> cuts = plan_statement_batches(batch).value();
    for (const BatchCut& cut : cuts) {
      expected.push_back(codec_frame(batch, cut));
    }
    std::size_t matched = 0;
    for (const auto& frame : split_frames(bytes)) {
      // Whole heartbeats are passed over. One that had landed inside a batch would shift that
      // frame's bytes, and the comparison below would fail.
      if (frame == heartbeat) continue;
      ASSERT_LT(matched, expected.size()) << "result " << k << ": a frame after the answer";
      ASSERT_EQ(frame, expected[matched]) << "result " << k << ", batch frame " << matched;
      ++matched;
    }
    // The loop catches wrong and surplus frames; this catches an answer that ended too early.
    EXPECT_EQ(matched, expected.size()) << "result " << k;
  }
  const auto many_batch = native_result_batch(sp::QueryOutcome{many, {}});
  EXPECT_EQ(plan_statement_batches(many_batch).value().size(), 2U);
}

// The frames of one fixed answer, as a client receives them: each is the length, type 11 and
// the CBOR that python3-cbor2 makes of the record spelled out below (its map in field order,
// N-Triples cells, null for an unbound one), and their bytes are the ones recorded here, so
// that no change to how rows are built or cut moves a byte on the wire.
TEST(StatementResults, FramesOfAFixedAnswerAreTheRecordedBytes) {
  namespace sp = statement_pipeline;
  using algebra::TermPattern;
  const auto iri = [](const char* text) {
    return TermPattern(algebra::IriRef(iri::Iri::parse(text).value()));
  };
  const auto literal = [](const char* text, std::optional<std::string> tag,
                          std::optional<algebra::IriRef> type) {
    return TermPattern(
        algebra::PatternLiteral{text, std::move(tag), std::nullopt, std::move(type)});
  };
  const algebra::IriRef int_type(iri::Iri::parse("http://x/int").value());
  sp::SolutionsResult solutions;
  solutions.variables = {"s", "o"};
  solutions.rows.push_back(
      executor::Solution{{"s", iri("http://x/a")}, {"o", literal("q\"t\n", {}, {})}});
  solutions.rows.push_back(executor::Solution{{"s", algebra::BlankNodeLabel{"b0"}},
                                              {"o", literal("chat", "fr", {})}});
  // This solution has no "s", so its first cell must be null while the typed literal stays in the
  // second column.
  solutions.rows.push_back(executor::Solution{{"o", literal("7", {}, int_type)}});
  const std::vector<sp::QueryResult> results = {
      solutions,
      sp::GraphResult{
          {executor::GraphTriple{iri("http://x/s"), iri("http://x/p"), iri("http://x/o")}}},
      sp::BooleanResult{false},
  };
  std::string frames_hex;
  for (const auto& result : results) {
    const sp::QueryOutcome outcome{result, {}};
    // No format is asked for, which selects native rows; std::get throws if the prepared answer
    // holds anything else.
    const auto prepared = prepare_statement_result(outcome, std::nullopt).value();
    const auto& native = std::get<NativeFrames>(prepared.frames);
    // One cut means that the frame taken by cuts[0] is the whole answer, so the recorded bytes
    // leave nothing out.
    ASSERT_EQ(native.cuts.size(), 1U);
    std::ostringstream hex;
    for (auto b : encode_encoded_batch_frame(native.variables, native.rows, native.cuts[0])) {
      hex << std::hex << std::setw(2) << std::setfill('0') << int(b);
    }
    frames_hex += hex.str() + "\n";
  }
  EXPECT_EQ(frames_hex,
            "0000005e0ba3697661726961626c6573826173616f64726f777383826c3c687474703a2f2f782f61"
            "3e6822715c22745c6e2282645f3a62306922636861742240667282f6732237225e5e3c687474703a"
            "2f2f782f696e743e686861735f6d6f7265f4\n"
            "0000005e0ba3697661726961626c657383677375626a65637469707265646963617465666f626a65"
            "637464726f777381836c3c687474703a2f2f782f733e6c3c687474703a2f2f782f703e6c3c687474"
            "703a2f2f782f6f3e686861735f6d6f7265f4\n"
            "0000002b0ba3697661726961626c65738166726573756c7464726f777381816566616c7365686861"
            "735f6d6f7265f4\n");

  // The recorded bytes have been compared by this point, so without cbor2 only the independent
  // encoding is skipped.
  if (!python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 missing";
  // The script builds each frame by itself, with a length that counts the type byte along with the
  // payload: 93 bytes of CBOR give 94, the 5e at the head of the first line. The dictionaries must
  // keep the record's field order, since cbor2 writes keys in the order given.
  const std::string verdict = run_python(R"(
import sys, cbor2
expected = [
    {"variables": ["s", "o"],
     "rows": [["<http://x/a>", '"q\\"t\\n"'], ["_:b0", '"chat"@fr'], [None, '"7"^^<http://x/int>']],
     "has_more": False},
    {"variables": ["subject", "predicate", "object"],
     "rows": [["<http://x/s>", "<http://x/p>", "<http://x/o>"]], "has_more": False},
    {"variables": ["result"], "rows": [["false"]], "has_more": False},
]
for want, line in zip(expected, sys.stdin):
    frame = bytes.fromhex(line.strip())
    payload = cbor2.dumps(want)
    print(frame == (len(payload) + 1).to_bytes(4, "big") + bytes([11]) + payload)
)", frames_hex);
  EXPECT_EQ(verdict, "True\nTrue\nTrue\n");
}

}  // namespace
}  // namespace zinq::network
