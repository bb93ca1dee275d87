// The wallet service over the real endpoint on 127.0.0.1 with a stub executor: what each kind
// of request is answered (cbor2 reads every answer), the caller and session workspaces the
// executor is told, a wrong first frame, undecodable requests, the order of two streams of one
// connection, a busy registry, creation refused to a remote peer and limited per peer, and no
// recovery phrase or token in any captured event.

#include "zinq/network/wallet_handler.hpp"

#include <gtest/gtest.h>

#include <set>

#include "service_test_support.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/protocol/records/results.hpp"

namespace zinq::protocol {
// Answers shown by their diagnostic text when a comparison fails.
inline void PrintTo(const WalletResponse& r, std::ostream* os) { *os << diagnostic_text(r); }
}  // namespace zinq::protocol

namespace zinq::network {
namespace wallet_handler_test {
namespace {

using namespace testing;
using protocol::MessageType;
using protocol::WalletOperation;
using protocol::WalletRequest;
using protocol::WalletResponse;

// The log checks search for the first word, "abandon". Another phrase here would need those
// searches changed too, or they would pass without testing anything.
constexpr const char* kPhrase =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";
constexpr const char* kWs = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01";

// One executor call as the handler made it, kept so that tests can compare what was passed on with
// what the session holds.
struct Call {
  WalletOperation operation;
  std::optional<std::string> caller;
  std::vector<core::WorkspaceId> workspaces;
};

// Create answers Created with the phrase; Import answers Imported, or a failure text for the
// name "fail"; Show needs a caller.
class StubWallet final : public WalletExecutor {
 public:
  // Three kinds of outcome leave here: a normal answer, an Error answer, and a failure text
  // through std::unexpected. The table test needs them all, because the handler treats the failure
  // text differently from a ready answer.
  asio::awaitable<std::expected<WalletResponse, std::string>> execute_wallet_operation(
      WalletOperation operation, std::optional<std::string> caller,
      std::vector<core::WorkspaceId> workspaces) override {
    {
      // The lock ends with this block, before the gate below. A mutex must not be held across
      // co_await, since the coroutine may resume on another thread and the test would block in
      // taken() meanwhile.
      std::lock_guard lock(mu);
      calls.push_back({operation, caller, workspaces});
    }
    // The counter moves only when gate_first is set, because && stops early otherwise. The first
    // call reads 0, raises it to 1 and waits at the gate; the second reads 1 and goes straight on.
    if (gate_first && calls_started++ == 0) co_await gate.pass();
    if (const auto* create = std::get_if<WalletOperation::Create>(&operation.value)) {
      co_return WalletResponse{WalletResponse::Created{kPhrase, kUserDid, "urn:zinq:wallet:w", create->name.value_or("unnamed")}};
    }
    if (const auto* import = std::get_if<WalletOperation::Import>(&operation.value)) {
      // This is a text without a code. The handler has to build the answer itself, which the table
      // expects to be INTERNAL_ERROR with the text as its message.
      if (import->name == "fail") co_return std::unexpected(std::string("zivurerav factory not configured"));
      co_return WalletResponse{WalletResponse::Imported{kUserDid, "urn:zinq:wallet:w"}};
    }
    // A ready Error answer with its own code, which must reach the client as it is.
    if (!caller) {
      co_return WalletResponse{WalletResponse::Error{"AUTH_REQUIRED", "wallet show requires an authenticated session"}};
    }
    std::vector<std::string> ids;
    for (const auto& w : workspaces) ids.push_back(w.urn());
    co_return WalletResponse{WalletResponse::Show{*caller, "urn:zinq:wallet:w", ids}};
  }
  std::vector<Call> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  // A plain bool that the handler's threads read, so it has to be set before the first request is
  // sent.
  bool gate_first = false;
  // Atomic because the test reads it while a call may be in progress.
  std::atomic<int> calls_started{0};
  Gate gate;

 private:
  std::mutex mu;
  std::vector<Call> calls;  // guarded by mu
};

Bytes wallet_frame(WalletOperation op, std::optional<std::string> token = std::nullopt) {
  return typed_frame(MessageType::WalletRequest, protocol::encode(WalletRequest{std::move(op), std::move(token)}));
}

class WalletHandlerTest : public ::testing::Test {
 protected:
  // Each call registers a new handler with its own policy and replaces the connection, so a test
  // can switch policies by calling it again. The sessions and the executor stay the same,
  // including calls not yet taken.
  void serve(std::shared_ptr<task::TaskRegistry> registry = nullptr, WalletPeerPolicy policy = {}) {
    net.server.register_handler(std::string(WALLET_ALPN),
                                std::make_shared<WalletHandler>(sessions.store, executor, registry, std::move(policy)));
    conn = rt.block_on(net.dial(std::string(WALLET_ALPN))).value();
  }
  StreamReply send(const Bytes& bytes) { return rt.block_on(request_reply(*conn, bytes)).value(); }

  runtime::Runtime rt{4};
  LoopbackPair net{rt};
  ManualSessions sessions;
  std::shared_ptr<StubWallet> executor = std::make_shared<StubWallet>();
  std::optional<endpoint::Connection> conn;
};

TEST_F(WalletHandlerTest, AnswersCallersAndTasks) {
  // Opened before the first request, so the search for secrets at the end covers every event of
  // this test.
  telemetry::LogCapture capture;
  auto registry = std::make_shared<task::TaskRegistry>();
  serve(registry);
  sessions.open(rt, "tok-old");
  // The clock is moved between the two sessions so that they differ in age. "tok-live" is stamped
  // 200 and is 120 s old when the clock reaches 320, well within the lifetime.
  sessions.seconds->store(200);
  {
    Session session{kUserDid, std::nullopt, sessions.store.now(), {}};
    // The session is built by hand because it needs a workspace entry. The keys of this map are
    // what the executor receives as the caller's workspaces, so one entry here means one id in the
    // Show answer.
    session.user_wmks.emplace(core::parse_workspace_id(kWs).value(), security::Secret32::random());
    rt.block_on(session_store_insert(sessions.store, "tok-live", std::move(session))).value();
  }
  sessions.seconds->store(320);  // tok-old is past the 300 s lifetime

  const std::string auth_required =
      "{'Error': {'code': 'AUTH_REQUIRED', 'message': 'wallet show requires an authenticated session'}}";
  struct Row {
    std::string name;
    Bytes request;
    // Keys must be listed in the order they are encoded, because the value is also encoded again
    // and compared byte for byte.
    std::string answer;  // python value
    std::optional<std::string> caller;
    // For a failed task this is the message alone, without the code.
    std::string task_end;  // "done" or the failed task's error
    task::TaskKind kind;
  };
  std::set<std::string> seen;
  // The order matters: the log checks below pick rows 1, 3 and 5 by index, which are the unknown
  // token, the live session and the import named "mine".
  const std::vector<Row> rows = {
      {"show without a token", wallet_frame({WalletOperation::Show{}}), auth_required, std::nullopt,
       "wallet show requires an authenticated session", task::TaskKind::WalletShow},
      {"show with an unknown token", wallet_frame({WalletOperation::Show{}}, "tok-x"), auth_required, std::nullopt,
       "wallet show requires an authenticated session", task::TaskKind::WalletShow},
      {"show with an expired token", wallet_frame({WalletOperation::Show{}}, "tok-old"), auth_required, std::nullopt,
       "wallet show requires an authenticated session", task::TaskKind::WalletShow},
      {"show with a live session", wallet_frame({WalletOperation::Show{}}, "tok-live"),
       "{'Show': {'did': '" + std::string(kUserDid) + "', 'root_workspace_id': 'urn:zinq:wallet:w', 'workspace_ids': ['" +
           kWs + "']}}",
       kUserDid, "done", task::TaskKind::WalletShow},
      {"create without a name", wallet_frame({WalletOperation::Create{std::nullopt}}),
       "{'Created': {'mnemonic': '" + std::string(kPhrase) + "', 'did': '" + kUserDid +
           "', 'root_workspace_id': 'urn:zinq:wallet:w', 'name': 'unnamed'}}",
       std::nullopt, "done", task::TaskKind::WalletCreate},
      {"import", wallet_frame({WalletOperation::Import{kPhrase, "mine"}}, "tok-live"),
       "{'Imported': {'did': '" + std::string(kUserDid) + "', 'root_workspace_id': 'urn:zinq:wallet:w'}}", kUserDid,
       "done", task::TaskKind::WalletImport},
      {"a failure text", wallet_frame({WalletOperation::Import{kPhrase, "fail"}}),
       "{'Error': {'code': 'INTERNAL_ERROR', 'message': 'zivurerav factory not configured'}}", std::nullopt,
       "zivurerav factory not configured", task::TaskKind::WalletImport},
  };
  std::string hex_answers;
  std::string python_values;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamReply got = send(row.request);
    ASSERT_EQ(got.frames.size(), 1U);
    EXPECT_EQ(got.frames[0].type, MessageType::WalletResponse);
    EXPECT_TRUE(got.finished()) << got.end;
    hex_answers += core::lower_hex(got.frames[0].payload) + "\n";
    python_values += row.answer + ",\n";
    const auto calls = executor->taken();
    ASSERT_EQ(calls.size(), 1U);
    // Unlike in the transaction service, an unknown or expired token is not refused here. The
    // request reaches the executor without a caller and without workspaces, and the executor
    // decides.
    EXPECT_EQ(calls[0].caller, row.caller);
    EXPECT_EQ(calls[0].workspaces.size(), row.caller ? 1U : 0U);
    // The task this request added (creation times may tie, so found by id).
    std::vector<protocol::TaskInfo> added;
    // The registry lists the tasks of all earlier rows as well. An insert into the set succeeds
    // only for a new id, so what remains is the task of this row.
    for (auto& t : all_tasks(rt, *registry)) {
      if (seen.insert(t.id).second) added.push_back(std::move(t));
    }
    ASSERT_EQ(added.size(), 1U);
    const auto& task = added[0];
    EXPECT_EQ(task.kind, row.kind);
    // The entrypoint names the peer that sent the request and is the same with or without a
    // session, while the caller comes from the session alone.
    EXPECT_EQ(task.origin.entrypoint, net.client.node_id().did());
    EXPECT_EQ(task.origin.caller, row.caller);
    // Both an Error answer and a failure text leave the task failed, even though the client got a
    // complete reply in either case.
    EXPECT_EQ(task.status, row.task_end == "done" ? task::TaskState::Done : task::TaskState::Failed);
    if (row.task_end != "done") EXPECT_EQ(task.error, row.task_end);
  }
  EXPECT_EQ(all_tasks(rt, *registry).size(), rows.size());
  if (python_has("cbor2")) {
    // The check runs both ways: the answer decodes to the expected value, and that value encodes
    // to the same bytes. The second half also fixes the key order, which comparing dicts would
    // ignore.
    const std::string out = run_python(
        "import sys, cbor2\n"
        "expected = [\n" + python_values + "]\n"
        "for data, value in zip([bytes.fromhex(x) for x in sys.stdin.read().split()], expected):\n"
        "    print(cbor2.loads(data) == value and cbor2.dumps(value) == data)\n",
        hex_answers);
    std::string all_true;
    // One "True" is required per row. zip stops at the shorter list, so a lost answer shows up as
    // a missing line.
    for (std::size_t i = 0; i < rows.size(); ++i) all_true += "True\n";
    EXPECT_EQ(out, all_true);
  }
  const auto debug = capture.with_message("wallet request");
  ASSERT_EQ(debug.size(), rows.size());
  EXPECT_EQ(debug[1].text("caller"), "<anon>");
  EXPECT_EQ(debug[3].text("caller"), kUserDid);
  // The import's name may appear in the log, which shows that the operation is logged in some
  // form. The searches below then prove that the phrase given in the same request is left out.
  EXPECT_NE(debug[5].text("operation").value_or("").find("mine"), std::string::npos) << debug[5].text("operation").value_or("");
  // The capture layer holds neither the recovery phrase nor any token.
  const std::string text = captured_text(capture);
  EXPECT_EQ(text.find("abandon"), std::string::npos) << text;
  // The tokens of this test share the prefix "tok-", so one search covers the live, the expired
  // and the unknown one.
  EXPECT_EQ(text.find("tok-"), std::string::npos) << text;
  // The row with the failure text was answered normally, so it must not count as a stream error
  // either.
  EXPECT_TRUE(capture.with_message("wallet stream error").empty());
}

TEST_F(WalletHandlerTest, WrongAndUndecodableFirstFrames) {
  telemetry::LogCapture capture;
  serve();
  // A workspace request gets a StatementError frame; the connection stays usable.
  StreamReply wrong = send(typed_frame(MessageType::WorkspaceRequest, {0xA0}));
  ASSERT_EQ(wrong.frames.size(), 1U);
  EXPECT_EQ(wrong.frames[0].type, MessageType::StatementError);
  EXPECT_TRUE(wrong.finished());
  const auto error = protocol::decode<protocol::StatementError>(wrong.frames[0].payload).value();
  EXPECT_EQ(error.code, "PROTOCOL_ERROR");
  EXPECT_EQ(error.message, "expected WalletRequest, got WorkspaceRequest");
  // Exactly two entries, "code" then "message".
  EXPECT_EQ(core::lower_hex(wrong.frames[0].payload).substr(0, 12), "a264636f6465");

  const std::string prefix = "protocol error: failed to decode WalletRequest: ";
  // Each payload fails at a different point of decoding: the outer shape, a missing field, an
  // unknown operation, and a missing field inside an operation. The texts are searched for after
  // the common prefix.
  const std::vector<std::pair<Bytes, std::string>> rows = {
      {typed_frame(MessageType::WalletRequest, {0x81, 0x64, 'S', 'h', 'o', 'w'}), "invalid type: sequence, expected map"},
      {typed_frame(MessageType::WalletRequest, {0xA1, 0x6D, 's', 'e', 's', 's', 'i', 'o', 'n', '_', 't', 'o', 'k', 'e', 'n', 0xF6}),
       "missing field `operation`"},
      {typed_frame(MessageType::WalletRequest, {0xA1, 0x69, 'o', 'p', 'e', 'r', 'a', 't', 'i', 'o', 'n', 0x64, 'D', 'r', 'o', 'p'}),
       "unknown variant `Drop`"},
      {typed_frame(MessageType::WalletRequest,
                   {0xA1, 0x69, 'o', 'p', 'e', 'r', 'a', 't', 'i', 'o', 'n', 0xA1, 0x66, 'I', 'm', 'p', 'o', 'r', 't', 0xA0}),
       "missing field `mnemonic`"},
  };
  for (const auto& [bytes, message] : rows) {
    SCOPED_TRACE(message);
    // Emptied before sending, so the first stream error found below belongs to this row and not to
    // the one before.
    capture.clear();
    StreamReply got = send(bytes);
    EXPECT_TRUE(got.frames.empty());
    // The stream must not end cleanly, so a client can tell an undecodable request from an empty
    // answer.
    EXPECT_FALSE(got.finished()) << got.end;
    while (capture.with_message("wallet stream error").empty()) std::this_thread::yield();
    const std::string logged = capture.with_message("wallet stream error").at(0).text("error").value_or("");
    EXPECT_TRUE(logged.starts_with(prefix)) << logged;
    EXPECT_NE(logged.find(message), std::string::npos) << logged;
  }
  EXPECT_TRUE(executor->taken().empty());
  // Unknown keys are ignored, and the connection still serves.
  const Bytes extra = {0xA3, 0x69, 'o', 'p', 'e', 'r', 'a', 't', 'i', 'o', 'n', 0x64, 'S', 'h', 'o', 'w',
                       0x61, 'x', 0x01, 0x6D, 's', 'e', 's', 's', 'i', 'o', 'n', '_', 't', 'o', 'k', 'e', 'n', 0xF6};
  // The answer is an Error because there is no session. That answer comes from the executor, so it
  // still proves that the request was decoded and carried out.
  StreamReply show = send(typed_frame(MessageType::WalletRequest, extra));
  ASSERT_EQ(show.frames.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<WalletResponse::Error>(
      protocol::decode<WalletResponse>(show.frames[0].payload).value().value));
}

// The second stream of a connection is taken up only once the first has been answered.
TEST_F(WalletHandlerTest, StreamsOfOneConnectionAreServedOneAfterAnother) {
  // Set before serving, so the first request is certain to be held.
  executor->gate_first = true;
  serve();
  // Sends a whole request but does not wait for the answer, unlike send(), so two requests can be
  // pending on one connection. The lambda captures by reference, which holds because block_on
  // returns only after the coroutine has finished.
  auto open = [&](const Bytes& bytes) {
    return rt.block_on([&]() -> asio::awaitable<endpoint::BiStream> {
                 auto s = co_await conn->open_bi();
                 (void)co_await s->send.write_all(bytes);
                 (void)co_await s->send.finish();
                 co_return std::move(*s);
               }())
        .value();
  };
  endpoint::BiStream first = open(wallet_frame({WalletOperation::Create{"one"}}));
  // The second stream may be opened only when the first request is being held at the gate.
  // Otherwise the counter check below could pass without the first call being under way.
  executor->gate.wait_for(1);
  endpoint::BiStream second = open(wallet_frame({WalletOperation::Create{"two"}}));
  // However long the first waits, the second is not executed meanwhile.
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  // The counter is raised before the wait, so 1 means the first call has started and the second
  // has not.
  EXPECT_EQ(executor->calls_started.load(), 1);
  // Without this the first request would stay at the gate and reading its answer below would not
  // end.
  executor->gate.open.notify_one();
  auto read_all = [&](endpoint::BiStream& s) {
    return rt.block_on([&]() -> asio::awaitable<StreamReply> {
                 StreamReply out;
                 co_await read_replies(s.recv, out);
                 co_return out;
               }())
        .value();
  };
  StreamReply a = read_all(first);
  StreamReply b = read_all(second);
  ASSERT_EQ(a.frames.size(), 1U);
  ASSERT_EQ(b.frames.size(), 1U);
  const auto calls = executor->taken();
  ASSERT_EQ(calls.size(), 2U);
  // Calls are recorded as they start, so their order here is the order of execution.
  EXPECT_EQ(std::get<WalletOperation::Create>(calls[0].operation.value).name, "one");
  EXPECT_EQ(std::get<WalletOperation::Create>(calls[1].operation.value).name, "two");
}

TEST_F(WalletHandlerTest, ARefusedTaskIsAnsweredServerBusyAndNotExecuted) {
  // Limits of zero make the registry refuse the very first task, so no other request has to occupy
  // it.
  serve(std::make_shared<task::TaskRegistry>(task::AdmissionLimits{0, 4, 0}));
  StreamReply got = send(wallet_frame({WalletOperation::Create{std::nullopt}}));
  ASSERT_EQ(got.frames.size(), 1U);
  // The outer parentheses are needed because the macro would take the comma inside the braces as a
  // separator between arguments.
  EXPECT_EQ(protocol::decode<WalletResponse>(got.frames[0].payload).value(),
            (WalletResponse{WalletResponse::Error{"SERVER_BUSY", "task admission queue is full (0/0)"}}));
  EXPECT_TRUE(executor->taken().empty());
}

// A seed phrase travels only between this machine's own programs unless the node allows
// remote wallets; Show is served to anyone.
TEST_F(WalletHandlerTest, ARemotePeersCreateIsRefused) {
  telemetry::LogCapture capture;
  WalletPeerPolicy policy;
  policy.trust_loopback = false;  // this test's loopback peer stands for a remote one
  serve(nullptr, policy);
  const WalletResponse forbidden{WalletResponse::Error{"FORBIDDEN", std::string(kWalletForbiddenMessage)}};
  // Import is refused like Create, since its request carries the phrase over the same connection.
  for (const Bytes& request : {wallet_frame({WalletOperation::Create{"x"}}),
                               wallet_frame({WalletOperation::Import{kPhrase, std::nullopt}})}) {
    StreamReply got = send(request);
    ASSERT_EQ(got.frames.size(), 1U);
    EXPECT_EQ(protocol::decode<WalletResponse>(got.frames[0].payload).value(), forbidden);
  }
  EXPECT_TRUE(executor->taken().empty());
  // Show reaches the executor even without a token, so exactly one call is recorded after the two
  // refusals left none.
  StreamReply show = send(wallet_frame({WalletOperation::Show{}}));
  ASSERT_EQ(show.frames.size(), 1U);
  EXPECT_EQ(executor->taken().size(), 1U);
  // The refused Import did contain the phrase, so a refusal must not write the request's content
  // to the log.
  EXPECT_EQ(captured_text(capture).find("abandon"), std::string::npos);
}

TEST_F(WalletHandlerTest, APeerOfThisMachineOrAnAllowedRemoteMayCreate) {
  WalletPeerPolicy listed;
  // With loopback trust off, being listed in local_nodes is the only thing that lets this peer
  // create a wallet.
  listed.trust_loopback = false;
  listed.local_nodes = {net.client.node_id()};
  serve(nullptr, listed);
  StreamReply got = send(wallet_frame({WalletOperation::Create{"x"}}));
  ASSERT_EQ(got.frames.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<WalletResponse::Created>(
      protocol::decode<WalletResponse>(got.frames[0].payload).value().value));

  WalletPeerPolicy allowed;
  // This time the peer is neither trusted as loopback nor listed, so the permission can come only
  // from allow_remote_wallets.
  allowed.trust_loopback = false;
  allowed.allow_remote_wallets = true;
  serve(nullptr, allowed);
  got = send(wallet_frame({WalletOperation::Create{"y"}}));
  ASSERT_EQ(got.frames.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<WalletResponse::Created>(
      protocol::decode<WalletResponse>(got.frames[0].payload).value().value));
}

// At most `wallets_per_window` creations per peer in a window, on a clock the test moves.
TEST_F(WalletHandlerTest, CreationIsLimitedPerPeer) {
  // Shared and atomic because the clock function lives on in the handler's policy and may be
  // called from the runtime's threads while the test sets the time.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  WalletPeerPolicy policy;
  policy.wallets_per_window = 2;
  policy.window = std::chrono::seconds(60);
  policy.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); };
  serve(nullptr, policy);
  // Uses EXPECT and at() because ASSERT returns without a value and cannot be used in a lambda
  // that returns one. If the frame is missing, at() throws instead of reading past the end.
  auto answer = [&](WalletOperation op) {
    StreamReply got = send(wallet_frame(std::move(op)));
    EXPECT_EQ(got.frames.size(), 1U);
    return protocol::decode<WalletResponse>(got.frames.at(0).payload).value();
  };
  const WalletResponse limited{WalletResponse::Error{"RATE_LIMITED", std::string(kWalletRateLimitedMessage)}};
  EXPECT_NE(answer({WalletOperation::Create{"a"}}), limited);
  // Create and Import share one count: "a" and "b" use up the limit of 2, so "c" is the first to
  // be refused.
  EXPECT_NE(answer({WalletOperation::Import{kPhrase, "b"}}), limited);
  EXPECT_EQ(answer({WalletOperation::Create{"c"}}), limited);
  EXPECT_NE(answer({WalletOperation::Show{}}), limited);  // showing is not limited
  // The time is exactly one window after the first creations at 0, so this also fixes the
  // boundary: at 60 s they no longer count.
  now->store(60);
  EXPECT_NE(answer({WalletOperation::Create{"d"}}), limited);
  // The four calls are "a", "b", Show and "d". The refused "c" must not have reached the executor.
  EXPECT_EQ(executor->taken().size(), 4U);
}

}  // namespace
}  // namespace wallet_handler_test
}  // namespace zinq::network
