// The branch management service over the real endpoint on 127.0.0.1 with a stub executor. A
// merge recorded as a task, on a manual clock: heartbeats (00 00 00 02 3C F6) at 2 s and 4 s,
// its own task's events and not another task's, the answer last. The same merge without a
// registry: heartbeats, no events. A delete of one real second: one frame. Then what every
// kind of request is answered (cbor2 reads each answer), the caller the executor is told, the
// task records, the refusals that reach no executor, a busy registry and unanswered streams.

#include "zinq/network/branch_mgmt_handler.hpp"

#include <gtest/gtest.h>

#include <set>

#include "service_test_support.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/network/heartbeat.hpp"
#include "zinq/network/workspace_handler.hpp"
#include "zinq/network/workspace_services.hpp"
#include "zinq/runtime/task_context.hpp"
#include "zinq/runtime/time.hpp"

namespace zinq::network {
namespace branch_mgmt_handler_test {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using protocol::BranchMgmtOperation;
using protocol::BranchMgmtPayload;
using protocol::BranchMgmtRequest;
using protocol::BranchMgmtResponse;
using protocol::MessageType;

constexpr const char* kWs = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01";
constexpr const char* kBranch = "urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2b01";
// Both values in the stub's Merged answer are this one string, so the expected answers can be
// built from the same constant.
const std::string kHead(64, 'a');

core::WorkspaceId ws() { return core::parse_workspace_id(kWs).value(); }
core::BranchName name(const char* text) { return core::parse_branch_name(text).value(); }
core::BranchRef ref(const char* text) { return core::parse_branch_ref(text).value(); }

// What one execute call received. The tests compare the caller with the session's user and the
// client's node id, and the task id with the registry's records.
struct Call {
  BranchMgmtRequest request;
  RequestCaller caller;
  std::string task_id;  // the current task while the executor ran
};

// A Merge passes two gates: at the first it has started; past it, it reports progress on
// `other` and on its own task; at the second it is about to answer. A Delete sleeps for a real
// second. The rest answer at once.
class StubExecutor final : public BranchExecutor {
 public:
  // Records the call before its first co_await, so a test that has seen the executor reach a gate
  // already finds the call in taken(). Each answer carries the request's own version back, which
  // is why the tests send different versions: a mixed-up or constant version would show.
  asio::awaitable<BranchMgmtResponse> execute(BranchMgmtRequest request, RequestCaller caller) override {
    {
      // The inner block releases the lock before the coroutine can suspend. A coroutine may resume
      // on another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mu);
      // The task id has to be read while the executor runs. It is empty when no task scope
      // surrounds the call, and the tests rely on that to tell a recorded merge from everything
      // else.
      calls.push_back({request, caller, runtime::current_task_id()});
    }
    const std::uint32_t v = request.version;
    // A reference into `request` stays valid across the awaits below because the by-value
    // parameter lives in the coroutine frame.
    const auto& op = request.operation.value;
    if (std::holds_alternative<BranchMgmtOperation::Merge>(op)) {
      co_await started.pass();
      if (registry) {
        // Progress goes to the foreign task first. If its event leaked into the merge's stream, it
        // would arrive ahead of the merge's own event, and the test's next read would show the
        // wrong task id and 5 processed instead of 1.
        auto others = co_await registry->update_task_progress(other, 5, 9);
        EXPECT_TRUE(others.has_value());
        // Works only inside the merge's task scope. Without one the id would be the empty text,
        // which names no task.
        const task::TaskId own = task::parse_task_urn(runtime::current_task_id()).value();
        auto mine = co_await registry->update_task_progress(own, 1, 2);
        EXPECT_TRUE(mine.has_value());
      }
      co_await finishing.pass();
      co_return branch_mgmt_ok_response({BranchMgmtPayload::Merged{{kHead, kHead}}}, v);
    }
    if (std::holds_alternative<BranchMgmtOperation::Delete>(op)) {
      co_await runtime::sleep_for(1s);
      co_return branch_mgmt_ok_response({BranchMgmtPayload::Ack{}}, v);
    }
    // Matches a Get of the branch "thrown" and nothing else. A Get of "Feature" falls through to
    // the NOT_FOUND answer at the end.
    if (const auto* get = std::get_if<BranchMgmtOperation::Get>(&op);
        get && get->branch_ref == core::BranchRef(name("thrown"))) {
      throw std::runtime_error("boom");
    }
    if (std::holds_alternative<BranchMgmtOperation::List>(op)) {
      // The expected `listed` text in the answers test spells out these values, with None for the
      // two nullopt fields. Change both together.
      protocol::BranchListEntry entry{core::parse_branch_id(kBranch).value(), name("main"), std::nullopt,
                                      "Active", "2026-12-19T14:20:01.120+00:00", std::nullopt};
      co_return branch_mgmt_ok_response({BranchMgmtPayload::BranchList{{entry}}}, v);
    }
    // Reached by Create and by a Get of another branch. The text is fixed, so "branch not found:
    // feature" comes back whatever branch was named, even for a Create that names none.
    co_return branch_mgmt_error_response(v, "NOT_FOUND", "branch not found: feature");
  }

  // Empties the log as it returns it, so a test that sends several requests sees the calls made
  // since the last look. A second call in a row returns nothing.
  [[nodiscard]] std::vector<Call> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  // Set by serve() before the client connects, so no request can run while it is being written.
  // When null, a Merge skips its progress reports, and `other` is never read.
  std::shared_ptr<task::TaskRegistry> registry;
  task::TaskId other;
  Gate started;
  Gate finishing;

 private:
  std::mutex mu;
  std::vector<Call> calls;  // guarded by mu
};

// Builds one complete typed frame. By default it has version 1 and no token; an empty token is a
// different request from an absent one, and it is refused.
Bytes request_frame(BranchMgmtOperation op, std::uint32_t version = 1,
                    std::optional<std::string> token = std::nullopt) {
  const BranchMgmtRequest request{version, std::move(op), std::move(token)};
  return typed_frame(MessageType::BranchMgmtRequest, protocol::encode_branch_mgmt_request(request));
}

Bytes merge_frame() { return request_frame({BranchMgmtOperation::Merge{ws(), ref("feature"), std::nullopt}}); }

class BranchMgmtHandlerTest : public ::testing::Test {
 protected:
  // Gives the handler and the stub the same registry, so progress reported by the stub reaches the
  // handler's task. The stub's copy is taken first because the pointer is moved into the handler
  // below. The handler is registered before dialing, since a connection for an unregistered
  // protocol is refused.
  void serve(std::shared_ptr<task::TaskRegistry> with_registry, ScheduleFactory schedules) {
    executor->registry = with_registry;
    net.server.register_handler(std::string(BRANCH_MGMT_ALPN),
                                std::make_shared<BranchMgmtHandler>(sessions.store, executor,
                                                                    std::move(with_registry),
                                                                    std::move(schedules)));
    conn = rt.block_on(net.dial(std::string(BRANCH_MGMT_ALPN))).value();
  }

  // Sends a request and collects every frame up to the stream's end. It blocks until then, so it
  // suits requests that no closed gate holds up; a merge needs open() instead.
  StreamReply send(const Bytes& bytes) { return rt.block_on(request_reply(*conn, bytes)).value(); }

  // Opens a stream and writes `bytes`; the test reads the answer bit by bit.
  endpoint::BiStream open(const Bytes& bytes) {
    // The coroutine uses the lambda's captures, and the lambda is a temporary. It lives until the
    // end of this full expression, and block_on returns within it, so the captures stay valid. The
    // read helpers below depend on the same rule.
    return rt.block_on([&]() -> asio::awaitable<endpoint::BiStream> {
                 auto s = co_await conn->open_bi();
                 (void)co_await s->send.write_all(bytes);
                 co_return std::move(*s);
               }())
        .value();
  }
  // Reads exactly `n` raw bytes, so a heartbeat can be compared byte for byte, length prefix
  // included. On a failed read the expectation reports the error, and the returned bytes fail the
  // caller's comparison as well.
  Bytes read_bytes(endpoint::BiStream& s, std::size_t n) {
    return rt.block_on([&]() -> asio::awaitable<Bytes> {
                 Bytes out(n);
                 auto r = co_await s.recv.read_exact(out);
                 EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
                 co_return out;
               }())
        .value();
  }
  protocol::TypedFrame read_one(endpoint::BiStream& s) {
    return rt.block_on([&]() -> asio::awaitable<protocol::TypedFrame> {
                 auto f = co_await endpoint::read_frame(s.recv);
                 // There is no frame to return on failure, so the error leaves as an exception
                 // instead of an empty frame that a test might take for a real one.
                 if (!f) throw std::runtime_error(f.error().message);
                 co_return std::move(*f);
               }())
        .value();
  }
  // Collects what is left after earlier partial reads: frames already taken by read_bytes or
  // read_one are not in the result.
  StreamReply read_to_end(endpoint::BiStream& s) {
    return rt.block_on([&]() -> asio::awaitable<StreamReply> {
                 StreamReply out;
                 co_await read_replies(s.recv, out);
                 co_return out;
               }())
        .value();
  }

  // Returns the tasks not yet reported in this test and remembers their ids. After a first request
  // it returns one task; after a second the registry holds two, the first id is already in `seen`,
  // and the new task alone comes back. The id is copied into the set before the record is moved
  // out.
  std::vector<protocol::TaskInfo> new_tasks(task::TaskRegistry& registry) {
    std::vector<protocol::TaskInfo> out;
    for (auto& t : all_tasks(rt, registry)) {
      if (seen.insert(t.id).second) out.push_back(std::move(t));
    }
    return out;
  }

  // Declared first because the loopback pair is built on it. Members are destroyed in reverse
  // order, so the connection and the pair are gone before the runtime is.
  runtime::Runtime rt{4};
  LoopbackPair net{rt};
  ManualSessions sessions;
  std::shared_ptr<StubExecutor> executor = std::make_shared<StubExecutor>();
  std::optional<endpoint::Connection> conn;
  std::set<std::string> seen;
};

const Bytes kHeartbeat(HEARTBEAT_FRAME.begin(), HEARTBEAT_FRAME.end());

TEST_F(BranchMgmtHandlerTest, ARecordedMergeSendsHeartbeatsItsOwnEventsAndTheAnswerLast) {
  ManualTime time;
  auto registry = std::make_shared<task::TaskRegistry>();
  // Another task running on the node at the same time.
  executor->other = task::new_task_id();
  // The first value() unwraps block_on's result and the second the registry's own, so either
  // failure stops the test here.
  rt.block_on(registry->submit_task(executor->other, task::TaskOrigin{std::nullopt, std::nullopt, "other", std::nullopt},
                                    std::nullopt, task::TaskKind::Import))
      .value()
      .value();
  rt.block_on(registry->transition_task_state(executor->other, task::TaskState::Running)).value().value();
  // Marks the foreign task as already reported, so the new_tasks call at the end must return the
  // merge's task and no other.
  seen.insert(executor->other.str());
  serve(registry, time.schedules());

  endpoint::BiStream stream = open(merge_frame());
  executor->started.wait_for(1);
  while (time.schedules_made() == 0) std::this_thread::yield();
  // The loop above holds the clock still until the handler has made its schedule. Of the two
  // steps, 1999 ms falls just short of the heartbeat and the last millisecond makes it due.
  // Exactly one may be sent: a second would be what read_one returns next, and the type check
  // would fail.
  time.advance(1999ms);
  time.advance(1ms);  // 2 s
  EXPECT_EQ(core::lower_hex(read_bytes(stream, 6)), core::lower_hex(kHeartbeat));
  executor->started.open.notify_one();  // the merge reports its progress
  const protocol::TypedFrame event = read_one(stream);
  ASSERT_EQ(event.type, MessageType::TaskEvent);
  const auto decoded = protocol::decode<protocol::TaskEvent>(event.payload).value();
  const std::string merge_task = executor->taken().at(0).task_id;
  EXPECT_EQ(decoded.task_id, merge_task);
  EXPECT_EQ(decoded.event_kind, protocol::TaskEventKind::Progress);
  ASSERT_TRUE(decoded.progress.has_value());
  // The stub reported 1 of 2 on its own task and 5 of 9 on the other one, so the number also tells
  // the two apart.
  EXPECT_EQ(decoded.progress->processed, 1U);
  // Reaching the second gate shows the merge is past its progress reports but still unanswered, so
  // the heartbeat at 4 s falls within a running merge.
  executor->finishing.wait_for(1);
  time.advance(2s);  // 4 s
  EXPECT_EQ(core::lower_hex(read_bytes(stream, 6)), core::lower_hex(kHeartbeat));
  // One second after the last heartbeat, none is due. Whatever follows must come from the merge's
  // end.
  time.advance(1s);  // 5 s: the merge ends
  executor->finishing.open.notify_one();
  StreamReply rest = read_to_end(stream);
  // The answer alone is left: the task's move to Done puts no event frame on the stream.
  ASSERT_EQ(rest.frames.size(), 1U);
  EXPECT_TRUE(rest.finished()) << rest.end;
  EXPECT_EQ(protocol::decode_branch_mgmt_response(rest.frames[0].payload).value(),
            branch_mgmt_ok_response({BranchMgmtPayload::Merged{{kHead, kHead}}}, 1));

  const auto tasks = new_tasks(*registry);
  ASSERT_EQ(tasks.size(), 1U);
  EXPECT_EQ(tasks[0].id, merge_task);
  EXPECT_EQ(tasks[0].kind, task::TaskKind::BranchMerge);
  EXPECT_EQ(tasks[0].status, task::TaskState::Done);
  EXPECT_EQ(tasks[0].workspace_id, kWs);
}

TEST_F(BranchMgmtHandlerTest, AMergeWithoutARegistrySendsHeartbeatsAndNoEvents) {
  ManualTime time;
  serve(nullptr, time.schedules());
  endpoint::BiStream stream = open(merge_frame());
  executor->started.wait_for(1);
  while (time.schedules_made() == 0) std::this_thread::yield();
  // The heartbeat depends on the schedule and not on a task, so it must come even though nothing
  // is recorded.
  time.advance(2s);
  EXPECT_EQ(core::lower_hex(read_bytes(stream, 6)), core::lower_hex(kHeartbeat));
  EXPECT_EQ(executor->taken().at(0).task_id, "");  // no task scope without a registry
  executor->started.open.notify_one();
  executor->finishing.wait_for(1);
  time.advance(2s);
  EXPECT_EQ(core::lower_hex(read_bytes(stream, 6)), core::lower_hex(kHeartbeat));
  executor->finishing.open.notify_one();
  StreamReply rest = read_to_end(stream);
  ASSERT_EQ(rest.frames.size(), 1U);
  EXPECT_EQ(rest.frames[0].type, MessageType::BranchMgmtResponse);
  EXPECT_TRUE(rest.finished());
}

TEST_F(BranchMgmtHandlerTest, ADeleteOfOneSecondIsOneFrame) {
  auto registry = std::make_shared<task::TaskRegistry>();
  // Uses the real clock, because the stub really sleeps. Its one second stays below the two-second
  // heartbeat interval, so the answer must be the first and last frame.
  serve(registry, steady_schedules());
  StreamReply got = send(request_frame({BranchMgmtOperation::Delete{ws(), name("old")}}, 3));
  ASSERT_EQ(got.frames.size(), 1U);
  EXPECT_TRUE(got.finished());
  EXPECT_EQ(protocol::decode_branch_mgmt_response(got.frames[0].payload).value(),
            branch_mgmt_ok_response({BranchMgmtPayload::Ack{}}, 3));
  const auto tasks = new_tasks(*registry);
  ASSERT_EQ(tasks.size(), 1U);
  EXPECT_EQ(tasks[0].kind, task::TaskKind::BranchDelete);
  EXPECT_EQ(tasks[0].status, task::TaskState::Done);
}

TEST_F(BranchMgmtHandlerTest, AnswersCallersTasksAndRefusals) {
  telemetry::LogCapture capture;
  ManualTime time;  // never moved: no heartbeat is due
  auto registry = std::make_shared<task::TaskRegistry>();
  serve(registry, time.schedules());
  // Three clock settings give one expired and one live session. The first token is opened before
  // the clock is set to 200, the second at 200. At 320 the second is 120 s old and still accepted,
  // while the first has expired.
  sessions.open(rt, "tok-old");
  sessions.seconds->store(200);
  sessions.open(rt, "tok-live");
  sessions.seconds->store(320);

  const std::string anon = "<anon>";
  // The version is a parameter because a refusal, too, must carry the version of the request it
  // answers.
  auto unauthorized = [](int v) {
    return "{'version': " + std::to_string(v) +
           ", 'result': {'Error': {'code': 'UNAUTHORIZED', 'message': 'invalid or expired session token'}}}";
  };
  const std::string listed =
      "{'version': 2, 'result': {'Ok': {'BranchList': [{'id': '" + std::string(kBranch) +
      "', 'name': 'main', 'head': None, 'state': 'Active', 'created_at': '2026-12-19T14:20:01.120+00:00', "
      "'parent': None}]}}}";
  // One request with everything it must leave behind: the answer, the executor's call and the task
  // record. A missing `kind` means that no task may be recorded at all.
  struct Row {
    std::string name;
    Bytes request;
    std::string answer;                 // python value
    std::string caller;                 // "-": the executor is not called
    std::optional<task::TaskKind> kind;
    std::string task_end;               // "done" or the failed task's error
  };
  // Four of the eight rows reach the executor: the anonymous list, the session get, the create and
  // the row with two frames. The log checks at the end count on that number and on the first two
  // rows' order. The last row is answered with version 1, since a frame of the wrong type yields
  // no request to take a version from.
  const std::vector<Row> rows = {
      {"anonymous list", request_frame({BranchMgmtOperation::List{ws()}}, 2), listed, anon,
       task::TaskKind::BranchList, "done"},
      {"session get", request_frame({BranchMgmtOperation::Get{ws(), ref("Feature")}}, 1, "tok-live"),
       "{'version': 1, 'result': {'Error': {'code': 'NOT_FOUND', 'message': 'branch not found: feature'}}}",
       kUserDid, task::TaskKind::BranchGet, "branch not found: feature"},
      {"create", request_frame({BranchMgmtOperation::Create{ws(), std::nullopt, std::nullopt}}, 8),
       "{'version': 8, 'result': {'Error': {'code': 'NOT_FOUND', 'message': 'branch not found: feature'}}}",
       anon, task::TaskKind::BranchCreate, "branch not found: feature"},
      {"empty token", request_frame({BranchMgmtOperation::List{ws()}}, 3, ""), unauthorized(3), "-", std::nullopt, ""},
      {"unknown token", request_frame({BranchMgmtOperation::Merge{ws(), ref("a"), std::nullopt}}, 4, "tok-x"),
       unauthorized(4), "-", std::nullopt, ""},
      {"expired token", request_frame({BranchMgmtOperation::Delete{ws(), name("a")}}, 5, "tok-old"),
       unauthorized(5), "-", std::nullopt, ""},
      {"a second frame is never read",
       [] {
         Bytes two = request_frame({BranchMgmtOperation::List{ws()}}, 2);
         // Has the right type but a payload that is no valid request. Had the handler read it, a
         // second frame or a logged stream error would appear, and both are checked.
         const Bytes junk = typed_frame(MessageType::BranchMgmtRequest, {0x82, 0x01});
         two.insert(two.end(), junk.begin(), junk.end());
         return two;
       }(),
       listed, anon, task::TaskKind::BranchList, "done"},
      {"workspace request", typed_frame(MessageType::WorkspaceRequest, {0xA0}),
       "{'version': 1, 'result': {'Error': {'code': 'PROTOCOL_ERROR', 'message': "
       "'expected BranchMgmtRequest, got WorkspaceRequest'}}}",
       "-", std::nullopt, ""},
  };
  std::string hex_answers;
  std::string python_values;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamReply got = send(row.request);
    ASSERT_EQ(got.frames.size(), 1U);  // no heartbeat, no event
    EXPECT_EQ(got.frames[0].type, MessageType::BranchMgmtResponse);
    EXPECT_TRUE(got.finished()) << got.end;
    // One answer per line in hex for Python to split, with the matching expected value at the same
    // position in `python_values`.
    hex_answers += core::lower_hex(got.frames[0].payload) + "\n";
    python_values += row.answer + ",\n";
    // Taken for refused rows as well, so a call that should not have happened fails its own row
    // and cannot spill into the next.
    const auto calls = executor->taken();
    if (row.caller == "-") {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1U);
      EXPECT_EQ(calls[0].caller.did.value_or(anon), row.caller);
      EXPECT_EQ(calls[0].caller.peer, net.client.node_id());
      EXPECT_EQ(calls[0].task_id, "");  // only a recorded merge runs in its task's scope
    }
    const auto tasks = new_tasks(*registry);
    // Refusals over a token or a wrong frame type come before any task is recorded.
    if (!row.kind) {
      EXPECT_TRUE(tasks.empty());
      continue;
    }
    ASSERT_EQ(tasks.size(), 1U);
    EXPECT_EQ(tasks[0].kind, *row.kind);
    EXPECT_EQ(tasks[0].origin.entrypoint, net.client.node_id().did());
    EXPECT_EQ(tasks[0].origin.caller.value_or(anon), row.caller);
    EXPECT_EQ(tasks[0].status, row.task_end == "done" ? task::TaskState::Done : task::TaskState::Failed);
    if (row.task_end != "done") {
      EXPECT_EQ(tasks[0].error, row.task_end);
    }
  }
  if (python_has("cbor2")) {
    // Checks both directions: the bytes must decode to the expected value, and encoding that value
    // must give the same bytes. The second half also fixes the order of the map keys and the
    // lengths of the encoding, which a decode alone would not notice.
    const std::string out = run_python(
        "import sys, cbor2\n"
        "expected = [\n" + python_values + "]\n"
        "for data, value in zip([bytes.fromhex(x) for x in sys.stdin.read().split()], expected):\n"
        "    print(cbor2.loads(data) == value and cbor2.dumps(value) == data)\n",
        hex_answers);
    // zip stops at the shorter list, so a lost answer would just print fewer lines. Comparing with
    // one True per row, eight here, catches that too.
    std::string all_true;
    for (std::size_t i = 0; i < rows.size(); ++i) all_true += "True\n";
    EXPECT_EQ(out, all_true);
  }
  const auto debug = capture.with_message("branch-mgmt request");
  ASSERT_EQ(debug.size(), 4U);
  EXPECT_EQ(debug[0].text("caller"), anon);
  EXPECT_EQ(debug[0].text("operation"), "List { workspace_id: \"" + std::string(kWs) + "\" }");
  EXPECT_EQ(debug[1].text("caller"), kUserDid);
  // A refusal that was answered is a normal end of the stream, not an error.
  EXPECT_TRUE(capture.with_message("branch-mgmt stream error").empty());
  // The non-empty tokens used above all start with "tok-", so one search covers the accepted, the
  // expired and the unknown one.
  EXPECT_EQ(captured_text(capture).find("tok-"), std::string::npos);
}

TEST_F(BranchMgmtHandlerTest, UndecodableRequestsEndTheirStreamUnanswered) {
  telemetry::LogCapture capture;
  auto registry = std::make_shared<task::TaskRegistry>();
  serve(registry, steady_schedules());
  // An encoded payload without its frame header. The last row sends its first three bytes as they
  // are.
  const Bytes op = protocol::encode_branch_mgmt_request({1, {BranchMgmtOperation::List{ws()}}, std::nullopt});
  // Hand-written CBOR, because the encoder cannot produce the malformed requests needed here. A
  // short text's head byte is 0x60 plus its length: 0x64 precedes the 4 letters of List, 0x6C the
  // 12 characters of workspace_id. The map stays open until the workspace text is appended below.
  const Bytes list_op = {0xA1, 0x64, 'L', 'i', 's', 't', 0xA1, 0x6C, 'w', 'o', 'r', 'k', 's', 'p', 'a', 'c', 'e', '_', 'i', 'd'};
  Bytes list_content = list_op;
  const Bytes ws_text = protocol::encode(std::string(kWs));
  list_content.insert(list_content.end(), ws_text.begin(), ws_text.end());
  const Bytes version_key = {0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n'};
  const Bytes operation_key = {0x69, 'o', 'p', 'e', 'r', 'a', 't', 'i', 'o', 'n'};
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::string decode = "protocol error: branch-mgmt request decode failed: ";
  // The first three payloads are well-formed CBOR, so it is the request's shape that is refused:
  // an array (0x82) where a map belongs, a map of one entry (0xA1) without the operation, and a
  // map of three (0xA3) with the version twice. The last row ends inside the four-byte length
  // prefix, before any payload exists.
  const std::vector<std::pair<Bytes, std::string>> rows = {
      {typed_frame(MessageType::BranchMgmtRequest, join({{0x82, 0x01}, list_content})),
       decode + "Semantic(None, \"invalid type: sequence, expected map\")"},
      {typed_frame(MessageType::BranchMgmtRequest, join({{0xA1}, version_key, {0x01}})),
       decode + "Semantic(None, \"missing field `operation`\")"},
      {typed_frame(MessageType::BranchMgmtRequest,
                   join({{0xA3}, version_key, {0x01}, version_key, {0x01}, operation_key, list_content})),
       decode + "Semantic(None, \"duplicate field `version`\")"},
      {Bytes(op.begin(), op.begin() + 3), "protocol error: failed to read frame length: stream finished early (3 bytes read)"},
  };
  for (const auto& [bytes, error] : rows) {
    SCOPED_TRACE(error);
    // Without this the wait below would be satisfied at once by the previous row's error.
    capture.clear();
    StreamReply got = send(bytes);
    EXPECT_TRUE(got.frames.empty());
    EXPECT_FALSE(got.finished()) << got.end;
    while (capture.with_message("branch-mgmt stream error").empty()) std::this_thread::yield();
    // Seeing the stream end does not prove that the handler has logged yet, hence the loop above.
    // After it, exactly one error must be there.
    const auto errors = capture.with_message("branch-mgmt stream error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].text("error"), error);
  }
  EXPECT_TRUE(executor->taken().empty());
  EXPECT_TRUE(new_tasks(*registry).empty());
}

TEST_F(BranchMgmtHandlerTest, ARefusedTaskIsAnsweredServerBusyAndNotExecuted) {
  // With these limits the very first task is already turned away, as the 0/0 in the answer shows,
  // so no other load is needed to fill the queue.
  auto registry = std::make_shared<task::TaskRegistry>(task::AdmissionLimits{0, 4, 0});
  serve(registry, steady_schedules());
  StreamReply got = send(request_frame({BranchMgmtOperation::List{ws()}}, 7));
  ASSERT_EQ(got.frames.size(), 1U);
  EXPECT_EQ(protocol::decode_branch_mgmt_response(got.frames[0].payload).value(),
            branch_mgmt_error_response(7, "SERVER_BUSY", "task admission queue is full (0/0)"));
  EXPECT_TRUE(executor->taken().empty());
  // A refused task leaves no record, not even a failed one.
  EXPECT_TRUE(new_tasks(*registry).empty());
}

TEST_F(BranchMgmtHandlerTest, TwoStreamsOfOneConnectionAreAnsweredIndependently) {
  ManualTime time;
  serve(nullptr, time.schedules());
  endpoint::BiStream merge = open(merge_frame());
  executor->started.wait_for(1);
  // The merge is still held at its first gate, so this call returns only if the list does not wait
  // for the other stream. Were streams handled one after another, the test would hang here.
  StreamReply list = send(request_frame({BranchMgmtOperation::List{ws()}}, 2));
  ASSERT_EQ(list.frames.size(), 1U);
  EXPECT_EQ(protocol::decode_branch_mgmt_response(list.frames[0].payload)->version, 2U);
  executor->started.open.notify_one();
  executor->finishing.wait_for(1);
  executor->finishing.open.notify_one();
  StreamReply rest = read_to_end(merge);
  // With the clock never moved and no registry, neither a heartbeat nor an event can precede the
  // answer.
  ASSERT_EQ(rest.frames.size(), 1U);
  EXPECT_EQ(rest.frames[0].type, MessageType::BranchMgmtResponse);
}

TEST_F(BranchMgmtHandlerTest, AnExecutorThatThrowsIsAnsweredInternal) {
  telemetry::LogCapture capture;
  auto registry = std::make_shared<task::TaskRegistry>();
  serve(registry, steady_schedules());
  StreamReply got = send(request_frame({BranchMgmtOperation::Get{ws(), ref("thrown")}}, 4));
  ASSERT_EQ(got.frames.size(), 1U) << got.end;
  // The exception's text is appended to a fixed prefix and the request's version is kept. The
  // stream ends with a normal answer, not a reset.
  EXPECT_EQ(protocol::decode_branch_mgmt_response(got.frames[0].payload).value(),
            branch_mgmt_error_response(4, "INTERNAL", "branch executor failed: boom"));
  const auto tasks = new_tasks(*registry);
  ASSERT_EQ(tasks.size(), 1U);
  EXPECT_EQ(tasks[0].status, task::TaskState::Failed);
  // The task keeps the same text as the client's answer, so the record and the reply can be
  // matched.
  EXPECT_EQ(tasks[0].error, "branch executor failed: boom");
  EXPECT_EQ(capture.with_message("branch executor failed").size(), 1U);
}

// Checks the mapping by itself, without a connection. A merge is tried here with an explicit
// target branch, while the merges sent above leave it out.
TEST(BranchMgmtTaskKinds, EveryOperationIsATask) {
  using Op = BranchMgmtOperation;
  EXPECT_EQ(branch_mgmt_task_kind({Op::List{ws()}}), task::TaskKind::BranchList);
  EXPECT_EQ(branch_mgmt_task_kind({Op::Create{ws(), std::nullopt, std::nullopt}}), task::TaskKind::BranchCreate);
  EXPECT_EQ(branch_mgmt_task_kind({Op::Get{ws(), ref("main")}}), task::TaskKind::BranchGet);
  EXPECT_EQ(branch_mgmt_task_kind({Op::Delete{ws(), name("x")}}), task::TaskKind::BranchDelete);
  EXPECT_EQ(branch_mgmt_task_kind({Op::Merge{ws(), ref("x"), ref("main")}}), task::TaskKind::BranchMerge);
}

}  // namespace
}  // namespace branch_mgmt_handler_test
}  // namespace zinq::network

namespace zinq::network {
namespace branch_mgmt_handler_test {
namespace {

// Only the services whose executor the host supplies are offered.
TEST_F(BranchMgmtHandlerTest, AServiceWithoutAnExecutorIsNotOffered) {
  // A second pair on the fixture's runtime, because serve() is not used here: the registration
  // function itself must decide what this server offers.
  LoopbackPair node{rt};
  // The first executor is null and the second is the stub, so the returned list must hold the
  // branch management protocol alone.
  const auto registered = register_workspace_services(node.server, sessions.store, {nullptr, executor}, nullptr);
  EXPECT_EQ(registered, std::vector<std::string>{std::string(BRANCH_MGMT_ALPN)});
  auto refused = rt.block_on(node.client.connect(dial_addr(node.server), std::string(WORKSPACE_ALPN))).value();
  EXPECT_FALSE(refused.has_value());
  // The same client and server connect under the offered protocol, which shows that the refusal
  // above was about the protocol and not about reaching the node.
  auto offered = rt.block_on(node.client.connect(dial_addr(node.server), std::string(BRANCH_MGMT_ALPN))).value();
  ASSERT_TRUE(offered.has_value()) << offered.error().to_string();
  StreamReply list = rt.block_on(request_reply(*offered, request_frame({BranchMgmtOperation::List{ws()}}))).value();
  ASSERT_EQ(list.frames.size(), 1U);
  EXPECT_EQ(list.frames[0].type, MessageType::BranchMgmtResponse);
}

}  // namespace
}  // namespace branch_mgmt_handler_test
}  // namespace zinq::network
