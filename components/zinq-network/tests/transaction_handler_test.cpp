// The transaction service over the real endpoint on 127.0.0.1 with a stub executor: the
// answers of the edge cases as one table, every answer read back by python3-cbor2 (the wrong
// first frame, no, unknown and expired tokens, the four operations' outcomes with "StatementOk"
// and "RolledBack" as texts, an executor error), the caller the executor is told, an
// undecodable request left unanswered, and a registry that refuses the task.

#include "zinq/network/transaction_handler.hpp"

#include <gtest/gtest.h>

#include "service_test_support.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/protocol/records/transaction.hpp"

namespace zinq::network {
namespace transaction_handler_test {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using protocol::MessageType;
using protocol::TransactionOperation;
using protocol::TransactionPayload;
using protocol::TransactionRequest;
using protocol::TransactionResponse;

constexpr const char* kWs = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01";
// The stub hands this id out on Begin, and the Commit, Rollback and Statement requests carry it
// back. The stub does not compare the two, so the id matters only as text in the "Started" answer.
const std::string kTxn(32, 'a');

core::WorkspaceId ws() { return core::parse_workspace_id(kWs).value(); }

// Begin answers Started, a Statement "SELECT" a batch, any other statement StatementOk, one
// "FAIL" an execution error; Commit Committed; Rollback RolledBack.
class StubExecutor final : public TransactionExecutor {
 public:
  // Runs on the runtime's threads while the test thread waits for the reply. The operation variant
  // picks the answer, and what is left after Begin, Statement and Commit falls to the last branch
  // as a rollback.
  asio::awaitable<TransactionResponse> execute_transaction_request(TransactionRequest request,
                                                                   std::optional<std::string> caller) override {
    {
      std::lock_guard lock(mu);
      // A call without a caller is recorded as an empty string, so it still differs from no call
      // at all, which leaves the list empty.
      callers.push_back(caller.value_or(""));
    }
    TransactionResponse out;
    // The request's version is copied into the answer, which lets the table give each executed
    // request its own number and see it come back.
    out.version = request.version;
    using Ok = protocol::ResultOf<TransactionPayload>::Ok;
    const auto& op = request.operation.value;
    if (std::holds_alternative<TransactionOperation::Begin>(op)) {
      out.result.value = Ok{{TransactionPayload::Started{kTxn}}};
    } else if (const auto* s = std::get_if<TransactionOperation::Statement>(&op)) {
      // The failure is an ordinary response value, not an exception. The handler must pass it on
      // unchanged and still count the task as failed.
      if (s->statement == "FAIL") co_return transaction_error_response(request.version, "EXECUTION_ERROR", "boom");
      if (s->statement == "SELECT") {
        // The second row holds an unbound value, so the answer has to carry a null for it. Python
        // shows that row as [None].
        protocol::StatementResultBatch batch{{"x"}, {{std::string("<urn:a>")}, {std::nullopt}}, false};
        out.result.value = Ok{{TransactionPayload::StatementResult{batch}}};
      } else {
        out.result.value = Ok{{TransactionPayload::StatementOk{}}};
      }
    } else if (std::holds_alternative<TransactionOperation::Commit>(op)) {
      out.result.value = Ok{{TransactionPayload::Committed{std::string(64, 'c')}}};
    } else {
      out.result.value = Ok{{TransactionPayload::RolledBack{}}};
    }
    co_return out;
  }

  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    // Taking the list also empties it, so each check sees only the calls made since the previous
    // one.
    return std::exchange(callers, {});
  }

 private:
  std::mutex mu;
  std::vector<std::string> callers;  // guarded by mu
};

// Wraps the operation in a request and a typed frame. Passing nullopt as token gives a request
// without a session, which the handler has to refuse itself.
Bytes request_frame(TransactionOperation op, std::uint32_t version, std::optional<std::string> token) {
  const TransactionRequest request{version, std::move(op), std::move(token)};
  return typed_frame(MessageType::TransactionRequest, protocol::encode_transaction_request(request));
}

TransactionOperation statement(const char* text) {
  return {TransactionOperation::Statement{ws(), kTxn, protocol::StatementLanguage::Sparql, text}};
}

// The members depend on their order. The runtime is declared before the endpoints built on it, and
// the connection comes last, so destruction closes the connection first and ends with the runtime.
class TransactionHandlerTest : public ::testing::Test {
 protected:
  // Registers the handler before dialing, since the connection is made for this protocol name. The
  // executor is shared with the handler, so the test can read its calls afterwards.
  void serve(std::shared_ptr<task::TaskRegistry> registry = nullptr) {
    net.server.register_handler(std::string(TRANSACTION_ALPN),
                                std::make_shared<TransactionHandler>(sessions.store, executor, std::move(registry)));
    conn = rt.block_on(net.dial(std::string(TRANSACTION_ALPN))).value();
  }
  StreamReply send(const Bytes& bytes) { return rt.block_on(request_reply(*conn, bytes)).value(); }

  runtime::Runtime rt{4};
  LoopbackPair net{rt};
  ManualSessions sessions;
  std::shared_ptr<StubExecutor> executor = std::make_shared<StubExecutor>();
  std::optional<endpoint::Connection> conn;
};

TEST_F(TransactionHandlerTest, AnswersReadByCbor2) {
  // Both sessions are opened before the clock moves. Only "live" is used in the table, and "old"
  // stays untouched until the expiry check after the loop.
  sessions.open(rt, "live");
  sessions.open(rt, "old");
  serve();
  struct Case {
    std::string name;
    Bytes frame;
    std::string python;  // the answer as cbor2 reads it, in Python's repr
    // False means the handler must answer by itself. The loop then requires that the executor saw
    // no call at all.
    bool executed;
  };
  // The versions differ from row to row to show that each answer echoes its own request. The wrong
  // first frame holds no transaction request to take a version from, and its answer carries 1.
  const std::vector<Case> cases = {
      {"wrong first frame", typed_frame(MessageType::StatementRequest, Bytes{0xF6}),
       "{'version': 1, 'result': {'Error': {'code': 'PROTOCOL_ERROR', 'message': 'expected TransactionRequest, got "
       "StatementRequest'}}}",
       false},
      {"no token", request_frame({TransactionOperation::Begin{ws(), std::nullopt}}, 7, std::nullopt),
       "{'version': 7, 'result': {'Error': {'code': 'UNAUTHORIZED', 'message': 'invalid or expired session token'}}}",
       false},
      {"unknown token", request_frame({TransactionOperation::Commit{ws(), kTxn}}, 8, "nobody"),
       "{'version': 8, 'result': {'Error': {'code': 'UNAUTHORIZED', 'message': 'invalid or expired session token'}}}",
       false},
      {"begin", request_frame({TransactionOperation::Begin{ws(), std::nullopt}}, 2, "live"),
       "{'version': 2, 'result': {'Ok': {'Started': {'transaction_id': '" + kTxn + "'}}}}", true},
      {"update", request_frame(statement("INSERT DATA {}"), 3, "live"),
       "{'version': 3, 'result': {'Ok': 'StatementOk'}}", true},
      {"query", request_frame(statement("SELECT"), 4, "live"),
       "{'version': 4, 'result': {'Ok': {'StatementResult': {'batch': {'variables': ['x'], 'rows': [['<urn:a>'], "
       "[None]], 'has_more': False}}}}}",
       true},
      {"failing statement", request_frame(statement("FAIL"), 5, "live"),
       "{'version': 5, 'result': {'Error': {'code': 'EXECUTION_ERROR', 'message': 'boom'}}}", true},
      {"commit", request_frame({TransactionOperation::Commit{ws(), kTxn}}, 6, "live"),
       "{'version': 6, 'result': {'Ok': {'Committed': {'commit': '" + std::string(64, 'c') + "'}}}}", true},
      {"rollback", request_frame({TransactionOperation::Rollback{ws(), kTxn}}, 9, "live"),
       "{'version': 9, 'result': {'Ok': 'RolledBack'}}", true},
  };
  // Both texts grow by one line per case, so Python is started once after the loop and line n of
  // its output belongs to case n.
  std::string payloads;
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamReply reply = send(c.frame);
    ASSERT_EQ(reply.frames.size(), 1u);
    EXPECT_EQ(reply.frames[0].type, MessageType::TransactionResponse);
    EXPECT_TRUE(reply.finished()) << reply.end;
    payloads += core::lower_hex(reply.frames[0].payload) + "\n";
    expected += c.python + "\n";
    const auto callers = executor->taken();
    if (c.executed) {
      // The executor is told the user's DID found through the session, not the token the request
      // carried.
      EXPECT_EQ(callers, std::vector<std::string>{kUserDid});
    } else {
      EXPECT_TRUE(callers.empty());
    }
  }
  // A session older than the session lifetime is refused and gone from the store.
  sessions.seconds->store(SESSION_LIFETIME.count() + 1);
  const StreamReply expired = send(request_frame({TransactionOperation::Rollback{ws(), kTxn}}, 11, "old"));
  ASSERT_EQ(expired.frames.size(), 1u);
  // Decoded in C++ rather than added to the Python text, so expiry is checked even where cbor2 is
  // missing.
  EXPECT_EQ(protocol::decode<TransactionResponse>(expired.frames[0].payload).value(),
            transaction_error_response(11, "UNAUTHORIZED", "invalid or expired session token"));
  EXPECT_FALSE(rt.block_on(session_validate(sessions.store, "old")).value().has_value());
  EXPECT_TRUE(executor->taken().empty());

  // The skip stands after the C++ checks, so a machine without cbor2 loses only the comparison of
  // the decoded texts.
  if (!python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 is not installed";
  // Each input line is one payload in hex. Printing the repr keeps the difference between a bare
  // text such as 'StatementOk' and a map with one key, which a looser comparison could hide.
  const std::string read = run_python(
      "import sys, cbor2\nfor line in sys.stdin:\n    print(repr(cbor2.loads(bytes.fromhex(line.strip()))))\n",
      payloads);
  EXPECT_EQ(read, expected);
}

TEST_F(TransactionHandlerTest, AnUndecodableRequestGetsNoAnswer) {
  sessions.open(rt, "live");
  serve();
  // The capture must exist before the request is sent, or the error event could be logged before
  // anything listens.
  telemetry::LogCapture capture;
  const StreamReply reply = send(typed_frame(MessageType::TransactionRequest, Bytes{0xA1, 0x61, 0x78, 0x01}));
  EXPECT_TRUE(reply.frames.empty());
  // The client may see the stream end before the handler has logged the error. The loop polls up
  // to 2000 times with 1 ms sleeps, and if the event never comes the expectation below fails and
  // prints the captured text.
  for (int i = 0; i < 2000 && captured_text(capture).find("transaction stream error") == std::string::npos; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_NE(captured_text(capture).find("transaction stream error error=protocol error: transaction request decode failed: "),
            std::string::npos)
      << captured_text(capture);
  EXPECT_TRUE(executor->taken().empty());
}

TEST_F(TransactionHandlerTest, TasksAreRecordedAndARefusedOneIsNotExecuted) {
  sessions.open(rt, "live");
  // The test keeps its own reference to the registry, so the finished tasks can be listed after
  // the requests are answered.
  auto registry = std::make_shared<task::TaskRegistry>();
  serve(registry);
  (void)send(request_frame(statement("FAIL"), 1, "live"));
  (void)send(request_frame({TransactionOperation::Rollback{ws(), kTxn}}, 1, "live"));
  // Both tasks may be created within one tick of the clock: they are told apart by kind.
  auto tasks = all_tasks(rt, *registry);
  ASSERT_EQ(tasks.size(), 2u);
  if (tasks[0].kind != task::TaskKind::TransactionStatement) std::swap(tasks[0], tasks[1]);
  EXPECT_EQ(tasks[0].kind, task::TaskKind::TransactionStatement);
  // An error response from the executor marks the task as failed although the client did get an
  // answer. The task keeps the message "boom", not the code.
  EXPECT_EQ(tasks[0].status, task::TaskState::Failed);
  EXPECT_EQ(tasks[0].error, std::optional<std::string>("boom"));
  EXPECT_EQ(tasks[1].kind, task::TaskKind::TransactionRollback);
  EXPECT_EQ(tasks[1].status, task::TaskState::Done);
  (void)executor->taken();

  // A second handler with zero limits is registered under the same protocol name, and a new
  // connection is dialed so that the next request goes to it. The calls of the first part were
  // drained above, so the final check can expect none.
  net.server.register_handler(std::string(TRANSACTION_ALPN),
                              std::make_shared<TransactionHandler>(
                                  sessions.store, executor, std::make_shared<task::TaskRegistry>(task::AdmissionLimits{0, 4, 0})));
  conn = rt.block_on(net.dial(std::string(TRANSACTION_ALPN))).value();
  const StreamReply busy = send(request_frame({TransactionOperation::Begin{ws(), std::nullopt}}, 4, "live"));
  ASSERT_EQ(busy.frames.size(), 1u);
  // The refusal still carries the request's version 4, so the request was decoded before the
  // registry turned the task away.
  EXPECT_EQ(protocol::decode<TransactionResponse>(busy.frames[0].payload).value(),
            transaction_error_response(4, "SERVER_BUSY", "task admission queue is full (0/0)"));
  EXPECT_TRUE(executor->taken().empty());
}

}  // namespace
}  // namespace transaction_handler_test
}  // namespace zinq::network
