// The per-service calls and the query, explain, update and import bodies against the scripted
// stub node on 127.0.0.1. Each case is a stub script (the answer frames) and what the client
// made of it; the requests the stub received are read back with python3-cbor2, an outside
// reader of the wire form.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stub_process.hpp"
#include "zinq/client_quic/client_commands.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/time.hpp"

namespace zinq::client_quic {
namespace {

using nlohmann::json;
using protocol::MessageType;
using testing::frame_step;
using testing::StubNode;

// Two lowercase digits for a byte, high half first: 0x1f is pushed as '1' (31 >> 4) and 'f' (31 &
// 15). This is the payload form that frame_step takes; no bytes give an empty string.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The payload goes through the protocol library's own encoder, so a scripted answer has the form
// the client decodes. The type and the record are independent arguments and nothing here ties them
// together: pass a type that does not belong to the record and the frame carries a body of another
// kind.
template <class T>
json step(MessageType type, const T& record) {
  return frame_step(protocol::to_u8(type), hex(protocol::encode(record)));
}

// An empty cell optional is an unbound variable. `more` set to false ends the answer, so a script
// whose last batch has it true needs something after it, such as an error frame or a "fin" step.
// Later batches in the scripts mostly leave the variables empty, as the client keeps the names it
// already has.
json batch(std::vector<std::string> variables,
           std::vector<std::vector<std::optional<std::string>>> rows, bool more) {
  return step(MessageType::StatementResultBatch,
              protocol::StatementResultBatch{std::move(variables), std::move(rows), more});
}
// Scripts put this between frames that matter, because statement, graph store and merge calls have
// to read past it. The log stream does not: there the same frame is reported as a wrong kind.
json heartbeat() { return frame_step(60, "a0"); }

// Several tests parse this with core::parse_workspace_id and take the value unchecked, so it has
// to stay a valid id. It is also pasted between single quotes into the Python checks.
const char* kWorkspace = "urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";

// Uses the same interpreter path as check_requests, so the answer holds for the run that follows.
// Tests that read requests back ask this before they serve anything and skip when the import
// fails.
bool have_cbor2() { return std::system("/usr/bin/python3 -c 'import cbor2' >/dev/null 2>&1") == 0; }

// A test calls serve, then client, then one or more calls through run or query_output, and
// check_requests at the end where the wire form matters. The order is needed: client reads the
// address of the current stub, and check_requests stops that stub, so further calls need a new
// serve and a new client.
class ServiceCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory holds all that a test writes: the stub's record under "rec", the generated
    // check script, the command output and any input files. TearDown removes it as a whole.
    dir_ = testing::make_temp_dir("zinq-service-calls");
    std::filesystem::create_directories(dir_ / "rec");
  }
  void TearDown() override {
    // The stub goes first, since it was given a record directory inside the tree that is removed
    // next.
    stub_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A stub serving `alpn` with `steps`; bodies read as documents when `body` is given.
  void serve(const std::string& alpn, json steps, std::optional<json> body = std::nullopt) {
    // One script serves one ALPN, and the tests send several requests against it: the steps are
    // played again for a later request. So a loop over two sizes or two clients needs a single
    // serve.
    json script = {{"record_dir", (dir_ / "rec").string()}, {"alpns", {{alpn, std::move(steps)}}}};
    // Without this entry the stub is not asked to read a body. An empty object asks for the body
    // with no further settings; the mid-upload case passes "after_bytes" to have the answer come
    // before the body is complete.
    if (body) script["bodies"] = {{alpn, *body}};
    // Assigning builds the new stub before the old one is destroyed. Clients made earlier still
    // hold the old address, which is why the loops over cases make a client after every serve.
    stub_ = std::make_unique<StubNode>(dir_, script);
  }

  QuicClient client(bool with_context = true) {
    // Two layers are unwrapped: the first value is the runtime's result for the task, the second
    // the builder's own. Every call makes a separate endpoint, which the flag below hands to the
    // client it is built for.
    auto endpoint = rt.block_on(build_client_endpoint()).value().value();
    QuicClient c = quic_client_new(endpoint, stub_->addr());
    c.owns_endpoint = true;
    // Without context the client has neither workspace nor token. That is the state
    // NoWorkspaceNoRequest needs; tests that want only the token gone reset it afterwards and keep
    // the workspace.
    if (with_context) {
      c.workspace_id = kWorkspace;
      c.session_token = "tok-1";
    }
    return c;
  }

  // Runs python with `code` after a prelude: `reqs(alpn)` gives the decoded request payloads
  // of that ALPN in arrival order, `rows(alpn)` their index lines. Stops the stub first so that
  // the record is complete.
  void check_requests(const std::string& code) {
    stub_->stop();
    // `rows` gives an empty list when the index file does not exist, so a test can assert that no
    // request arrived at all instead of failing on a missing file.
    const std::string prelude =
        "import cbor2, json, os, sys\n"
        "d = sys.argv[1]\n"
        "def rows(alpn):\n"
        "    p = os.path.join(d, 'received.jsonl')\n"
        "    if not os.path.exists(p): return []\n"
        "    return [r for r in map(json.loads, open(p)) if r.get('alpn') == alpn]\n"
        "def reqs(alpn):\n"
        "    return [cbor2.load(open(os.path.join(d, r['file']), 'rb')) for r in rows(alpn)]\n";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python is started on it.
    std::ofstream(dir_ / "check.py") << prelude << code;
    const std::string cmd =
        "/usr/bin/python3 " + (dir_ / "check.py").string() + " " + (dir_ / "rec").string();
    // A failed Python assert gives a nonzero exit status. Unpacking does part of the checking too:
    // `a, b = reqs(...)` raises unless exactly two requests were recorded, so a request too many
    // or too few fails here as well.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << code;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Only the runtime's layer is unwrapped; an expected returned by the task itself comes back
    // untouched for the test to look at. A task that ends with an exception has no value here, so
    // the test that expects one calls block_on directly.
    return rt.block_on(std::move(task)).value();
  }

  std::string query_output(QuicClient& c, const ClientNodeCommand& command) {
    const auto path = dir_ / "out.txt";
    // Mode "wb" empties the file, so a second command in the same test does not see the output of
    // the first.
    std::FILE* out = std::fopen(path.c_str(), "wb");
    CommandOutput output;
    output.out = out;
    auto result = run(run_client_node_command(command, c, output));
    // Closing flushes the stdio buffer. The file is read through a separate stream below, which
    // could miss the last lines while they were still buffered.
    std::fclose(out);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text + "|" + (result ? *result : "error: " + result.error());
  }

  // The number of workers matters to RowsSinkIsWrittenInPlace, whose latch waits for exactly two.
  // As the first member the runtime is destroyed after the stub, and the clients, being locals of
  // the test bodies, are gone before either.
  runtime::Runtime rt{2};
  std::filesystem::path dir_;
  std::unique_ptr<StubNode> stub_;
};

// ---------------------------------------------------------------------------------------
// Statements.

TEST_F(ServiceCalls, StatementRequestCarriesTheClientContext) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 not installed";
  serve("zinq/sparql/1", json::array({batch({}, {}, false)}));
  QuicClient c = client();
  c.branch = core::parse_branch_ref("main").value();
  c.reasoning = {protocol::ReasoningProfile::Rdfs};
  ASSERT_TRUE(run(stream_statement_results(c, "ASK {}", kSparqlAlpn, protocol::StatementLanguage::Sparql)));
  // The second client differs from the first in having no branch, no reasoning profile and no
  // token, so the two requests show how unset values travel.
  QuicClient bare = client();
  bare.session_token.reset();
  ASSERT_TRUE(run(stream_statement_results(bare, "ASK {}", kSparqlAlpn, protocol::StatementLanguage::Sparql)));
  // Python dictionaries keep the order in which entries were read, so comparing `list(a)` fixes
  // the order of the fields on the wire and not just their presence. The two kinds of unset value
  // differ: a missing branch is sent as null, while a missing session token leaves its key out.
  check_requests(
      "a, b = reqs('zinq/sparql/1')\n"
      "assert list(a) == ['language', 'query', 'branch', 'reasoning', 'limit', 'session_token',\n"
      "                   'include_metadata', 'workspace_id'], list(a)\n"
      "assert a['language'] == 'Sparql' and a['query'] == 'ASK {}' and a['branch'] == 'main'\n"
      "assert a['reasoning'] == ['Rdfs'] and a['limit'] == 0 and a['session_token'] == 'tok-1'\n"
      "assert a['include_metadata'] is False and a['workspace_id'] == '" + std::string(kWorkspace) + "'\n"
      "assert list(b) == ['language', 'query', 'branch', 'reasoning', 'limit', 'include_metadata',\n"
      "                   'workspace_id'], list(b)\n"
      "assert b['branch'] is None and b['reasoning'] == []\n");
}

TEST_F(ServiceCalls, QueriesAboveOneMebibyteFollowTheFrame) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 not installed";
  serve("zinq/sparql/1", json::array({batch({}, {}, false)}), json::object());
  QuicClient c = client();
  // The two sizes sit on either side of the limit: a text of exactly 1,048,576 bytes still travels
  // inside the request, one byte more goes after it. The 6 taken off below is the length of "ASK
  // {}", so the padded text has exactly the wanted size.
  for (std::size_t size : {std::size_t{1'048'576}, std::size_t{1'048'577}}) {
    std::string text = "ASK {}" + std::string(size - 6, ' ');
    ASSERT_TRUE(run(stream_statement_results(c, text, kSparqlAlpn, protocol::StatementLanguage::Sparql)));
  }
  // For the larger text the request's query must be empty and the whole text must be the body, not
  // just the part above the limit. The smaller one must have no body bytes at all.
  check_requests(
      "(a, b), (ra, rb) = reqs('zinq/sparql/1'), rows('zinq/sparql/1')\n"
      "assert len(a['query']) == 1048576 and ra['body_bytes'] == 0\n"
      "assert a['query'].startswith('ASK {}')\n"
      "assert b['query'] == '' and rb['body_bytes'] == 1048577\n"
      "body = open(os.path.join(d, rb['body']), 'rb').read()\n"
      "assert body == b'ASK {}' + b' ' * (1048577 - 6)\n");
}

TEST_F(ServiceCalls, StatementAnswers) {
  struct Case {
    const char* name;
    json steps;
    std::string expect;  // rows as "v=cell;" lines, or the error text
  };
  // In the first case the opening batch has no names, the next brings "s" and a later one brings
  // "ignored": the first names given are kept and later ones dropped. Rows are joined in order
  // across batches, with the unbound cell shown as "-". The other cases show that an error, an
  // early end or an unexpected frame gives an error instead of the rows read so far.
  const std::vector<Case> cases = {
      {"three batches with heartbeats",
       json::array({heartbeat(), batch({}, {}, true), heartbeat(), batch({"s"}, {{"<http://e/1>"}}, true),
                    batch({"ignored"}, {{"<http://e/2>"}, {std::nullopt}}, true), heartbeat(),
                    batch({}, {{"<http://e/3>"}}, false)}),
       "vars s|<http://e/1>;<http://e/2>;-;<http://e/3>;"},
      {"empty answer", json::array({batch({}, {}, false)}), "vars |"},
      {"error after two batches",
       json::array({batch({"s"}, {{"<http://e/1>"}}, true), batch({"s"}, {{"<http://e/2>"}}, true),
                    step(MessageType::StatementError, protocol::StatementError{"EXECUTION_ERROR", "boom"})}),
       "server error (EXECUTION_ERROR): boom"},
      {"formatted chunk",
       json::array({step(MessageType::FormattedResultChunk,
                         protocol::FormattedResultChunk{"text/csv", {'a'}, false, false})}),
       "zinq/sparql/1: unexpected message type: FormattedResultChunk"},
      {"finished early", json::array({batch({"s"}, {{"<http://e/1>"}}, true), json{{"fin", true}}}),
       "zinq/sparql/1: failed to read frame length: stream finished early (0 bytes read)"},
      {"bad batch", json::array({frame_step(11, "01")}), "zinq/sparql/1: failed to decode StatementResultBatch: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    serve("zinq/sparql/1", k.steps);
    QuicClient c = client();
    auto got = run(stream_statement_results(c, "SELECT * {}", kSparqlAlpn, protocol::StatementLanguage::Sparql));
    std::string seen;
    // A successful answer is compared whole, an error by its beginning, since the decode error's
    // expected text stops before the detail. A wrong outcome still fails: an error text does not
    // begin with "vars ", and the row text of a success does not equal an expected error.
    if (got) {
      seen = "vars ";
      for (const auto& v : got->variables) seen += v;
      seen += "|";
      // Shows the first cell alone, which is enough as no case has more than one column. A row
      // without cells and a row with an unbound first cell both print "-".
      for (const auto& row : got->rows) seen += (row.empty() || !row[0] ? "-" : *row[0]) + ";";
      EXPECT_EQ(seen, k.expect);
    } else {
      seen = got.error().to_string();
      EXPECT_TRUE(seen.starts_with(k.expect)) << seen;
    }
  }
}

// The count read as the answer comes against the converted whole answer on the same stub
// script: the same count or the same error, also when a bad term is followed by the node's
// error, by the stream's early end or by a batch that does not decode, which then decide as
// they decide the whole answer.
TEST_F(ServiceCalls, RowCountIsTheConvertedAnswersCount) {
  // The first term reads and the second does not, because of the space inside the IRI. `more` is
  // true, so the answer is not over when the bad term turns up and what follows can still decide
  // the outcome.
  const json bad = batch({"s"}, {{"<http://e/1>"}, {"<bad iri>"}}, true);
  struct Case {
    const char* name;
    json steps;
    std::string expect;
  };
  // The boolean case has one row and still expects "0": a lone "false" under the name "result" is
  // an ASK answer, and its count is the truth value, not the number of rows. In the case with
  // three rows over two batches, the unbound cell and the blank node both count as rows.
  const Case cases[] = {
      {"rows over batches",
       json::array({heartbeat(), batch({"s"}, {{"<http://e/1>"}}, true),
                    batch({}, {{std::nullopt}, {"_:b"}}, false)}),
       "3"},
      {"boolean", json::array({batch({"result"}, {{"false"}}, false)}), "0"},
      {"bad term", json::array({bad, batch({}, {{"<http://e/2>"}}, false)}),
       "parse error: invalid IRI: bad iri"},
      {"bad term then the node's error",
       json::array({bad, step(MessageType::StatementError,
                              protocol::StatementError{"EXECUTION_ERROR", "boom"})}),
       "server error (EXECUTION_ERROR): boom"},
      {"bad term then an early end", json::array({bad, json{{"fin", true}}}),
       "zinq/sparql/1: failed to read frame length: stream finished early (0 bytes read)"},
      // A map said to hold one entry that ends there: the frame's payload is not CBOR.
      {"bad term then a batch that does not decode",
       json::array({bad, frame_step(protocol::to_u8(MessageType::StatementResultBatch), "a1")}),
       "zinq/sparql/1: failed to decode StatementResultBatch: Io(failed to fill whole buffer)"},
  };
  for (const auto& [name, steps, expect] : cases) {
    SCOPED_TRACE(name);
    serve("zinq/sparql/1", steps);
    QuicClient c = client();
    // The reference result: this call reads the entire answer and converts the terms, giving
    // either a boolean or solutions. The counting call below uses the same client and the same
    // script.
    auto whole = run(sparql_query_request(c, "SELECT * {}"));
    std::string converted;
    if (!whole) {
      converted = whole.error().to_string();
    } else if (const bool* b = std::get_if<bool>(&whole->value)) {
      converted = *b ? "1" : "0";
    } else {
      converted = std::to_string(std::get<QuerySolutions>(whole->value).rows.size());
    }
    // Both ways are compared with the written expectation and not just with each other, so a
    // mistake they share would show too.
    EXPECT_EQ(converted, expect);
    auto counted = run(statement_row_count(c, "SELECT * {}", kSparqlAlpn,
                                           protocol::StatementLanguage::Sparql));
    EXPECT_EQ(counted ? std::to_string(*counted) : counted.error().to_string(), expect);
  }
}

// With a writer thread the reading goes on while the sink is busy, until the writer's queue is
// full. The sink's first call returns here only once the reading has had to wait for room with
// more than a queue's worth handed over, which it reaches only by reading on past that batch:
// then exactly the queue and the batch in the sink's hands were; every row comes through in
// order.
TEST_F(ServiceCalls, SlowSinkHoldsTheReadingOnlyAtTheWriterBound) {
  // Has to be larger than the queue plus the one batch in the sink's hands, 2 + 1 = 3. Otherwise
  // everything could be handed over without the reading ever having to wait, and the sink would be
  // held until its guard runs out.
  constexpr int kBatches = 8;
  json steps = json::array();
  for (int i = 0; i < kBatches; ++i) {
    // Only the first batch names the variable, yet the sink below uses `variables[0]` for every
    // batch, so the names have to be carried over to the later ones. The last batch, i = 7, gives
    // 8 < 8, which is false and ends the answer.
    steps.push_back(batch(i == 0 ? std::vector<std::string>{"s"} : std::vector<std::string>{},
                          {{"<http://e/" + std::to_string(i) + ">"}}, i + 1 < kBatches));
  }
  serve("zinq/sparql/1", steps);
  QuicClient c = client();
  std::promise<void> held;
  std::future<void> held_seen = held.get_future();
  constexpr std::size_t kQueue = 2;
  bool held_told = false;           // the reading side's alone
  std::atomic<int> sink_calls{0};   // calls returned
  // Starts at -1 so that a callback that never ran cannot be mistaken for one that saw no finished
  // sink call, which is the expected 0.
  int calls_when_held = -1;
  std::size_t handed_when_held = 0;
  bool released_by_hold = false;    // the writer's alone until the call returns
  std::string written;
  StatementSink sink;
  sink.writer_queue = kQueue;
  // Runs on the reading side when the writer's queue has no room. `held_told` also protects the
  // promise: setting its value a second time would throw.
  sink.on_writer_full = [&](std::size_t handed_over) {
    // The queue may fill before the writer took the first batch off it.
    if (held_told || handed_over <= kQueue) return;
    held_told = true;
    handed_when_held = handed_over;
    // Read before the promise is set. The sink's first call is still waiting on that promise and
    // counts itself only on its way out, so the value must be 0 here.
    calls_when_held = sink_calls.load();
    held.set_value();
  };
  sink.row_views = [&](const std::vector<std::string>& variables,
                       const RowBatchView& rows) -> std::expected<void, QuicClientError> {
    // A guard against a reading that waits on the sink: it never reaches the bound.
    if (sink_calls.load() == 0) {
      // If the signal never comes the wait ends after 30 seconds with false, and the test fails on
      // `released_by_hold` instead of hanging.
      released_by_hold = held_seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      written += variables[0] + "=" + std::string(*rows.row(i)[0]) + ";";
    }
    // Counted after the rows were written and just before returning. The wait above tests for 0,
    // so the first call is the one that is held and later ones pass straight through.
    sink_calls.fetch_add(1);
    return {};
  };
  auto done = run(stream_statement(c, "SELECT * {}", kSparqlAlpn,
                                   protocol::StatementLanguage::Sparql, std::move(sink)));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(released_by_hold);
  EXPECT_EQ(calls_when_held, 0);
  // Two batches in the queue and one taken off by the writer make 3. A larger number would mean
  // that the reading ran past its bound, a smaller one that it waited too early.
  EXPECT_EQ(handed_when_held, kQueue + 1);
  std::string want;
  for (int i = 0; i < kBatches; ++i) want += "s=<http://e/" + std::to_string(i) + ">;";
  EXPECT_EQ(written, want);
}

// A sink that fails on the writer thread ends the call with its error at once, though the
// node has not sent its next frame yet.
TEST_F(ServiceCalls, FailedSinkEndsTheCallWhileTheNodeIsSilent) {
  // The silence after the second batch lasts ten minutes, far longer than the 30-second guard
  // below. A call that noticed the sink's failure only on the next frame would therefore run into
  // the guard.
  serve("zinq/sparql/1", json::array({batch({"s"}, {{"<http://e/1>"}}, true),
                                      batch({}, {{"<http://e/2>"}}, true),
                                      json{{"delay_ms", 600'000}}, batch({}, {}, false)}));
  QuicClient c = client();
  StatementSink sink;
  // A queue together with `row_views` puts the sink on the writer thread, so the reading side is
  // waiting for the node at the time the sink fails.
  sink.writer_queue = 2;
  int calls = 0;
  sink.row_views = [&calls](const std::vector<std::string>&,
                            const RowBatchView&) -> std::expected<void, QuicClientError> {
    // The first batch is accepted and the second refused, so the failure comes after the writer
    // has already done some work.
    if (++calls == 1) return {};
    return std::unexpected(QuicClientError::parse("no room"));
  };
  // A guard against a call that waits for the node's next frame.
  auto call = stream_statement(c, "SELECT * {}", kSparqlAlpn, protocol::StatementLanguage::Sparql,
                               std::move(sink));
  auto done = run(runtime::timeout(std::chrono::seconds(30), std::move(call)));
  // `done` is the guard's result and `*done` the call's own. The first must hold a value, meaning
  // the call ended in time; the second must hold the sink's error.
  ASSERT_TRUE(done) << "still waiting for the node";
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().to_string(), "parse error: no room");
}

// An answer of more than 1.2 MB in its first batch, then `later` small ones, the last ending it.
json big_then_small(int later) {
  std::vector<std::vector<std::optional<std::string>>> big;
  // 1200 IRIs of more than 1000 bytes each come to over 1,200,000 bytes, which is above the 1 <<
  // 20 = 1,048,576 that the callers set as the writer's threshold. So the first batch alone
  // crosses it.
  for (int i = 0; i < 1200; ++i) {
    big.push_back({"<http://e/" + std::string(1000, 'a') + std::to_string(i) + ">"});
  }
  // This batch says that more follows, so `later` has to be at least 1 for the answer to have an
  // end.
  json steps = json::array({batch({"s"}, big, true)});
  for (int i = 0; i < later; ++i) {
    steps.push_back(batch({}, {{"<http://e/" + std::to_string(i) + ">"}}, i + 1 < later));
  }
  return steps;
}

// Past `writer_after_bytes` the writer takes over: the first batch is written on the reading
// side, every later one on one other thread, the writer's.
TEST_F(ServiceCalls, WriterTakesOverPastItsFirstBytes) {
  serve("zinq/sparql/1", big_then_small(4));
  QuicClient c = client();
  std::vector<std::thread::id> threads;  // the writer's alone once it started
  StatementSink sink;
  sink.writer_queue = 2;
  // Without this threshold the writer would start from the beginning and no batch would be written
  // on the reading side. The first batch is larger than the limit, so the change of threads falls
  // between the first and the second sink call.
  sink.writer_after_bytes = 1 << 20;
  sink.row_views = [&threads](const std::vector<std::string>&,
                              const RowBatchView&) -> std::expected<void, QuicClientError> {
    threads.push_back(std::this_thread::get_id());
    return {};
  };
  auto done = run(stream_statement(c, "SELECT * {}", kSparqlAlpn,
                                   protocol::StatementLanguage::Sparql, std::move(sink)));
  ASSERT_TRUE(done) << done.error().to_string();
  // One large batch and four small ones, with one sink call for each. The list has no lock because
  // the calls come one after another, even across the change of threads.
  ASSERT_EQ(threads.size(), 5u);
  EXPECT_NE(threads[1], threads[0]);
  // The comparison starts at index 2, as index 1 is the reference: the first call made by the
  // writer.
  for (std::size_t i = 2; i < threads.size(); ++i) EXPECT_EQ(threads[i], threads[1]) << i;
}

// A sink that throws on the writer thread: the call ends with that exception (the runtime
// gives it as a failed task with its text) instead of the program ending, and the client
// goes on to the next call.
TEST_F(ServiceCalls, SinkThrowingOnTheWriterThrowsFromTheCall) {
  serve("zinq/sparql/1", big_then_small(3));
  QuicClient c = client();
  StatementSink sink;
  sink.writer_queue = 2;
  sink.writer_after_bytes = 1 << 20;
  int calls = 0;
  sink.row_views = [&calls](const std::vector<std::string>&,
                            const RowBatchView&) -> std::expected<void, QuicClientError> {
    // The first call handles the large batch on the reading side. The second is the first one on
    // the writer thread, so the exception starts there and has to be carried over to the caller.
    if (++calls == 2) throw std::length_error("row too long");
    return {};
  };
  // Goes to block_on directly because the runtime's error is what the test wants to see; `run`
  // would unwrap it as if there were a value.
  auto done = rt.block_on(stream_statement(c, "SELECT * {}", kSparqlAlpn,
                                           protocol::StatementLanguage::Sparql, std::move(sink)));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), runtime::RuntimeError::Kind::TaskFailed);
  EXPECT_EQ(done.error().detail(), "row too long");
  // Three small batches were sent after the large one, but the sink must not be called again once
  // it has thrown.
  EXPECT_EQ(calls, 2);
  // The same runtime, and with it the same worker threads, now serves an ordinary call, which
  // shows that the exception left them usable.
  serve("zinq/sparql/1", json::array({batch({"s"}, {{"<http://e/1>"}}, false)}));
  QuicClient again = client();
  auto got = run(stream_statement_results(again, "SELECT * {}", kSparqlAlpn,
                                          protocol::StatementLanguage::Sparql));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->rows.size(), 1u);
}

// The runtime's two worker threads: each probe holds its worker until the other arrived.
asio::awaitable<std::thread::id> worker_id(std::latch* both) {
  // This blocks the thread itself instead of suspending the coroutine. With a suspension one
  // worker could run both probes and report the same id twice.
  both->arrive_and_wait();
  co_return std::this_thread::get_id();
}

// A sink with `rows` is written in place though it asks for a writer: its chunks and batches
// come on the runtime's own threads, in the answer's order.
TEST_F(ServiceCalls, RowsSinkIsWrittenInPlace) {
  // The count must equal the number of threads given to `rt`. With a higher count the probes would
  // block for good, with a lower one both could land on the same worker.
  std::latch both(2);
  std::thread::id other;
  // block_on holds its caller until the task is done, so the second probe needs a thread of its
  // own: two calls in a row from the test thread would leave the first waiting at the latch.
  std::thread probing([&] { other = rt.block_on(worker_id(&both)).value(); });
  // The elements of a braced list are evaluated from left to right. The first probe therefore
  // completes before the join, and `other` is read only after the join, when the probing thread
  // has finished writing it.
  const std::set<std::thread::id> workers = {rt.block_on(worker_id(&both)).value(),
                                             (probing.join(), other)};
  ASSERT_EQ(workers.size(), 2u);
  auto chunk = [](char c, bool more) {
    return step(MessageType::FormattedResultChunk,
                protocol::FormattedResultChunk{"text/csv", {std::uint8_t(c)}, more, false});
  };
  // Chunks and batches alternate so that the order between the two callbacks is checked as well as
  // the order within each. Everything but the last batch says that more follows.
  serve("zinq/sparql/1", json::array({chunk('a', true), batch({"s"}, {{"<http://e/1>"}}, true),
                                      chunk('b', true), batch({}, {{"<http://e/2>"}}, false)}));
  QuicClient c = client();
  std::string seen;
  std::set<std::thread::id> threads;
  StatementSink sink;
  // Asks for a writer although `rows` is set; the thread ids collected below show that no extra
  // thread was used.
  sink.writer_queue = 2;
  sink.chunk = [&](protocol::FormattedResultChunk&& got) -> std::expected<void, QuicClientError> {
    threads.insert(std::this_thread::get_id());
    seen += std::string(got.data.begin(), got.data.end()) + ";";
    return {};
  };
  sink.rows = [&](const std::vector<std::string>&,
                  std::vector<std::vector<std::optional<std::string>>>&& rows)
      -> std::expected<void, QuicClientError> {
    threads.insert(std::this_thread::get_id());
    seen += *rows.at(0).at(0) + ";";
    return {};
  };
  auto done = run(stream_statement(c, "SELECT * {}", kSparqlAlpn,
                                   protocol::StatementLanguage::Sparql, std::move(sink)));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(seen, "a;<http://e/1>;b;<http://e/2>;");
  // The set of workers contains neither the test's own thread nor any thread started for writing,
  // so a callback made from either would fail here.
  for (const auto& id : threads) EXPECT_TRUE(workers.contains(id));
}

TEST_F(ServiceCalls, NoWorkspaceNoRequest) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 not installed";
  // Only the SPARQL service is scripted, although the test also tries an import. That is enough
  // because both calls are refused in the client; the check at the end confirms that no statement
  // was recorded.
  serve("zinq/sparql/1", json::array({batch({}, {}, false)}));
  QuicClient c = client(false);
  auto got = run(stream_statement_results(c, "ASK {}", kSparqlAlpn, protocol::StatementLanguage::Sparql));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "zinq/sparql/1: " + std::string(kNoWorkspaceText));
  // The source reports its end at once and the size is 0, so the missing workspace is the one
  // thing that can stop this upload. The error names the graph store's ALPN, as the statement
  // error names its own.
  auto import = run(graph_store_put_stream(
      c, "urn:g", "text/turtle", [](std::span<std::uint8_t>) -> std::expected<std::size_t, std::string> { return 0; }, 0));
  ASSERT_FALSE(import);
  EXPECT_EQ(import.error().to_string(), "zinq/graph-store/1: " + std::string(kNoWorkspaceText));
  check_requests("assert reqs('zinq/sparql/1') == []\n");
}

TEST_F(ServiceCalls, QueryCommandWritesRowsAsTheyCome) {
  struct Case {
    const char* name;
    json steps;
    OutputFormat format;
    std::string expect;  // output, "|", the returned text
  };
  // In TSV terms lose their marks: IRIs the brackets, `"l"@en` its quotes and language, `_:b1` its
  // prefix, and an unbound cell is empty. In JSON an unbound variable is left out, so a row with
  // none bound is {}. A boolean is returned and not written. A batch is converted before any of it
  // is written: with a good row and then TRUE in one batch, the good row does not appear, and a
  // bad first batch leaves out even the header line.
  const std::vector<Case> cases = {
      {"tsv over batches",
       json::array({batch({"s", "o"}, {{"<http://e/a>", "\"x\\ty\""}}, true), heartbeat(),
                    batch({}, {{"_:b1", std::nullopt}, {"\"l\"@en"}}, false)}),
       OutputFormat::Tsv, "s\to\nhttp://e/a\tx\\ty\nb1\t\nl\t\n|"},
      {"json", json::array({batch({"s", "o"}, {{"<http://e/a>", "\"say \\\"hi\\\"\""}, {std::nullopt, std::nullopt}}, false)}),
       OutputFormat::Json, "{\"s\": \"http://e/a\", \"o\": \"say \\\"hi\\\"\"}\n{}\n|"},
      {"ask true", json::array({batch({"result"}, {}, true), batch({}, {{"true"}}, false)}), OutputFormat::Tsv,
       "|true"},
      {"result rows that are not an answer",
       json::array({batch({"result"}, {{"<http://e/1>"}}, true), batch({}, {{"<http://e/2>"}}, false)}),
       OutputFormat::Tsv, "result\nhttp://e/1\nhttp://e/2\n|"},
      {"error after rows leaves them",
       json::array({batch({"s"}, {{"<http://e/1>"}}, true),
                    step(MessageType::StatementError, protocol::StatementError{"CANCELLED", "stop"})}),
       OutputFormat::Tsv, "s\nhttp://e/1\n|error: server error (CANCELLED): stop"},
      {"bad term", json::array({batch({"s"}, {{"TRUE"}}, false)}), OutputFormat::Tsv,
       "|error: parse error: unrecognised term format: TRUE"},
      // The term was read first: the node's later error does not overtake it.
      {"bad term before an error frame",
       json::array({batch({"s"}, {{"<http://e/1>"}}, true),
                    batch({}, {{"<http://e/2>"}, {"TRUE"}}, true),
                    batch({}, {{"<http://e/3>"}}, true),
                    step(MessageType::StatementError,
                         protocol::StatementError{"CANCELLED", "stop"})}),
       OutputFormat::Tsv, "s\nhttp://e/1\n|error: parse error: unrecognised term format: TRUE"},
      {"error after many batches leaves them all",
       json::array({batch({"s"}, {{"<http://e/1>"}}, true), batch({}, {{"<http://e/2>"}}, true),
                    batch({}, {{"<http://e/3>"}}, true), batch({}, {{"<http://e/4>"}}, true),
                    batch({}, {{"<http://e/5>"}}, true), batch({}, {{"<http://e/6>"}}, true),
                    step(MessageType::StatementError,
                         protocol::StatementError{"CANCELLED", "stop"})}),
       OutputFormat::Tsv,
       "s\nhttp://e/1\nhttp://e/2\nhttp://e/3\nhttp://e/4\nhttp://e/5\nhttp://e/6\n"
       "|error: server error (CANCELLED): stop"},
      {"formatted chunks",
       json::array({step(MessageType::FormattedResultChunk, protocol::FormattedResultChunk{"text/csv", {'a', ','}, true, false}),
                    heartbeat(),
                    step(MessageType::FormattedResultChunk, protocol::FormattedResultChunk{"text/csv", {'b', '\n'}, false, false})}),
       OutputFormat::Tsv, "a,b\n|"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    serve("zinq/sparql/1", k.steps);
    QuicClient c = client();
    // The branch is left unset; the query text plays no part in the answers, which come from the
    // script, but it is a SELECT and so the rows are written as a table.
    EXPECT_EQ(query_output(c, ClientQuery{"SELECT * {}", std::nullopt, k.format}), k.expect);
  }
}

// Past its first mebibyte an answer is written by the writer thread: the same lines, and the
// same order of errors (a term that does not read comes before the node's later error).
TEST_F(ServiceCalls, QueryCommandPastItsFirstMebibyte) {
  const std::string long_name(1000, 'a');
  std::vector<std::vector<std::optional<std::string>>> big;
  std::string lines = "s\n";
  // The expected lines are built in the same loop as the rows. 1200 rows of over 1000 bytes push
  // the first batch past the mebibyte, so the small batches after it are the ones the writer
  // handles.
  for (int i = 0; i < 1200; ++i) {
    big.push_back({"<http://e/" + long_name + std::to_string(i) + ">"});
    lines += "http://e/" + long_name + std::to_string(i) + "\n";
  }
  const json stop =
      step(MessageType::StatementError, protocol::StatementError{"CANCELLED", "stop"});
  struct Case {
    const char* name;
    json steps;
    std::string expect;
  };
  // In the bad term case e/3 reads well but shares its batch with TRUE, so neither it nor e/4 from
  // the following batch is written. The last line is e/2, from the batch before, and the term's
  // error is reported although the node sent its own afterwards.
  const std::vector<Case> cases = {
      {"rows",
       json::array({batch({"s"}, big, true), batch({}, {{"<http://e/2>"}}, true), heartbeat(),
                    batch({}, {{"<http://e/3>"}}, false)}),
       lines + "http://e/2\nhttp://e/3\n|"},
      {"bad term before an error frame",
       json::array({batch({"s"}, big, true), batch({}, {{"<http://e/2>"}}, true),
                    batch({}, {{"<http://e/3>"}, {"TRUE"}}, true),
                    batch({}, {{"<http://e/4>"}}, true), stop}),
       lines + "http://e/2\n|error: parse error: unrecognised term format: TRUE"},
      {"error frame after rows",
       json::array({batch({"s"}, big, true), batch({}, {{"<http://e/2>"}}, true), stop}),
       lines + "http://e/2\n|error: server error (CANCELLED): stop"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    serve("zinq/sparql/1", k.steps);
    QuicClient c = client();
    EXPECT_EQ(query_output(c, ClientQuery{"SELECT * {}", std::nullopt, OutputFormat::Tsv}),
              k.expect);
  }
}

// A CONSTRUCT or DESCRIBE answer is a graph: written as N-Triples (tsv) or as JSON lines of
// N-Triples terms, which rdflib reads back as the expected graph, blank nodes and literal
// forms included. The same rows answering a SELECT stay rows of texts.
TEST_F(ServiceCalls, GraphAnswersAreWrittenAsTheirTriples) {
  if (std::system("/usr/bin/python3 -c 'import rdflib' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-rdflib not installed";
  }
  const std::vector<std::string> spo = {"subject", "predicate", "object"};
  const auto steps = json::array(
      {batch(spo,
             {{"<http://e/a>", "<http://e/p>", "_:b1"},
              {"_:b1", "<http://e/name>", "\"say \\\"hi\\\"\\nback\\\\slash\\ttab\""},
              {"_:b1", "<http://e/p>", "_:weird.label-\\u00e9"},
              {"_:weird.label-\\u00e9", "<http://e/age>", "\"52\"^^<http://www.w3.org/2001/XMLSchema#integer>"}},
             true),
       heartbeat(),
       batch({},
             {{"_:weird.label-\\u00e9", "<http://e/name>", "\"Ada\"@en-GB"},
              {"<http://e/a>", "<http://e/note>", "\"plain\"^^<http://www.w3.org/2001/XMLSchema#string>"},
              {"<http://e/a%20b>", "<http://e/p>", "<http://e/c>"},
              {"_:", "<http://e/p>", "\"caf\\u00e9\""},
              // No RDF triples: a literal subject, a blank predicate, an unbound object.
              {"\"lit\"", "<http://e/p>", "<http://e/c>"},
              {"<http://e/a>", "_:p", "<http://e/c>"},
              {"<http://e/a>", "<http://e/p>", std::nullopt}},
             false)});
  // Eight triples from eleven rows, the last three being left out. The blank labels here are free
  // to choose, since the graphs are compared by structure. The note's xsd:string type is the one a
  // plain literal has anyway, so it is written here without it.
  const char* want =
      "<http://e/a> <http://e/p> _:one .\n"
      "_:one <http://e/name> \"say \\\"hi\\\"\\nback\\\\slash\\ttab\" .\n"
      "_:one <http://e/p> _:two .\n"
      "_:two <http://e/age> \"52\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n"
      "_:two <http://e/name> \"Ada\"@en-GB .\n"
      "<http://e/a> <http://e/note> \"plain\" .\n"
      "<http://e/a%20b> <http://e/p> <http://e/c> .\n"
      "_:three <http://e/p> \"caf\\u00E9\" .\n";
  std::ofstream(dir_ / "want.nt") << want;
  struct Case {
    const char* query;
    OutputFormat format;
    const char* form;
  };
  // Both queries contain the word "select" where it does not count: once as a prefix name, once in
  // a comment. Together with the lowercase `describe` they show that the form is taken from the
  // actual query keyword, in any letter case.
  for (const Case& k : {Case{"PREFIX select: <http://e/select#> CONSTRUCT { ?s ?p ?o } WHERE { ?s ?p ?o }",
                             OutputFormat::Tsv, "nt"},
                        Case{"# SELECT\ndescribe <http://e/a>", OutputFormat::Json, "json"}}) {
    SCOPED_TRACE(k.query);
    serve("zinq/sparql/1", steps);
    QuicClient c = client();
    const std::string out = query_output(c, ClientQuery{k.query, std::nullopt, k.format});
    // Text after the bar would be a returned message or an error. A bar at the very end means that
    // the whole answer went to the output, and the bar is cut off below before the file is
    // compared.
    ASSERT_TRUE(out.ends_with("|")) << out;
    std::ofstream(dir_ / "answer") << out.substr(0, out.size() - 1);
    // The data directory is a macro that expands to a string literal, so the compiler joins it
    // with the literals on either side. `form` tells the script which of the two output formats it
    // is reading.
    const std::string cmd = "/usr/bin/python3 " ZINQ_TEST_DATA_DIR "/graph_isomorphic.py '" +
                            (dir_ / "answer").string() + "' " + k.form + " '" + (dir_ / "want.nt").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << out;
  }
  // A SELECT whose variables happen to be subject, predicate and object is a table.
  serve("zinq/sparql/1", json::array({batch(spo, {{"<http://e/a>", "<http://e/p>", "_:b1"}}, false)}));
  QuicClient c = client();
  EXPECT_EQ(query_output(c, ClientQuery{"SELECT ?subject ?predicate ?object { ?subject ?predicate ?object }",
                                        std::nullopt, OutputFormat::Tsv}),
            "subject\tpredicate\tobject\nhttp://e/a\thttp://e/p\tb1\n|");
}

TEST_F(ServiceCalls, ExplainAndUpdateBodies) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 not installed";
  // The same one-cell answer serves both commands: explain returns the cell as its text, while
  // update gives its fixed sentence and does not show the cell.
  serve("zinq/sparql/1", json::array({batch({"plan"}, {{"Scan ?s"}}, false)}));
  QuicClient c = client();
  EXPECT_EQ(query_output(c, ClientExplain{"# SELECT in a comment\nSELECT * {}", core::parse_branch_ref("dev").value()}),
            "|Scan ?s");
  EXPECT_EQ(query_output(c, ClientUpdate{"INSERT DATA {}", std::nullopt}), "|Update executed successfully.");
  // EXPLAIN goes before the query keyword and after the leading comment; put at the very start it
  // would have shared no line with the query. The update was given no branch and still sends
  // 'dev': the branch named by the explain stays with the client for later commands.
  check_requests(
      "a, b = reqs('zinq/sparql/1')\n"
      "assert a['query'] == '# SELECT in a comment\\nEXPLAIN SELECT * {}', a['query']\n"
      "assert a['branch'] == 'dev' and b['branch'] == 'dev'\n"
      "assert b['query'] == 'INSERT DATA {}'\n");
  // Two ways to get no plan, an answer without rows and a row with an unbound cell. Both give
  // empty text and no error.
  for (auto steps : {json::array({batch({}, {}, false)}), json::array({batch({"plan"}, {{std::nullopt}}, false)})}) {
    serve("zinq/sparql/1", steps);
    QuicClient e = client();
    EXPECT_EQ(query_output(e, ClientExplain{"SELECT * {}", std::nullopt}), "|");
  }
}

// ---------------------------------------------------------------------------------------
// Graph store.

json gsp_answer(bool success, std::optional<std::string> error, std::optional<std::uint64_t> quads) {
  // Every answer carries the branch id "b-1", also the failures; the large upload test reads it
  // back. The error text and the quad count are optional so that a script can leave them out and
  // show what the client puts in their place.
  protocol::GraphStoreResponse r;
  r.success = success;
  r.error = std::move(error);
  r.quad_count = quads;
  r.branch_id = "b-1";
  return step(MessageType::GraphStoreResponse, r);
}

TEST_F(ServiceCalls, ImportSendsTheFileAfterItsRequest) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 not installed";
  serve("zinq/graph-store/1", json::array({heartbeat(), gsp_answer(true, std::nullopt, 2)}), json::object());
  const auto file = dir_ / "data.ttl";
  // Each line is 30 bytes long, counting the line break, which gives the 60 bytes that the message
  // and the recorded body must both show. Changing this text means changing both numbers.
  std::ofstream(file) << "<http://e/a> <http://e/p> 1 .\n<http://e/a> <http://e/p> 2 .\n";
  QuicClient c = client();
  c.forwarded_api_key = "key-9";
  EXPECT_EQ(query_output(c, ClientImport{file.string(), std::nullopt, core::parse_branch_ref("stage").value()}),
            "|Imported " + file.string() + " (60 bytes) into default graph.");
  const auto empty = dir_ / "empty.rdf";
  // Creates the file and leaves it empty. An empty import is still sent, as a request followed by
  // a body of 0 bytes.
  std::ofstream(empty).close();
  EXPECT_EQ(query_output(c, ClientImport{empty.string(), "urn:g:1", std::nullopt}),
            "|Imported " + empty.string() + " (0 bytes) into urn:g:1.");
  // Only the first 20 characters are compared, up to "Failed to st", so the path and the system's
  // wording stay out of the expectation. The missing file must not lead to a request: the check
  // below unpacks exactly two.
  EXPECT_EQ(query_output(c, ClientImport{(dir_ / "missing.nt").string(), std::nullopt, std::nullopt}).substr(0, 20),
            "|error: Failed to st");
  // With no graph named the request carries the IRI 'urn:zinq:graph:default', while the message to
  // the user says "default graph". The content type follows the suffix, .ttl and .rdf here.
  // `triples` stays null because the data travels as the body.
  check_requests(
      "(a, b), (ra, rb) = reqs('zinq/graph-store/1'), rows('zinq/graph-store/1')\n"
      "assert list(a) == ['operation', 'graph_iri', 'content_type', 'triples', 'session_token',\n"
      "    'workspace_id', 'target_branch', 'async_mode', 'forwarded_api_key', 'sync'], list(a)\n"
      "assert a['operation'] == 'Put' and a['graph_iri'] == 'urn:zinq:graph:default'\n"
      "assert a['content_type'] == 'text/turtle' and a['triples'] is None\n"
      "assert a['session_token'] == 'tok-1' and a['workspace_id'] == '" + std::string(kWorkspace) + "'\n"
      "assert a['target_branch'] == 'stage' and a['async_mode'] is False and a['sync'] is True\n"
      "assert ra['body_bytes'] == 60\n"
      "assert open(os.path.join(d, ra['body']), 'rb').read().startswith(b'<http://e/a> <http://e/p> 1 .')\n"
      "assert b['graph_iri'] == 'urn:g:1' and b['content_type'] == 'application/rdf+xml'\n"
      "assert rb['body_bytes'] == 0\n");
}

TEST_F(ServiceCalls, LargeUploadGoesInChunksWithTwoProgressEvents) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 not installed";
  serve("zinq/graph-store/1", json::array({gsp_answer(true, std::nullopt, 7)}), json::object());
  QuicClient c = client();
  // 25 MiB is chosen to pass the 10 and 20 MiB marks and to end short of a third.
  const std::uint64_t size = 25u << 20;
  std::uint64_t produced = 0;
  ByteSource source = [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
    // Gives out no more than the buffer holds and no more than is left. Once everything was
    // produced n is 0, which is how a source reports its end.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - produced));
    std::fill_n(buffer.begin(), n, std::uint8_t{'x'});
    produced += n;
    return n;
  };
  std::uint64_t last = 0;
  std::uint64_t largest = 0;
  std::vector<std::uint64_t> events;
  UploadObserver observer;
  observer.on_progress = [&](std::uint64_t sent, std::uint64_t total) {
    // The difference between two reports is the size of one step. The largest must equal
    // kUploadChunkBytes, which shows that the upload goes out in pieces of that size and is not
    // reported in one jump.
    largest = std::max(largest, sent - last);
    last = sent;
    EXPECT_EQ(total, size);
  };
  observer.on_progress_event = [&](std::uint64_t sent) { events.push_back(sent); };
  auto put = run(graph_store_put_stream(c, "urn:g", "application/n-triples", source, size, observer));
  ASSERT_TRUE(put) << put.error().to_string();
  EXPECT_EQ(put->quad_count, 7u);
  EXPECT_EQ(put->branch_id, "b-1");
  EXPECT_EQ(last, size);
  EXPECT_EQ(largest, kUploadChunkBytes);
  // Progress events come at every 10 MiB and not at the end: 25 MiB gives 10 and 20, and the
  // finish is seen only through on_progress, whose last value must be the full size.
  EXPECT_EQ(events, (std::vector<std::uint64_t>{10u << 20, 20u << 20}));
  check_requests("assert rows('zinq/graph-store/1')[0]['body_bytes'] == 25 * 1048576\n");
}

TEST_F(ServiceCalls, GraphStoreAnswers) {
  struct Case {
    const char* name;
    json steps;
    std::optional<json> body;
    std::chrono::milliseconds wait;
    std::string expect;
  };
  using std::chrono::milliseconds;
  // Six heartbeats 150 ms apart take 900 ms in all, longer than the 600 ms wait used for this
  // script, while every single gap is well below it. The case passes only if a heartbeat starts
  // the wait anew.
  json slow_heartbeats = json::array();
  for (int i = 0; i < 6; ++i) {
    slow_heartbeats.push_back(json{{"delay_ms", 150}});
    slow_heartbeats.push_back(heartbeat());
  }
  slow_heartbeats.push_back(gsp_answer(true, std::nullopt, 3));
  // In the first case the stub answers after 1 MiB of a 4 MiB body, so the client has to notice
  // the refusal while it is still sending. A success without a quad count is reported as 0 and a
  // failure without text as "unknown error". In the last case the stub stays silent for 4000 ms
  // against a wait of 300 ms.
  const std::vector<Case> cases = {
      {"answer mid-upload", json::array({gsp_answer(false, "document too large", std::nullopt)}),
       json{{"after_bytes", 1 << 20}}, kGraphStoreAnswerWait, "server error (GSP_ERROR): document too large"},
      {"failure without text", json::array({gsp_answer(false, std::nullopt, std::nullopt)}), json::object(),
       kGraphStoreAnswerWait, "server error (GSP_ERROR): unknown error"},
      {"no quad count", json::array({gsp_answer(true, std::nullopt, std::nullopt)}), json::object(),
       kGraphStoreAnswerWait, "quads 0"},
      {"wrong kind", json::array({frame_step(101, "a0")}), json::object(), kGraphStoreAnswerWait,
       "zinq/graph-store/1: expected GraphStoreResponse, got WorkspaceResponse"},
      {"heartbeats keep the wait", slow_heartbeats, json::object(), milliseconds(600), "quads 3"},
      {"silence", json::array({json{{"delay_ms", 4000}}, gsp_answer(true, std::nullopt, 1)}), json::object(),
       milliseconds(300), "zinq/graph-store/1: GSP response timeout"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    serve("zinq/graph-store/1", k.steps, k.body);
    QuicClient c = client();
    const std::uint64_t size = 4u << 20;
    // Counter and source belong to one case. Shared between cases, the second upload would find
    // the source already used up.
    std::uint64_t produced = 0;
    ByteSource source = [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - produced));
      std::fill_n(buffer.begin(), n, std::uint8_t{'y'});
      produced += n;
      return n;
    };
    auto put = run(graph_store_put_stream(c, "urn:g", "text/turtle", source, size, {}, k.wait));
    EXPECT_EQ(put ? "quads " + std::to_string(put->quad_count) : put.error().to_string(), k.expect);
  }
}

TEST(UploadContentType, BySuffix) {
  // The suffix is compared with its letter case, so "a.TTL" is not Turtle and gets the fallback,
  // N-Triples. "ttl" has no dot and is no suffix either.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.ttl", "text/turtle"},           {"a.TTL", "application/n-triples"},
      {"a.nq", "application/n-quads"},    {"a.trig", "application/trig"},
      {"a.rdf", "application/rdf+xml"},   {"a.nt", "application/n-triples"},
      {"ttl", "application/n-triples"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(upload_content_type(path), type) << path;
}

// ---------------------------------------------------------------------------------------
// Logs.

protocol::LogEvent log_event(std::string message) {
  protocol::LogEvent e;
  e.timestamp_us = 1'700'000'000'000'000;
  e.event.metadata = {"event", "zinq_network::handler::logs", protocol::LogLevel::Info, std::nullopt, 12, std::nullopt};
  // The message must be the first field: LogStreams reads `fields.at(0)` and expects text there.
  // The numeric field after it makes sure that an event with mixed value types decodes.
  e.event.fields.push_back({"message", protocol::LogValue{protocol::LogValue::Str{std::move(message)}}});
  e.event.fields.push_back({"n", protocol::LogValue{protocol::LogValue::U64{3}}});
  return e;
}

TEST_F(ServiceCalls, LogStreams) {
  using Batch = protocol::LogEventBatch;
  struct Case {
    const char* name;
    json steps;
    std::string expect;
  };
  // A batch without events that is not final is handed on as an empty list, "[]". A final batch
  // with events is delivered first and the end comes on the next read; a final batch without
  // events is the end at once. A finished stream and a connection closed with code 0 also count as
  // a normal end.
  const std::vector<Case> cases = {
      {"batches then final",
       json::array({step(MessageType::LogEventBatch, Batch{{log_event("a")}, false}),
                    step(MessageType::LogEventBatch, Batch{{}, false}),
                    step(MessageType::LogEventBatch, Batch{{log_event("b"), log_event("c")}, true})}),
       "[a][][b,c]end"},
      {"final without events", json::array({step(MessageType::LogEventBatch, Batch{{}, true})}), "end"},
      {"finished at once", json::array({json{{"fin", true}}}), "end"},
      {"connection closed", json::array({step(MessageType::LogEventBatch, Batch{{log_event("a")}, false}),
                                         json{{"delay_ms", 50}}, json{{"close", 0}}}),
       "[a]end"},
      {"heartbeat", json::array({heartbeat()}), "zinq/logs/1: expected LogEventBatch, got Heartbeat"},
      // A caller that is not the node's operator is refused with the node's own words.
      {"refused",
       json::array({step(MessageType::StatementError,
                         protocol::StatementError{"UNAUTHORIZED", "operator only"})}),
       "server error (UNAUTHORIZED): operator only"},
      {"oversized frame", json::array({json{{"bytes_hex", "01000001"}}}), "zinq/logs/1: frame too large"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    serve("zinq/logs/1", k.steps);
    QuicClient c = client();
    protocol::LogsRequest request;
    request.follow = true;
    // The lambda is called on the spot, and its closure lives until the end of this full
    // expression. As `run` waits inside that expression, the captured references stay valid for
    // the whole coroutine.
    auto seen = run([&]() -> asio::awaitable<std::string> {
      auto stream = co_await open_log_stream(c, request);
      if (!stream) co_return stream.error().to_string();
      std::string out;
      for (;;) {
        auto events = co_await read_log_event_batch(*stream);
        // Two layers again: a missing outer value is an error, a missing inner one the end of the
        // stream. The text collected so far is kept in both cases, so the expectation also shows
        // what came before.
        if (!events) co_return out + events.error().to_string();
        if (!*events) co_return out + "end";
        out += "[";
        for (std::size_t i = 0; i < (*events)->size(); ++i) {
          const auto& field = (**events)[i].event.fields.at(0).value.value;
          out += (i ? "," : "") + std::get<protocol::LogValue::Str>(field).value;
        }
        out += "]";
      }
    }());
    EXPECT_TRUE(seen.starts_with(k.expect)) << seen;
  }
}

TEST_F(ServiceCalls, LogsRequestShape) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 not installed";
  // The final batch without events lets each stream end at its first read, so the loop below needs
  // no frames of its own.
  serve("zinq/logs/1", json::array({step(MessageType::LogEventBatch, protocol::LogEventBatch{{}, true})}));
  for (bool token : {false, true}) {
    QuicClient c = client();
    if (!token) c.session_token.reset();
    protocol::LogsRequest request;
    request.follow = token;
    if (token) {
      request.tail = 100;
      request.level = protocol::LogLevel::Warn;
      request.target_filter = "zinq_network";
    }
    auto stream = run(open_log_stream(c, request));
    ASSERT_TRUE(stream);
    EXPECT_FALSE(run(read_log_event_batch(*stream)).value());
  }
  // The filters that were not set are sent as null, while the session token is left out when
  // missing. The first request is compared as a whole, so an extra key would fail it too.
  check_requests(
      "a, b = reqs('zinq/logs/1')\n"
      "assert a == {'follow': False, 'tail': None, 'since': None, 'level': None, 'target_filter': None}, a\n"
      "assert list(b) == ['follow', 'tail', 'since', 'level', 'target_filter', 'session_token'], b\n"
      "assert b['tail'] == 100 and b['level'] == 'Warn' and b['target_filter'] == 'zinq_network'\n"
      "assert b['session_token'] == 'tok-1' and b['follow'] is True\n");
}

// ---------------------------------------------------------------------------------------
// Workspaces and workspace queries.

json workspace_answer(protocol::WorkspaceResult result) {
  return step(MessageType::WorkspaceResponse, protocol::WorkspaceResponse{1, std::move(result)});
}

TEST_F(ServiceCalls, WorkspaceRequestShapes) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 not installed";
  // One Ack answers all five calls. It suits the two retention changes but not the list and detail
  // calls, which fail on the payload; their requests have been recorded by then, and those are
  // what the check reads.
  serve("zinq/workspace/1", json::array({workspace_answer({protocol::WorkspaceResult::Ok{
                                protocol::WorkspacePayload{protocol::WorkspacePayload::Ack{}}}})}));
  const auto id = core::parse_workspace_id(kWorkspace).value();
  using Op = protocol::WorkspaceOperation;
  QuicClient bare = client();
  bare.session_token.reset();
  EXPECT_TRUE(run(send_workspace_request(bare, Op{Op::SetRetention{id, {protocol::RetentionPolicy::AlwaysLoaded{}}}})));
  QuicClient c = client();
  EXPECT_TRUE(run(send_workspace_request(c, Op{Op::SetRetention{id, {protocol::RetentionPolicy::OnDemand{300}}}})));
  protocol::WorkspaceFilter filter;
  filter.caller_did = "did:key:z6Mk";
  auto list = run(request_workspace_list(c, filter));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().to_string(), "zinq/workspace/1: expected WorkspaceList payload, got Ack");
  // Sent a second time with a kind set, to show that `kinds` is left out when empty and added
  // after the other filter fields when not.
  filter.kinds = {protocol::WorkspaceKind::Wallet};
  (void)run(request_workspace_list(c, filter));
  auto detail = run(request_workspace_detail(c, id));
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().to_string(), "zinq/workspace/1: expected WorkspaceDetail payload, got Ack");
  // A policy without data is written as a bare string, one with data as a map with a single key:
  // 'AlwaysLoaded' against {'OnDemand': {'idle_ttl': 300}}. The scope was never set by the test
  // and still travels, as 'All'.
  check_requests(
      "a, b, l1, l2, i = reqs('zinq/workspace/1')\n"
      "assert a == {'version': 1, 'operation': {'SetRetention': {'workspace_id': '" + std::string(kWorkspace) +
      "', 'policy': 'AlwaysLoaded'}}}, a\n"
      "assert list(b) == ['version', 'operation', 'session_token'] and b['session_token'] == 'tok-1'\n"
      "assert b['operation']['SetRetention']['policy'] == {'OnDemand': {'idle_ttl': 300}}\n"
      "assert l1['operation'] == {'List': {'filter': {'caller_did': 'did:key:z6Mk', 'scope': 'All'}}}, l1\n"
      "assert list(l2['operation']['List']['filter']) == ['caller_did', 'scope', 'kinds']\n"
      "assert l2['operation']['List']['filter']['kinds'] == ['wallet'], l2\n"
      "assert i['operation'] == {'Info': {'workspace_id': '" + std::string(kWorkspace) + "'}}\n");
}

TEST_F(ServiceCalls, WorkspaceAnswers) {
  const auto id = core::parse_workspace_id(kWorkspace).value();
  struct Case {
    const char* name;
    json steps;
    std::string expect;
  };
  // The same call has three possible outcomes here: the node's own error, which keeps its code and
  // words, a frame of another kind, which is reported with the ALPN and both type names, and a
  // proper member list.
  const std::vector<Case> cases = {
      {"error answer", json::array({workspace_answer({protocol::WorkspaceResult::Error{
                           {"UNAUTHORIZED", "invalid or expired session token"}}})}),
       "server error (UNAUTHORIZED): invalid or expired session token"},
      {"task answer", json::array({frame_step(191, "a0")}),
       "zinq/workspace/1: expected WorkspaceResponse, got TaskResponse"},
      {"members", json::array({workspace_answer({protocol::WorkspaceResult::Ok{protocol::WorkspacePayload{
                      protocol::WorkspacePayload::Members{{{"did:key:a", "Owner", "active"}}}}}})}),
       "did:key:a Owner active"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    serve("zinq/workspace/1", k.steps);
    QuicClient c = client();
    auto members = run(request_workspace_members(c, id));
    EXPECT_EQ(members ? members->at(0).did + " " + members->at(0).role + " " + members->at(0).state
                      : members.error().to_string(),
              k.expect);
  }
}

TEST_F(ServiceCalls, WorkspaceQueryStreams) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 not installed";
  // The answer is a frame of the wrong kind on purpose. It ends the read at once with a known
  // error, and the test can concentrate on the requests.
  serve("zinq/workspace-query/1", json::array({frame_step(174, "a0")}));
  QuicClient c = client();
  auto read_first = [&](std::vector<protocol::WorkspaceCriterion> criteria) {
    return run([&]() -> asio::awaitable<std::string> {
      std::optional<std::string> token, key;
      // The two numbers arrive as max_results = 10 and ttl = 1, in this order. Both have plain
      // integer values, so swapping them would go unnoticed by the compiler; the check below tells
      // them apart.
      auto stream = co_await open_workspace_query_stream(c, criteria, 10, 1, std::move(token), std::move(key));
      if (!stream) co_return stream.error().to_string();
      auto item = co_await read_workspace_query_item(*stream);
      co_return item ? std::string(*item ? "item" : "end") : item.error().to_string();
    }());
  };
  const std::string wrong = "zinq/workspace-query/1: expected WorkspaceQueryStreamItem or WorkspaceQueryStreamEnd, got NodeQueryStreamEnd";
  EXPECT_EQ(read_first({}), wrong);
  EXPECT_EQ(read_first({protocol::WorkspaceCriterion{protocol::WorkspaceCriterion::IsPublic{}},
                        protocol::WorkspaceCriterion{protocol::WorkspaceCriterion::NamePrefix{"lab"}}}),
            wrong);
  // An empty list of criteria leaves the field out. The id is 16 bytes with the version 4 bits of
  // a random UUID, in the upper half of byte 6, and the variant bits 10 at the top of byte 8.
  // Every request needs its own id, so the two must differ.
  check_requests(
      "a, b = reqs('zinq/workspace-query/1')\n"
      "assert list(a) == ['version', 'request_id', 'ttl', 'max_results'], a\n"
      "assert a['version'] == 1 and a['ttl'] == 1 and a['max_results'] == 10\n"
      "assert b['criteria'] == ['IsPublic', {'NamePrefix': 'lab'}], b\n"
      "ids = [a['request_id'], b['request_id']]\n"
      "assert all(len(i) == 16 and i[6] >> 4 == 4 and i[8] >> 6 == 2 for i in ids) and ids[0] != ids[1]\n");
}

// ---------------------------------------------------------------------------------------
// Tasks, custody, wallets.

json task_answer(protocol::TaskResult result) {
  return step(MessageType::TaskResponse, protocol::TaskResponse{1, std::move(result)});
}

TEST_F(ServiceCalls, TaskCalls) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 not installed";
  // A task error is reported with the ALPN in front, "zinq/task/1: FORBIDDEN: not yours", unlike
  // the "server error (CODE)" form of the workspace and graph store calls.
  serve("zinq/task/1", json::array({task_answer({protocol::TaskResult::Error{"FORBIDDEN", "not yours"}})}));
  QuicClient c = client();
  c.session_token.reset();
  auto list = run(task_list_request(c, std::nullopt, std::nullopt));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().to_string(), "zinq/task/1: FORBIDDEN: not yours");
  (void)run(task_list_request(c, "w1", protocol::TaskState::Running));
  QuicClient t = client();
  (void)run(journal_request(t, std::nullopt, std::nullopt, 50));
  // Here the operation is a map with its name under 'op', and filters that were not set are left
  // out instead of sent as null. Comparing whole dictionaries ignores the order of keys but
  // catches any extra one.
  check_requests(
      "a, b, j = reqs('zinq/task/1')\n"
      "assert a == {'version': 1, 'operation': {'op': 'list'}}, a\n"
      "assert b['operation'] == {'op': 'list', 'status': 'running', 'workspace_id': 'w1'}, b\n"
      "assert j == {'version': 1, 'operation': {'op': 'journal', 'limit': 50}, 'session_token': 'tok-1'}, j\n");
  // A valid task answer, but not one that fits a journal request. The client must refuse it, and
  // the checks below ask for the fixed beginning of the text and the task id somewhere in it,
  // leaving the wording between them open.
  serve("zinq/task/1", json::array({task_answer({protocol::TaskResult::Cancelled{"urn:zinq:task:00000000000000ab"}})}));
  QuicClient d = client();
  auto journal = run(journal_request(d, 4, std::nullopt, 10));
  ASSERT_FALSE(journal);
  EXPECT_TRUE(journal.error().to_string().starts_with("zinq/task/1: unexpected result: ")) << journal.error().to_string();
  EXPECT_NE(journal.error().to_string().find("urn:zinq:task:00000000000000ab"), std::string::npos);
}

TEST_F(ServiceCalls, CustodyAndWalletCalls) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 not installed";
  serve("zinq/custody/1", json::array({step(MessageType::CustodyResponse,
                                            protocol::CustodyResponse{protocol::CustodyResponse::Error{"OFFER_FAILED", "full"}})}));
  QuicClient c = client();
  auto offer = run(custody_request(c, {protocol::CustodyOperation{protocol::CustodyOperation::Offer{}}}));
  // The call itself succeeds: an error sent inside a proper custody answer is returned as part of
  // that answer, and answer_error takes it out. A frame of another kind, tried further down, makes
  // the call fail instead.
  ASSERT_TRUE(offer);
  ASSERT_TRUE(answer_error(*offer));
  EXPECT_EQ(answer_error(*offer)->to_string(), "server error (OFFER_FAILED): full");
  (void)run(custody_request(c, {protocol::CustodyOperation{protocol::CustodyOperation::Usage{"did:key:z6Mkw"}}}));
  // The client holds a session token, but the custody request has no field for it: the first
  // request is the operation and nothing else.
  check_requests(
      "a, b = reqs('zinq/custody/1')\n"
      "assert a == {'operation': 'Offer'}, a\n"
      "assert b == {'operation': {'Usage': {'wallet_did': 'did:key:z6Mkw'}}}, b\n");

  serve("zinq/custody/1", json::array({frame_step(160, "a0")}));
  QuicClient k = client();
  auto wrong = run(custody_request(k, {protocol::CustodyOperation{protocol::CustodyOperation::Offer{}}}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "zinq/custody/1: expected CustodyResponse, got WalletRequest");

  serve("zinq/wallet/1", json::array({step(MessageType::WalletResponse,
                                           protocol::WalletResponse{protocol::WalletResponse::Error{"NO_SESSION", "log in"}})}));
  QuicClient w = client();
  w.session_token.reset();
  using WOp = protocol::WalletOperation;
  // Neither the client nor the request has a token, so the requests below show the unset form. The
  // wallet request sends it as null, where the workspace request leaves the key out.
  auto created = run(wallet_request(w, {WOp{WOp::Create{"savings"}}, std::nullopt}));
  ASSERT_TRUE(created);
  EXPECT_EQ(answer_error(*created)->to_string(), "server error (NO_SESSION): log in");
  (void)run(wallet_request(w, {WOp{WOp::Show{}}, std::nullopt}));
  auto imported = run(wallet_request(w, {WOp{WOp::Import{"abandon ability able", std::nullopt}}, std::nullopt}));
  ASSERT_TRUE(imported);
  check_requests(
      "a, b, i = reqs('zinq/wallet/1')\n"
      "assert a == {'operation': {'Create': {'name': 'savings'}}, 'session_token': None}, a\n"
      "assert b == {'operation': 'Show', 'session_token': None}, b\n"
      "assert i == {'operation': {'Import': {'mnemonic': 'abandon ability able', 'name': None}}, 'session_token': None}\n");
}

// ---------------------------------------------------------------------------------------
// Branch merge.

protocol::TaskEvent task_event(std::string phase) {
  protocol::TaskEvent e;
  e.task_id = "urn:zinq:task:0000000000000001";
  e.event_kind = protocol::TaskEventKind::PhaseChange;
  // The merge test dereferences the phase of every event without a check, so an event built here
  // has to have one.
  e.phase = std::move(phase);
  e.timestamp = 5;
  return e;
}

json merge_answer(protocol::BranchMgmtResult result) {
  return step(MessageType::BranchMgmtResponse, protocol::BranchMgmtResponse{1, std::move(result)});
}

TEST_F(ServiceCalls, BranchMerge) {
  const json merged = merge_answer({protocol::BranchMgmtResult::Ok{protocol::BranchMgmtPayload{
      protocol::BranchMgmtPayload::Merged{protocol::BranchMerged{"c-1", "h-2"}}}}});
  struct Case {
    const char* name;
    json steps;
    bool drop_receiver;
    std::string expect;
  };
  // In the first case the raw frame between the two events does not show up as an event and does
  // not end the merge either; the call reads on, as it does past the heartbeats. With the receiver
  // gone, an event that nobody can take must not spoil the result. An Ack is a success of the
  // wrong sort and is reported as such.
  const std::vector<Case> cases = {
      {"events then merged",
       json::array({heartbeat(), step(MessageType::TaskEvent, task_event("plan")), frame_step(195, "01"),
                    heartbeat(), step(MessageType::TaskEvent, task_event("write")), merged}),
       false, "plan,write,|c-1 h-2"},
      {"receiver gone", json::array({step(MessageType::TaskEvent, task_event("plan")), merged}), true, "|c-1 h-2"},
      {"merge failed", json::array({merge_answer({protocol::BranchMgmtResult::Error{"MERGE_FAILED", "conflict"}})}),
       false, "|server error (MERGE_FAILED): conflict"},
      {"wrong kind", json::array({frame_step(101, "a0")}), false,
       "|zinq/branch/1: expected BranchMgmtResponse, got WorkspaceResponse"},
      {"other payload", json::array({merge_answer({protocol::BranchMgmtResult::Ok{
                            protocol::BranchMgmtPayload{protocol::BranchMgmtPayload::Ack{}}}})}),
       false, "|zinq/branch/1: expected Merged payload, got Ack"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    serve("zinq/branch/1", k.steps);
    QuicClient c = client();
    auto [tx, rx] = runtime::make_channel<protocol::TaskEvent>(1);
    // Wrapped in an optional so that a case can destroy the receiver before the merge starts,
    // while the sender lives on to the end of the loop body.
    std::optional<runtime::Receiver<protocol::TaskEvent>> receiver(std::move(rx));
    if (k.drop_receiver) receiver.reset();
    auto seen = run([&]() -> asio::awaitable<std::string> {
      std::string events;
      using namespace asio::experimental::awaitable_operators;
      auto merge = [&]() -> asio::awaitable<std::string> {
        const auto workspace = core::parse_workspace_id(kWorkspace).value();
        const auto source = core::parse_branch_ref("stage").value();
        std::optional<core::BranchRef> target;
        auto r = co_await branch_mgmt_request(c, workspace, source, tx, std::move(target));
        co_return r ? r->merge_commit + " " + r->target_head : r.error().to_string();
      };
      if (!receiver) co_return "|" + co_await merge();
      // Drain with a one-slot channel, so the merge waits for each event to be taken.
      auto drain = [&]() -> asio::awaitable<void> {
        for (;;) {
          auto e = co_await receiver->recv();
          if (!e) co_return;
          events += *e->phase + ",";
        }
      };
      // Whichever side finishes first cancels the other. The drain runs until the channel closes,
      // and `tx` outlives this coroutine, so it is the merge that finishes and index 0 holds its
      // text. Were the drain to finish first, the std::get below would throw.
      auto both = co_await (merge() || drain());
      // The merge may end while its last event still sits in the channel's slot, with the drain
      // already cancelled. The loop that follows picks it up; without it "write," could be missing
      // from time to time.
      std::string result = std::get<0>(both);
      while (auto e = receiver->try_recv()) events += *e->phase + ",";
      co_return events + "|" + result;
    }());
    EXPECT_EQ(seen, k.expect);
  }
}

TEST_F(ServiceCalls, BranchMergeRequestShape) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 not installed";
  // A wrong kind of answer ends the call at once, and its result is dropped, since the test is
  // about the request.
  serve("zinq/branch/1", json::array({frame_step(101, "a0")}));
  QuicClient c = client();
  c.session_token.reset();
  auto [tx, rx] = runtime::make_channel<protocol::TaskEvent>(4);
  (void)run(branch_mgmt_request(c, core::parse_workspace_id(kWorkspace).value(),
                                core::parse_branch_ref("stage").value(), tx, std::nullopt));
  // The missing target is sent as null, leaving the choice to the node, while the missing session
  // token has no key at all.
  check_requests(
      "(a,) = reqs('zinq/branch/1')\n"
      "assert a == {'version': 1, 'operation': {'Merge': {'workspace_id': '" + std::string(kWorkspace) +
      "', 'source_ref': 'stage', 'target': None}}}, a\n");
}

}  // namespace
}  // namespace zinq::client_quic
