// The workspace service over the real endpoint on 127.0.0.1 with a stub executor: what every
// kind of request is answered (python's cbor2 reads each answer to the expected value), who the
// executor is told the caller is, which requests become tasks and how they end, the refusals
// that never reach the executor, the streams that end unanswered with one log line, two
// streams of one connection answered independently, a busy registry and an answer too large
// for a frame.

#include "zinq/network/workspace_handler.hpp"

#include <gtest/gtest.h>

#include <set>

#include "service_test_support.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/protocol/records/statement.hpp"

namespace zinq::network {
namespace workspace_handler_test {
namespace {

using namespace testing;
using protocol::MessageType;
using protocol::WorkspaceOperation;
using protocol::WorkspacePayload;
using protocol::WorkspaceRequest;
using protocol::WorkspaceResponse;

// Runs the workspace handler end to end: the fixture registers a WorkspaceHandler on the server
// half of a loopback pair, dials one connection, and each request travels as its own stream over
// it. The handler checks the session token, asks the task registry for admission where the
// operation is a task, and then calls the stub executor, which records the call before it answers.
// Tests compare three traces of a request: the reply frames, the recorded calls and the registry's
// tasks. Both the call list and the task view are read as "new since last time", so a loop over
// rows has to read them in every row or the next row sees leftovers. The last test needs no
// connection and checks only the mapping from operation to task kind.
constexpr const char* kWs = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01";
// 17 MiB is 17825792 bytes, above the 16777216 a frame may hold, so the text alone is too large
// whatever surrounds it.
constexpr std::size_t kHugeDid = 17 * 1024 * 1024;

core::WorkspaceId ws() { return core::parse_workspace_id(kWs).value(); }

// Only the id and the name are set. The remaining fields keep their defaults, and the expected
// texts in AnswersCallersAndTaskRecords spell those defaults out, so a changed default shows up
// there.
protocol::WorkspaceProfile profile() {
  protocol::WorkspaceProfile p;
  p.workspace_id = ws();
  p.name = core::workspace_name_from_text("lab").value();
  return p;
}

struct Call {
  WorkspaceRequest request;
  RequestCaller caller;
};

// Answers by operation; Members waits at the gate; a Rename to "huge" answers with more than a
// frame holds.
class StubExecutor final : public WorkspaceExecutor {
 public:
  // Picks the answer by the operation's alternative and echoes the request's version, which lets
  // tests tell answers apart by number. The call is recorded first, so one that later waits or
  // throws still counts as executed.
  asio::awaitable<WorkspaceResponse> execute(WorkspaceRequest request, RequestCaller caller) override {
    {
      // The inner scope releases the lock before any co_await. Held across the wait at the gate,
      // it would block the next request's call and could be unlocked on a different thread.
      std::lock_guard lock(mu);
      calls.push_back({request, caller});
    }
    const std::uint32_t v = request.version;
    const auto& op = request.operation.value;
    if (std::holds_alternative<WorkspaceOperation::Members>(op)) {
      // Only Members suspends here, so a test can hold one stream open while others complete.
      co_await gate.pass();
      co_return workspace_ok_response({WorkspacePayload::Members{{{kUserDid, "Owner", "Active"}}}}, v);
    }
    if (std::holds_alternative<WorkspaceOperation::Info>(op)) {
      co_return workspace_ok_response({WorkspacePayload::WorkspaceDetail{profile()}}, v);
    }
    if (std::holds_alternative<WorkspaceOperation::Delete>(op) ||
        std::holds_alternative<WorkspaceOperation::Load>(op)) {
      co_return workspace_ok_response({WorkspacePayload::Ack{}}, v);
    }
    if (std::holds_alternative<WorkspaceOperation::List>(op)) {
      protocol::WorkspaceListResponse list{"all", std::nullopt, {profile()}, {true, false, true}};
      co_return workspace_ok_response({WorkspacePayload::WorkspaceList{list}}, v);
    }
    if (std::holds_alternative<WorkspaceOperation::Create>(op)) {
      co_return workspace_error_response(v, "CONFLICT", "workspace already exists: lab");
    }
    // Thrown inside the coroutine, so the handler meets the exception when it awaits the result,
    // not when it calls execute.
    if (std::holds_alternative<WorkspaceOperation::Unload>(op)) throw std::runtime_error("boom");
    // A Rename to another name falls through to the BAD_REQUEST below.
    if (const auto* rename = std::get_if<WorkspaceOperation::Rename>(&op); rename && rename->new_name == "huge") {
      co_return workspace_ok_response({WorkspacePayload::OwnerDid{std::string(kHugeDid, 'x')}}, v);
    }
    // Reached by operations without a branch above, such as Hosts, whose row in the first test
    // expects exactly this text.
    co_return workspace_error_response(v, "BAD_REQUEST", "not in this test");
  }

  // Hands over the recorded calls and leaves the list empty, so a second call without a request in
  // between returns nothing. The lock is needed because calls are recorded on runtime threads
  // while the test thread reads.
  [[nodiscard]] std::vector<Call> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  // Public so that a test can wait until a Members call has arrived and then let it go.
  Gate gate;

 private:
  std::mutex mu;
  std::vector<Call> calls;  // guarded by mu
};

// Version 1 and no token unless given. Rows that pass another version check that the answer
// carries it back.
Bytes request_frame(WorkspaceOperation op, std::uint32_t version = 1,
                    std::optional<std::string> token = std::nullopt) {
  const WorkspaceRequest request{version, std::move(op), std::move(token)};
  return typed_frame(MessageType::WorkspaceRequest, protocol::encode_workspace_request(request));
}

// Each test gets a fresh fixture, so sessions, recorded calls and tasks do not carry over from one
// test to the next.
class WorkspaceHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { serve(registry); }

  // Registers before dialling, so the handler is in place when the first stream opens. The busy
  // registry test calls this again for each row and counts on the newest registration being the
  // one that serves the new connection.
  void serve(std::shared_ptr<task::TaskRegistry> with_registry) {
    net.server.register_handler(std::string(WORKSPACE_ALPN),
                                std::make_shared<WorkspaceHandler>(sessions.store, executor,
                                                                   std::move(with_registry)));
    conn = rt.block_on(net.dial(std::string(WORKSPACE_ALPN))).value();
  }

  // Blocks the test thread until the whole reply has been read. A test that needs a stream left
  // open has to spawn request_reply itself.
  StreamReply send(const Bytes& bytes) { return rt.block_on(request_reply(*conn, bytes)).value(); }

  // The tasks recorded since the last call.
  std::vector<protocol::TaskInfo> new_tasks() {
    // Reads the member `registry`, not whatever was passed to serve(), so a test that swaps
    // registries must assign the member too.
    std::vector<protocol::TaskInfo> out;
    for (auto& t : all_tasks(rt, *registry)) {
      // insert() reports true only for an id not met before, and it copies the id before the task
      // is moved out.
      if (seen.insert(t.id).second) out.push_back(std::move(t));
    }
    return out;
  }

  // Declared first, so it is destroyed last: the connection and the endpoints go while the runtime
  // they run on still exists.
  runtime::Runtime rt{4};
  LoopbackPair net{rt};
  ManualSessions sessions;
  std::shared_ptr<StubExecutor> executor = std::make_shared<StubExecutor>();
  std::shared_ptr<task::TaskRegistry> registry = std::make_shared<task::TaskRegistry>();
  std::optional<endpoint::Connection> conn;
  std::set<std::string> seen;
};

TEST_F(WorkspaceHandlerTest, AnswersCallersAndTaskRecords) {
  telemetry::LogCapture capture;
  sessions.open(rt, "tok-live");
  sessions.open(rt, "tok-old");
  // The clock has to move before "tok-young" is opened, because a session's age counts from the
  // time of opening. It is 1 s old when the rows run.
  sessions.seconds->store(299);
  sessions.open(rt, "tok-young");  // opened at 299 s: still valid at 300 s
  sessions.seconds->store(300);    // "tok-old" and "tok-live" have expired now

  // Stands for an absent caller DID in the comparisons below; the executor itself is handed an
  // empty optional.
  const std::string anon = "<anon>";
  struct Row {
    std::string name;
    Bytes request;
    std::string answer;                       // the answer as a python value for cbor2
    std::optional<std::string> caller;        // the executor's caller DID; "-" when not called
    std::optional<std::string> kind;          // the task kind; none: no task
    std::string task_end;                     // "done", or the failed task's error
  };
  // Key order matters here, since the script below compares it and re-encodes the value. The
  // version is fixed at 1, so rows using this text must send version 1.
  const std::string detail =
      "{'version': 1, 'result': {'Ok': {'WorkspaceDetail': {'workspace_id': '" + std::string(kWs) +
      "', 'name': 'lab', 'kind': 'workspace', 'visibility': 'private', 'member_count': 0, "
      "'page_count': 0, 'branch_count': 0, 'mount_count': 0, 'is_active': False, 'is_loaded': False}}}}";
  // The three capabilities repeat the true, false, true the stub returns, and the absent active
  // workspace is expected as an explicit null, not a missing key.
  const std::string listed =
      "{'version': 1, 'result': {'Ok': {'WorkspaceList': {'scope': 'all', 'active_workspace_id': None, "
      "'workspaces': [{'workspace_id': '" + std::string(kWs) +
      "', 'name': 'lab', 'kind': 'workspace', 'visibility': 'private', 'member_count': 0, "
      "'page_count': 0, 'branch_count': 0, 'mount_count': 0, 'is_active': False, 'is_loaded': False}], "
      "'capabilities': {'supports_tree': True, 'supports_mount_scope': False, 'private_requires_auth': True}}}}}";
  // A refusal still carries the request's version, hence the parameter: the three rows use 3, 4
  // and 5.
  auto unauthorized = [](int v) {
    return "{'version': " + std::to_string(v) +
           ", 'result': {'Error': {'code': 'UNAUTHORIZED', 'message': 'invalid or expired session token'}}}";
  };
  // The log checks at the end depend on this table: the first two rows must stay first, and seven
  // of the ten rows reach the executor.
  const std::vector<Row> rows = {
      {"anonymous info", request_frame({WorkspaceOperation::Info{ws()}}), detail, anon, "workspace_get", "done"},
      {"session info", request_frame({WorkspaceOperation::Info{ws()}}, 1, "tok-young"), detail, kUserDid,
       "workspace_get", "done"},
      {"delete", request_frame({WorkspaceOperation::Delete{ws()}}), "{'version': 1, 'result': {'Ok': 'Ack'}}",
       anon, "workspace_delete", "done"},
      {"list", request_frame({WorkspaceOperation::List{}}), listed, anon, "workspace_list", "done"},
      {"create refused by the executor", request_frame({WorkspaceOperation::Create{"lab"}}, 9),
       "{'version': 9, 'result': {'Error': {'code': 'CONFLICT', 'message': 'workspace already exists: lab'}}}",
       anon, "workspace_create", "workspace already exists: lab"},
      {"load is no task", request_frame({WorkspaceOperation::Load{ws()}}), "{'version': 1, 'result': {'Ok': 'Ack'}}",
       anon, std::nullopt, ""},
      {"hosts is no task", request_frame({WorkspaceOperation::Hosts{ws()}}, 2),
       "{'version': 2, 'result': {'Error': {'code': 'BAD_REQUEST', 'message': 'not in this test'}}}", anon,
       std::nullopt, ""},
      {"empty token", request_frame({WorkspaceOperation::Info{ws()}}, 3, ""), unauthorized(3), "-", std::nullopt, ""},
      {"unknown token", request_frame({WorkspaceOperation::Delete{ws()}}, 4, "tok-never"), unauthorized(4), "-",
       std::nullopt, ""},
      {"expired token", request_frame({WorkspaceOperation::List{}}, 5, "tok-old"), unauthorized(5), "-",
       std::nullopt, ""},
  };

  std::string hex_answers;
  std::string python_values;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamReply got = send(row.request);
    // ASSERT leaves the test here, which keeps the frames[0] below within bounds.
    ASSERT_EQ(got.frames.size(), 1U);
    EXPECT_EQ(got.frames[0].type, MessageType::WorkspaceResponse);
    EXPECT_TRUE(got.finished()) << got.end;
    hex_answers += core::lower_hex(got.frames[0].payload) + "\n";
    python_values += row.answer + ",\n";

    const std::vector<Call> calls = executor->taken();
    if (row.caller == "-") {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1U);
      // Every row sets `caller`, so the dereference holds; a new row must set it too.
      EXPECT_EQ(calls[0].caller.did.value_or(anon), *row.caller);
      // The peer is the dialling node whether or not a session names a caller: the two identities
      // are kept apart.
      EXPECT_EQ(calls[0].caller.peer, net.client.node_id());
    }
    // Read without waiting, so the handler has to end the task before the reply finishes. Ending
    // it afterwards would make the status checks below a race.
    const auto tasks = new_tasks();
    if (!row.kind) {
      EXPECT_TRUE(tasks.empty());
      continue;
    }
    ASSERT_EQ(tasks.size(), 1U);
    EXPECT_EQ(protocol::diagnostic_text(tasks[0].kind), *row.kind);
    EXPECT_EQ(tasks[0].origin.entrypoint, net.client.node_id().did());
    EXPECT_EQ(tasks[0].origin.caller.value_or(anon), *row.caller);
    // List and Create refer to no existing workspace, so their tasks carry no workspace id.
    EXPECT_EQ(tasks[0].workspace_id, row.kind == "workspace_list" || row.kind == "workspace_create"
                                         ? std::nullopt
                                         : std::optional<std::string>(kWs));
    if (row.task_end == "done") {
      EXPECT_EQ(tasks[0].status, task::TaskState::Done);
      EXPECT_EQ(tasks[0].error, std::nullopt);
    } else {
      EXPECT_EQ(tasks[0].status, task::TaskState::Failed);
      // The task keeps the message of the executor's error, not its code: "workspace already
      // exists: lab", without "CONFLICT".
      EXPECT_EQ(tasks[0].error, row.task_end);
    }
  }

  // Without cbor2 only this byte-level comparison is skipped; the checks in the loop have already
  // run.
  if (python_has("cbor2")) {
    // Three conditions per answer. Equality ignores key order in Python dicts, so keys() turns
    // each dict into a list of pairs and compares the order as well. Re-encoding then has to give
    // the same bytes, which also separates True from 1, equal in Python but encoded differently.
    const std::string out = run_python(
        "import sys, cbor2\n"
        "expected = [\n" + python_values + "]\n"
        "def keys(v):\n"
        "    if isinstance(v, dict): return [(k, keys(x)) for k, x in v.items()]\n"
        "    if isinstance(v, list): return [keys(x) for x in v]\n"
        "    return v\n"
        "for data, value in zip([bytes.fromhex(x) for x in sys.stdin.read().split()], expected):\n"
        "    got = cbor2.loads(data)\n"
        "    print(got == value and keys(got) == keys(value) and cbor2.dumps(value) == data)\n",
        hex_answers);
    // zip stops at the shorter list, so comparing against one "True" per row also catches a
    // missing answer.
    std::string all_true;
    for (std::size_t i = 0; i < rows.size(); ++i) all_true += "True\n";
    EXPECT_EQ(out, all_true);
  }

  // One debug line per executed request, with the caller as the session gave it.
  const auto debug = capture.with_message("workspace request");
  // Ten rows less the three refused for their token.
  ASSERT_EQ(debug.size(), 7U);
  EXPECT_EQ(debug[0].text("caller"), anon);
  EXPECT_EQ(debug[0].text("operation"), "Info { workspace_id: \"" + std::string(kWs) + "\" }");
  EXPECT_EQ(debug[1].text("caller"), kUserDid);
  // No token reaches a log line.
  EXPECT_EQ(captured_text(capture).find("tok-"), std::string::npos);
}

TEST_F(WorkspaceHandlerTest, UnansweredStreamsAndTheWrongFirstFrame) {
  telemetry::LogCapture capture;
  // A statement request on this service: answered, with version 1, and the stream finished.
  protocol::StatementRequest statement;
  statement.query = "SELECT * WHERE { ?s ?p ?o }";
  StreamReply wrong = send(typed_frame(MessageType::StatementRequest, protocol::encode_statement_request(statement)));
  ASSERT_EQ(wrong.frames.size(), 1U);
  EXPECT_TRUE(wrong.finished()) << wrong.end;
  EXPECT_EQ(protocol::decode_workspace_response(wrong.frames[0].payload).value(),
            workspace_error_response(1, "PROTOCOL_ERROR", "expected WorkspaceRequest, got StatementRequest"));
  // A known message type that is wrong for this service gets an answer and is not logged as a
  // stream error, unlike the rows below.
  EXPECT_TRUE(capture.with_message("workspace stream error").empty());

  // A valid payload, so that the "unknown type" row can fail for its type alone.
  const Bytes info = protocol::encode_workspace_request({1, {WorkspaceOperation::Info{ws()}}, std::nullopt});
  const Bytes op = protocol::encode_workspace_operation({WorkspaceOperation::Info{ws()}});
  // Builds a CBOR map from alternating keys and values, with no check for duplicates or missing
  // keys, which the encoder would not produce. Six entries give the head 0xA3, three pairs. The
  // one-byte head works up to 23 pairs.
  auto map_of = [](std::initializer_list<Bytes> entries) {
    Bytes out{static_cast<std::uint8_t>(0xA0 + entries.size() / 2)};  // keys and values
    for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
  };
  // The first byte is the CBOR head of a text string with its length: 0x67 for the 7 letters of
  // "version", 0x69 for the 9 of "operation".
  const Bytes version_key = {0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n'};
  const Bytes operation_key = {0x69, 'o', 'p', 'e', 'r', 'a', 't', 'i', 'o', 'n'};
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Row {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  const std::string decode = "protocol error: workspace request decode failed: ";
  // Each row breaks one thing. The array row holds the same version and operation by position,
  // 0x20 is CBOR for -1, and the empty frame is a length field of zero with nothing after it.
  const std::vector<Row> rows = {
      {"array payload", typed_frame(MessageType::WorkspaceRequest, cat({0x82, 0x01}, op)),
       decode + "Semantic(None, \"invalid type: sequence, expected map\")"},
      {"no operation", typed_frame(MessageType::WorkspaceRequest, map_of({version_key, {0x01}})),
       decode + "Semantic(None, \"missing field `operation`\")"},
      {"version twice",
       typed_frame(MessageType::WorkspaceRequest, map_of({version_key, {0x01}, version_key, {0x02}, operation_key, op})),
       decode + "Semantic(None, \"duplicate field `version`\")"},
      {"negative version", typed_frame(MessageType::WorkspaceRequest, map_of({version_key, {0x20}, operation_key, op})),
       decode + "Semantic(None, \"unexpected negative integer\")"},
      {"empty frame", Bytes{0x00, 0x00, 0x00, 0x00}, "protocol error: frame payload is empty"},
      {"unknown type", typed_frame(static_cast<MessageType>(99), info), "protocol error: unknown message type: 99"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops the previous row's line, so the wait below cannot be satisfied by it and the count of
    // one belongs to this row.
    capture.clear();
    StreamReply got = send(row.bytes);
    EXPECT_TRUE(got.frames.empty());
    EXPECT_FALSE(got.finished()) << got.end;
    // The log line is written as the stream task ends, which may be after the reset arrived.
    while (capture.with_message("workspace stream error").empty()) std::this_thread::yield();
    const auto errors = capture.with_message("workspace stream error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].level, telemetry::LogLevel::Error);
    EXPECT_EQ(errors[0].text("error"), row.error);
  }
  // Covers the statement request as well as all the rows, since nothing has drained the calls
  // before.
  EXPECT_TRUE(executor->taken().empty());
  EXPECT_TRUE(new_tasks().empty());
}

TEST_F(WorkspaceHandlerTest, StreamsOfOneConnectionAreAnsweredIndependently) {
  auto members = runtime::spawn(rt.executor(), request_reply(*conn, request_frame({WorkspaceOperation::Members{ws()}})));
  // Makes sure the Members call is already held in the executor. Otherwise the Info request could
  // overtake it and the test would show nothing. A handler that served streams one after another
  // would hang in the send below, because the gate opens only after it returns.
  executor->gate.wait_for(1);
  // The held stream does not hold up the next one.
  StreamReply info = send(request_frame({WorkspaceOperation::Info{ws()}}, 2));
  ASSERT_EQ(info.frames.size(), 1U);
  // Version 2 identifies this as the Info answer; the held request was sent with version 1.
  EXPECT_EQ(protocol::decode_workspace_response(info.frames[0].payload)->version, 2U);
  executor->gate.open.notify_one();
  StreamReply held = members.blocking_join().value();
  ASSERT_EQ(held.frames.size(), 1U);
  EXPECT_TRUE(held.finished());
  const auto answer = protocol::decode_workspace_response(held.frames[0].payload).value();
  EXPECT_EQ(answer, workspace_ok_response({WorkspacePayload::Members{{{kUserDid, "Owner", "Active"}}}}, 1));
}

TEST_F(WorkspaceHandlerTest, AnAnswerTooLargeForAFrameIsAnInternalError) {
  telemetry::LogCapture capture;
  StreamReply got = send(request_frame({WorkspaceOperation::Rename{ws(), "huge"}}, 6));
  ASSERT_EQ(got.frames.size(), 1U) << got.end;
  EXPECT_TRUE(got.finished());
  const auto answer = protocol::decode_workspace_response(got.frames[0].payload).value();
  // The length field of the answer the executor gave: the type byte, the map head, "version"
  // and 6, "result", {"Ok": {"OwnerDid": text}} with the text's 5-byte head, and the text.
  const std::size_t length = 1 + 1 + 8 + 1 + 7 + 1 + 3 + 1 + 9 + 5 + kHugeDid;
  // The parts around the text add up to 37 bytes, so the message reads 17825829 bytes (max
  // 16777216).
  const std::string message = "response too large for one frame: " + std::to_string(length) + " bytes (max 16777216)";
  EXPECT_EQ(answer, workspace_error_response(6, "INTERNAL", message));
  const auto tasks = new_tasks();
  ASSERT_EQ(tasks.size(), 1U);
  // The executor reported success, yet the task fails: its end follows the answer actually sent,
  // with the same message.
  EXPECT_EQ(tasks[0].status, task::TaskState::Failed);
  EXPECT_EQ(tasks[0].error, message);
  EXPECT_EQ(capture.with_message("workspace response does not fit a frame").size(), 1U);
}

TEST_F(WorkspaceHandlerTest, ARefusedTaskIsAnsweredServerBusyAndNotExecuted) {
  struct Row {
    task::AdmissionLimits limits;
    std::string answer;  // none: executed
  };
  // The rows differ only in the third limit. With 0 the request is refused; with 4 it is admitted
  // and ends as Done.
  const std::vector<Row> rows = {
      {{0, 4, 0}, "task admission queue is full (0/0)"},
      {{0, 4, 4}, ""},  // queued: executed at once all the same
  };
  for (const auto& row : rows) {
    // Replaces the member before serving, so new_tasks() looks at the registry the new handler
    // uses. Clearing `seen` keeps ids met in the earlier registry from hiding tasks of this one.
    registry = std::make_shared<task::TaskRegistry>(row.limits);
    seen.clear();
    serve(registry);
    StreamReply info = send(request_frame({WorkspaceOperation::Info{ws()}}, 5));
    ASSERT_EQ(info.frames.size(), 1U);
    const auto answer = protocol::decode_workspace_response(info.frames[0].payload).value();
    if (!row.answer.empty()) {
      EXPECT_EQ(answer, workspace_error_response(5, "SERVER_BUSY", row.answer));
      EXPECT_TRUE(executor->taken().empty());
      // A refusal leaves no failed task behind, only the answer.
      EXPECT_TRUE(new_tasks().empty());
      // An operation that is never a task runs on a full registry.
      StreamReply load = send(request_frame({WorkspaceOperation::Load{ws()}}));
      EXPECT_EQ(protocol::decode_workspace_response(load.frames.at(0).payload).value(),
                workspace_ok_response({WorkspacePayload::Ack{}}, 1));
      // The calls were drained above, so this counts the Load alone.
      EXPECT_EQ(executor->taken().size(), 1U);
    } else {
      EXPECT_EQ(answer, workspace_ok_response({WorkspacePayload::WorkspaceDetail{profile()}}, 5));
      EXPECT_EQ(executor->taken().size(), 1U);
      const auto tasks = new_tasks();
      ASSERT_EQ(tasks.size(), 1U);
      EXPECT_EQ(tasks[0].status, task::TaskState::Done);
    }
  }
}

TEST_F(WorkspaceHandlerTest, AnExecutorThatThrowsIsAnsweredInternal) {
  telemetry::LogCapture capture;
  StreamReply got = send(request_frame({WorkspaceOperation::Unload{ws()}}, 4));
  ASSERT_EQ(got.frames.size(), 1U) << got.end;
  EXPECT_TRUE(got.finished());
  // Unload is not a task, so the failure shows only in the answer and the log. The answer prefixes
  // the exception's text, while the log's error field holds it bare.
  EXPECT_EQ(protocol::decode_workspace_response(got.frames[0].payload).value(),
            workspace_error_response(4, "INTERNAL", "workspace executor failed: boom"));
  const auto errors = capture.with_message("workspace executor failed");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].text("error"), "boom");
}

TEST(WorkspaceTaskKinds, ElevenOperationsAreTasks) {
  using Op = WorkspaceOperation;
  const auto w = ws();
  // Eleven kinds and six operations without one. The list is kept by hand, so a new operation is
  // not checked until it gets a row here.
  const std::vector<std::pair<Op, std::optional<task::TaskKind>>> rows = {
      {{Op::List{}}, task::TaskKind::WorkspaceList},
      {{Op::Info{w}}, task::TaskKind::WorkspaceGet},
      {{Op::Create{"x"}}, task::TaskKind::WorkspaceCreate},
      {{Op::Delete{w}}, task::TaskKind::WorkspaceDelete},
      {{Op::Invite{w, kUserDid, "Reader"}}, task::TaskKind::WorkspaceInvite},
      {{Op::AcceptInvite{w}}, task::TaskKind::WorkspaceAcceptInvite},
      {{Op::Rename{w, "y"}}, task::TaskKind::WorkspaceRename},
      {{Op::Mount{w, w}}, task::TaskKind::WorkspaceMount},
      {{Op::Unmount{w, w}}, task::TaskKind::WorkspaceUnmount},
      {{Op::ListMounts{w}}, task::TaskKind::WorkspaceMountList},
      {{Op::Tree{w}}, task::TaskKind::WorkspaceTree},
      {{Op::Members{w}}, std::nullopt},
      {{Op::Load{w}}, std::nullopt},
      {{Op::Unload{w}}, std::nullopt},
      {{Op::Hosts{w}}, std::nullopt},
      {{Op::RotateKey{w}}, std::nullopt},
      {{Op::GetOntology{w, std::nullopt, "urn:x"}}, std::nullopt},
  };
  // The operation's text is printed on failure because all rows share this one line.
  for (const auto& [op, kind] : rows) EXPECT_EQ(workspace_task_kind(op), kind) << protocol::workspace_operation_text(op);
}

}  // namespace
}  // namespace workspace_handler_test
}  // namespace zinq::network
