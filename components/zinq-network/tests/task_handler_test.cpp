// The task service over the real endpoint on 127.0.0.1, its answers as one table run once per
// caller kind: the node's own key and an owner's session see every task, a user's session its
// own, a caller without a live session none. Also: a wrong frame, malformed ids answered with
// nothing, journal paging, a second cancel, the "NOT_IMPLEMENTED" texts, and two streams of one
// connection served at once.

#include "zinq/network/task_handler.hpp"

#include <gtest/gtest.h>

#include <set>

#include "service_test_support.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/protocol/records/task.hpp"
#include "zinq/task/executor.hpp"
#include "zinq/task/registry.hpp"

namespace zinq::network {
namespace task_handler_test {
namespace {

using namespace testing;
using protocol::MessageType;
using protocol::TaskOperation;
using protocol::TaskRequest;
using protocol::TaskResponse;
using protocol::TaskResult;

// A caller with no session in these tests; its task stands for somebody else's in each caller
// kind's view.
constexpr const char* kOtherDid = "did:key:z6MkpTHR8VNsBxYAAWHut2Geadd9jSwuBV8xRoAnwWsdvktH";
// The one DID that OneOwner accepts, so a session holding it is treated as an owner's.
constexpr const char* kOwnerDid = "did:key:z6MkjchhfUsD6mmvni8mCdXHw216Xrm9bQe2mBH1P5RDjVJG";

// Decides ownership by comparing DIDs alone, so the owner's and the user's sessions differ in
// nothing but the DID stored with their token.
class OneOwner final : public HostWorkspaceOwners {
 public:
  asio::awaitable<bool> is_workspace_owner(std::string did) override { co_return did == kOwnerDid; }
};

// The token travels inside the request body, not with the connection. The version is a parameter
// so that rows can send 2 or 4 and see the same number come back in the answer.
Bytes task_frame(TaskOperation op, std::optional<std::string> token, std::uint32_t version = 1) {
  return typed_frame(MessageType::TaskRequest, protocol::encode(TaskRequest{version, std::move(op),
      std::move(token)}));
}

// Writes n big-endian into the eight bytes: 340 is 0x154, so b[6] becomes 0x01 and b[7] 0x54. The
// ids' texts therefore sort in the order of their numbers, which the expected lists in the table
// rely on.
task::TaskId nth_id(std::uint64_t n) {
  task::TaskId::Bytes b{};
  for (int i = 0; i < 8; ++i) b[7 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return task::format_task_urn(b);
}

// One answer as a line: the version and the result's gist.
std::string gist(const StreamReply& got) {
  // A request that cannot be decoded gets no frame at all, which is a valid expected answer and
  // not a failure of the exchange.
  if (got.frames.empty()) return "no answer";
  if (got.frames.size() != 1
      || got.frames[0].type != MessageType::TaskResponse) return "<bad frames>";
  auto r = protocol::decode_task_response(got.frames[0].payload);
  if (!r) return "<undecodable: " + r.error().to_string() + ">";
  std::string out = "v" + std::to_string(r->version) + " ";
  std::visit(
      [&]<class A>(const A& a) {
        if constexpr (std::is_same_v<A, TaskResult::Error>) {
          out += a.code + " " + a.message;
        } else if constexpr (std::is_same_v<A, TaskResult::Task>) {
          out += "task " + a.task.id;
        } else if constexpr (std::is_same_v<A, TaskResult::TaskList>) {
          // Sorted through a set, so the expected line does not depend on the order in which the
          // service lists tasks.
          std::set<std::string> ids;
          for (const auto& t : a.tasks) ids.insert(t.id);
          out += "list";
          for (const auto& id : ids) out += " " + id;
        } else if constexpr (std::is_same_v<A, TaskResult::Cancelled>) {
          out += "cancelled " + a.task_id;
        } else if constexpr (std::is_same_v<A, TaskResult::Journal>) {
          out += "journal " + std::to_string(a.entries.size());
          // An empty page has no first or last entry to read, so its gist is just "journal 0".
          if (!a.entries.empty()) {
            out += " " + std::to_string(a.entries.front().seq) + ".."
                + std::to_string(a.entries.back().seq);
          }
        } else {
          out += "other";
        }
      },
      r->result.value);
  return out;
}

enum class Kind { Operator, OwnerSession, UserSession, Anonymous };

// The runtime comes first because the network pair is built on it, and so it is also destroyed
// last. The registry is shared with the handler's executor: tests put tasks in place directly,
// without passing the service's caller checks.
struct Fixture {
  runtime::Runtime rt{4};
  LoopbackPair net{rt};
  ManualSessions sessions;
  std::shared_ptr<task::TaskRegistry> registry = std::make_shared<task::TaskRegistry>();

  Fixture() {
    // Connections dialled by net.client carry this node id and count as the node's own; for
    // another endpoint the session token has to decide.
    OperatorPolicy operators{net.client.node_id(), sessions.store, std::make_shared<OneOwner>()};
    net.server.register_handler(std::string(TASK_ALPN),
                                std::make_shared<TaskHandler>(std::make_shared<task::TaskExecutor>(
                                    registry), operators));
    // Only these two tokens get a session. "tok-unknown", which the anonymous caller sends, is
    // left out on purpose.
    for (const auto& [token, did] : {std::pair{"tok-user", kUserDid}, std::pair{"tok-owner",
        kOwnerDid}}) {
      Session s{did, std::nullopt, sessions.store.now(), {}};
      rt.block_on(session_store_insert(sessions.store, token, std::move(s))).value();
    }
  }
  // The caller set here is what a user session's DID is matched against. The two value() calls
  // unwrap the runtime's result and then the registry's, so a failure of either throws and ends
  // the test.
  void submit(const task::TaskId& id, const char* caller, std::optional<std::string> workspace =
      std::nullopt) {
    protocol::TaskOrigin origin;
    origin.caller = caller;
    origin.entrypoint = "sparql";
    rt.block_on(registry->submit_task(id, origin, std::move(workspace),
        task::TaskKind::Query)).value().value();
  }
  // The registry refuses invalid transitions, so callers go through Running before Done.
  void move(const task::TaskId& id, task::TaskState state) {
    rt.block_on(registry->transition_task_state(id, state)).value().value();
  }
};

TEST(TaskHandler, EdgeTableOncePerCallerKind) {
  for (Kind kind : {Kind::Operator, Kind::OwnerSession, Kind::UserSession, Kind::Anonymous}) {
    SCOPED_TRACE(static_cast<int>(kind));
    telemetry::LogCapture capture;
    // A fresh fixture for each kind, since the cancel rows change the registry and would spoil the
    // next kind's answers.
    Fixture f;
    const task::TaskId other = nth_id(1), mine = nth_id(2), to_cancel = nth_id(3);
    f.submit(other, kOtherDid);
    f.move(other, task::TaskState::Running);
    f.submit(mine, kUserDid, "w");
    f.move(mine, task::TaskState::Running);
    f.submit(to_cancel, kUserDid);
    f.move(to_cancel, task::TaskState::Running);
    // The user's finished tasks fill the journal past 700 records.
    for (std::uint64_t n = 100; n < 340; ++n) {
      // These 240 tasks take three steps each, 720 in all, and end as Done so that they stay out
      // of the running lists.
      f.submit(nth_id(n), kUserDid);
      f.move(nth_id(n), task::TaskState::Running);
      f.move(nth_id(n), task::TaskState::Done);
    }
    // Read from the registry itself, past any caller filter, with a limit high enough to take in
    // the whole journal.
    auto all = f.rt.block_on(f.registry->read_task_journal(task::JournalQuery{.limit =
        1'000'000})).value();
    ASSERT_GT(all.size(), 701U);
    // Exactly 700 records follow this one, more than the page of 500 asked for. With 726 records,
    // since is the seq of index 25, the candidates are 26 to 725, and the expected page is the
    // newest 500, 226 to 725. The other caller's records are older than since, so a user session
    // gets the same page as an owner.
    const std::uint64_t since = all[all.size() - 701].seq;
    const std::string newest = std::to_string(all[all.size() - 500].seq) + ".."
        + std::to_string(all.back().seq);

    std::optional<endpoint::Connection> conn;
    std::optional<endpoint::Endpoint> stranger;
    std::optional<std::string> token;
    if (kind == Kind::Operator) {
      conn = f.rt.block_on(f.net.dial(std::string(TASK_ALPN))).value();
    } else {
      // A separate endpoint has its own key, so its node id is not the operator's and the token
      // alone decides what it sees.
      stranger.emplace(endpoint::Endpoint::bind(f.rt.executor(), loopback_options()).value());
      conn = f.rt.block_on(stranger->connect(dial_addr(f.net.server),
          std::string(TASK_ALPN))).value().value();
      if (kind == Kind::OwnerSession) token = "tok-owner";
      if (kind == Kind::UserSession) token = "tok-user";
      if (kind == Kind::Anonymous) token = "tok-unknown";
    }
    const bool all_tasks = kind == Kind::Operator || kind == Kind::OwnerSession;
    const bool own_tasks = all_tasks || kind == Kind::UserSession;
    // No task is submitted under 9999; the submitted numbers are 1 to 3 and 100 to 339.
    const std::string unknown = nth_id(9999).str();
    // The same text serves a missing task and one the caller may not see, so the answer does not
    // reveal that the task exists.
    const auto not_found = [](const task::TaskId& id) { return "NOT_FOUND task " + id.str()
        + " not found"; };
    const auto gone = [](const task::TaskId& id) { return "CANCEL_FAILED task not found: "
        + id.str(); };
    struct Row {
      std::string name;
      Bytes request;
      std::string answer;
    };
    // The order matters. The running lists expect to_cancel still running, and the journal rows
    // use seq values taken beforehand, so both come before the cancel, which changes the task. The
    // second cancel needs the first one's result.
    const std::vector<Row> rows = {
        {"a statement request", typed_frame(MessageType::StatementRequest, {0xa0}),
         "v1 PROTOCOL_ERROR expected TaskRequest, got StatementRequest"},
        {"15 digits", task_frame({TaskOperation::Get{"urn:zinq:task:000000000000001"}}, token),
            "no answer"},
        {"upper case", task_frame({TaskOperation::Get{"urn:zinq:task:00000000000000AB"}}, token),
            "no answer"},
        {"unknown id", task_frame({TaskOperation::Get{unknown}}, token, 4), "v4 NOT_FOUND task "
            + unknown + " not found"},
        {"another's task", task_frame({TaskOperation::Get{other.str()}}, token, 2),
         "v2 " + (all_tasks ? "task " + other.str() : not_found(other))},
        {"own task", task_frame({TaskOperation::Get{mine.str()}}, token),
         "v1 " + (own_tasks ? "task " + mine.str() : not_found(mine))},
        {"running list", task_frame({TaskOperation::List{std::nullopt, task::TaskState::Running}},
            token),
         "v1 list" + std::string(all_tasks ? " " + other.str() : "") + (own_tasks ? " " + mine.str()
             + " " + to_cancel.str() : "")},
        // The node's executor filters by kind (the choice is left to it).
        {"kind of the tasks", task_frame({TaskOperation::List{task::TaskKind::Query,
            task::TaskState::Running}}, token),
         "v1 list" + std::string(all_tasks ? " " + other.str() : "") + (own_tasks ? " " + mine.str()
             + " " + to_cancel.str() : "")},
        {"another kind", task_frame({TaskOperation::List{task::TaskKind::Import}}, token),
            "v1 list"},
        {"result", task_frame({TaskOperation::GetResult{mine.str()}}, token),
         "v1 NOT_IMPLEMENTED result retrieval not yet implemented for task " + mine.str()},
        {"subscribe", task_frame({TaskOperation::Subscribe{{mine.str(), unknown}}}, token),
         "v1 NOT_IMPLEMENTED task event subscription not yet implemented"},
        {"journal paging", task_frame({TaskOperation::Journal{std::nullopt, since, 500}}, token),
         own_tasks ? "v1 journal 500 " + newest : "v1 journal 0"},
        {"journal after the newest", task_frame({TaskOperation::Journal{std::nullopt,
            all.back().seq}}, token),
         "v1 journal 0"},
        {"cancel", task_frame({TaskOperation::Cancel{to_cancel.str()}}, token),
         "v1 " + (own_tasks ? "cancelled " + to_cancel.str() : gone(to_cancel))},
        {"cancel again", task_frame({TaskOperation::Cancel{to_cancel.str()}}, token),
         "v1 " + (own_tasks ? "CANCEL_FAILED invalid task transition from cancelled to "
             "cancelled" : gone(to_cancel))},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // The rows share one connection, so the rows after the malformed ids also show that a failed
      // stream leaves the connection usable.
      StreamReply got = f.rt.block_on(request_reply(*conn, row.request)).value();
      EXPECT_EQ(gist(got), row.answer);
      if (!got.frames.empty()) EXPECT_TRUE(got.finished()) << got.end;
    }
    // The client can see its stream end before the handler has logged, hence the wait. The two
    // errors are those of the malformed ids; the wrong frame type is answered instead.
    const auto errors = logged_eventually(capture, "task stream error", 2);
    ASSERT_EQ(errors.size(), 2U);
    for (const auto& e : errors) {
      EXPECT_TRUE(e.text("error").value_or("").starts_with(
          "protocol error: task request decode failed: "))
          << e.text("error").value_or("");
    }
    // The wrong frame and the two malformed ids never become a decoded request, which leaves 12 of
    // the 15 rows.
    EXPECT_EQ(capture.with_message("task management request").size(), rows.size() - 3);
    // All the tokens start with "tok-", so one search shows that none reached the log.
    EXPECT_EQ(captured_text(capture).find("tok-"), std::string::npos);
    // The connection is let go before the endpoint it belongs to shuts down.
    conn.reset();
    if (stranger) (void)f.rt.block_on(stranger->shutdown());
  }
}

// A stream whose request has not arrived yet does not hold back the next one.
TEST(TaskHandler, StreamsOfOneConnectionRunAtOnce) {
  Fixture f;
  auto conn = f.rt.block_on(f.net.dial(std::string(TASK_ALPN))).value();
  const Bytes whole = task_frame({TaskOperation::List{}}, std::nullopt);
  auto waiting = f.rt.block_on([&]() -> asio::awaitable<endpoint::BiStream> {
                      auto stream = co_await conn.open_bi();
                      if (!stream) throw std::runtime_error(stream.error().to_string());
                      // Three bytes without a finish leave the handler in the middle of a frame,
                      // waiting for the rest.
                      const Bytes part(whole.begin(), whole.begin() + 3);
                      (void)co_await stream->send.write_all(part);
                      // Moved out to the caller so that the stream stays open after this coroutine
                      // ends.
                      co_return std::move(*stream);
                    }())
                     .value();
  // If streams were served one after the other, this call would wait behind the unfinished request
  // and not return. The registry is empty, so the list has no ids.
  EXPECT_EQ(gist(f.rt.block_on(request_reply(conn, whole)).value()), "v1 list");
  // The first request completes afterwards.
  StreamReply late = f.rt.block_on([&]() -> asio::awaitable<StreamReply> {
                            const Bytes rest(whole.begin() + 3, whole.end());
                            (void)co_await waiting.send.write_all(rest);
                            (void)co_await waiting.send.finish();
                            StreamReply out;
                            co_await read_replies(waiting.recv, out);
                            co_return out;
                          }())
                         .value();
  EXPECT_EQ(gist(late), "v1 list");
  EXPECT_EQ(TaskHandler(std::make_shared<task::TaskExecutor>(f.registry),
      OperatorPolicy{f.net.client.node_id()})
                .debug_text(),
            "TaskHandler { .. }");
}

}  // namespace
}  // namespace task_handler_test
}  // namespace zinq::network
