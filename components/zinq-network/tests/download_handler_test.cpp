// The download service over the real endpoint on 127.0.0.1 with a stub executor: the body
// arrives byte for byte as the executor's reader produced it (b3sum of both sides), a body
// that fails midway is seen by the client as a stream reset, wrong and undecodable first
// frames, tokens, and the answers' forms (cbor2 reads them). Beside it the delegation
// service (one info event, the connection closed, no stream read) and the registration of
// the node services.

#include "zinq/network/download_handler.hpp"

#include <gtest/gtest.h>

#include "service_test_support.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/network/blob_handler.hpp"
#include "zinq/network/delegation_handler.hpp"
#include "zinq/network/node_services.hpp"
#include "zinq/protocol/records/download.hpp"

namespace zinq::protocol {
// Answers shown by their diagnostic text when a comparison fails.
inline void PrintTo(const DownloadResponse& r, std::ostream* os) { *os << diagnostic_text(r); }
}  // namespace zinq::protocol

namespace zinq::network {
namespace download_handler_test {
namespace {

using namespace testing;
using protocol::DownloadRequest;
using protocol::DownloadResponse;
using protocol::DownloadScope;
using protocol::MessageType;
using protocol::RdfFormat;

// Yields `total` bytes of a fixed pattern in chunks of `chunk` bytes, then fails with `failure`
// if it is set, or ends.
class PatternBody final : public DownloadBody {
 public:
  PatternBody(std::size_t total, std::size_t chunk, std::optional<std::string> failure)
      : total_(total), chunk_(chunk), failure_(std::move(failure)) {}
  asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> out) override {
    largest_request = std::max(largest_request, out.size());
    if (sent_ == total_) {
      if (failure_) co_return std::unexpected(*failure_);
      co_return 0;
    }
    const std::size_t n = std::min({out.size(), chunk_, total_ - sent_});
    for (std::size_t i = 0; i < n; ++i) out[i] = pattern(sent_ + i);
    sent_ += n;
    co_return n;
  }
  static std::uint8_t pattern(std::size_t at) { return static_cast<std::uint8_t>((at * 31 + at / 7) & 0xFF); }
  static inline std::size_t largest_request = 0;

 private:
  std::size_t total_;
  std::size_t chunk_;
  std::size_t sent_ = 0;
  std::optional<std::string> failure_;
};

struct Call {
  DownloadRequest request;
  RequestCaller caller;
};

// Workspace "ok": a body of 100,003 bytes; "cut": 20,000 bytes then a failure; "missing":
// an error and no body; "empty": success with an empty body.
class StubDownloads final : public DownloadExecutor {
 public:
  asio::awaitable<DownloadReply> execute_download(DownloadRequest request, RequestCaller caller) override {
    {
      std::lock_guard lock(mu);
      calls.push_back({request, caller});
    }
    DownloadReply reply;
    reply.content_type = "application/n-triples";
    if (request.workspace_id == "missing") {
      reply.error = "workspace not found";
      co_return reply;
    }
    reply.success = true;
    if (request.workspace_id == "ok") reply.body = std::make_unique<PatternBody>(100'003, 5000, std::nullopt);
    if (request.workspace_id == "cut") reply.body = std::make_unique<PatternBody>(20'000, 20'000, "disk gone");
    if (request.workspace_id == "empty") reply.body = std::make_unique<PatternBody>(0, 1, std::nullopt);
    co_return reply;
  }
  std::vector<Call> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

 private:
  std::mutex mu;
  std::vector<Call> calls;  // guarded by mu
};

Bytes download_frame(std::string workspace, std::optional<std::string> token = std::nullopt) {
  return typed_frame(MessageType::DownloadRequest,
                     protocol::encode(DownloadRequest{std::move(workspace), {DownloadScope::Workspace{}},
                                                      RdfFormat::NTriples, std::move(token)}));
}

// The answer frame, then every byte until the stream ends, and how it ended.
struct Download {
  std::optional<protocol::TypedFrame> frame;
  Bytes body;
  std::string end;
};

asio::awaitable<void> read_rest(endpoint::RecvStream& recv, Download& out) {
  std::vector<std::uint8_t> buffer(65536);
  auto n = co_await recv.read_some(buffer);
  if (!n) {
    out.end = n.error().text;
    co_return;
  }
  if (*n == 0) {
    out.end = "finished";
    co_return;
  }
  out.body.insert(out.body.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  co_await read_rest(recv, out);
}

class DownloadHandlerTest : public ::testing::Test {
 protected:
  void serve() {
    net.server.register_handler(std::string(DOWNLOAD_ALPN), std::make_shared<DownloadHandler>(sessions.store, executor));
    conn = rt.block_on(net.dial(std::string(DOWNLOAD_ALPN))).value();
  }
  Download fetch(const Bytes& request) {
    return rt.block_on([&]() -> asio::awaitable<Download> {
                 Download out;
                 auto s = co_await conn->open_bi();
                 (void)co_await s->send.write_all(request);
                 (void)co_await s->send.finish();
                 auto frame = co_await endpoint::read_frame(s->recv);
                 if (!frame) {
                   out.end = frame.error().message;
                   co_return out;
                 }
                 out.frame = std::move(*frame);
                 co_await read_rest(s->recv, out);
                 co_return out;
               }())
        .value();
  }

  runtime::Runtime rt{4};
  LoopbackPair net{rt};
  ManualSessions sessions;
  std::shared_ptr<StubDownloads> executor = std::make_shared<StubDownloads>();
  std::optional<endpoint::Connection> conn;
};

std::string b3sum(const Bytes& bytes) {
  const auto path = std::filesystem::temp_directory_path() / ("zinq-download-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  const std::string command = "b3sum --no-names " + path.string() + " > " + path.string() + ".sum";
  const int status = std::system(command.c_str());
  std::stringstream out;
  out << std::ifstream(path.string() + ".sum").rdbuf();
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + ".sum");
  return status == 0 ? out.str() : "b3sum failed";
}

TEST_F(DownloadHandlerTest, TheBodyArrivesAsTheExecutorProducedIt) {
  telemetry::LogCapture capture;
  serve();
  sessions.open(rt, "tok-live");
  Download got = fetch(download_frame("ok", "tok-live"));
  ASSERT_TRUE(got.frame) << got.end;
  EXPECT_EQ(got.frame->type, MessageType::DownloadResponse);
  EXPECT_EQ(protocol::decode_download_response(got.frame->payload).value(),
            (DownloadResponse{true, "application/n-triples", std::nullopt}));
  EXPECT_EQ(got.end, "finished");
  Bytes expected(100'003);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = PatternBody::pattern(i);
  ASSERT_EQ(got.body.size(), expected.size());
  if (std::system("command -v b3sum > /dev/null") == 0) {
    EXPECT_EQ(b3sum(got.body), b3sum(expected));
  }
  EXPECT_EQ(got.body, expected);
  EXPECT_EQ(PatternBody::largest_request, DOWNLOAD_COPY_BUFFER);  // one 8 KiB buffer
  const auto calls = executor->taken();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].caller.did, kUserDid);
  EXPECT_EQ(calls[0].caller.peer, net.client.node_id());
  EXPECT_FALSE(calls[0].request.session_token.has_value());
  const auto logged = capture.with_message("download request");
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].text("workspace"), "ok");
  EXPECT_EQ(logged[0].text("scope"), "Workspace");
  EXPECT_EQ(logged[0].text("format"), "NTriples");
  EXPECT_EQ(capture.with_message("accepted download connection").size(), 1U);
  EXPECT_EQ(captured_text(capture).find("tok-live"), std::string::npos);
}

// A body that fails midway is reset, never finished: the client sees the cut.
TEST_F(DownloadHandlerTest, ABodyFailingMidwayIsSeenAsAStreamReset) {
  telemetry::LogCapture capture;
  serve();
  Download got = fetch(download_frame("cut"));
  ASSERT_TRUE(got.frame) << got.end;
  EXPECT_LE(got.body.size(), 20'000U);
  EXPECT_EQ(got.end, "stream reset by peer: error " + std::to_string(DOWNLOAD_BODY_FAILED));
  while (capture.with_message("download stream error").empty()) std::this_thread::yield();
  EXPECT_EQ(capture.with_message("download stream error").at(0).text("error"),
            "protocol error: failed to stream download response body: disk gone");
}

TEST_F(DownloadHandlerTest, AnswersWithoutABodyAndRefusals) {
  telemetry::LogCapture capture;
  serve();
  sessions.open(rt, "tok-old");
  sessions.seconds->store(320);
  std::vector<std::pair<Bytes, std::string>> answers;  // payload, python value
  // A branch update as first frame.
  Download wrong = fetch(typed_frame(MessageType::BranchUpdate, {0xA0}));
  ASSERT_TRUE(wrong.frame);
  EXPECT_EQ(wrong.end, "finished");
  EXPECT_TRUE(wrong.body.empty());
  answers.push_back({wrong.frame->payload,
                     "{'success': False, 'content_type': '', 'error': 'expected DownloadRequest, got BranchUpdate'}"});
  // An error and no body: three entries, then the end.
  Download missing = fetch(download_frame("missing"));
  ASSERT_TRUE(missing.frame);
  EXPECT_EQ(missing.end, "finished");
  answers.push_back({missing.frame->payload,
                     "{'success': False, 'content_type': 'application/n-triples', 'error': 'workspace not found'}"});
  // Success with an empty body: two entries, then the end.
  Download empty = fetch(download_frame("empty"));
  ASSERT_TRUE(empty.frame);
  EXPECT_EQ(empty.end, "finished");
  EXPECT_TRUE(empty.body.empty());
  answers.push_back({empty.frame->payload, "{'success': True, 'content_type': 'application/n-triples'}"});
  // Expired and unknown tokens.
  for (const char* token : {"tok-old", "tok-x"}) {
    Download refused = fetch(download_frame("ok", token));
    ASSERT_TRUE(refused.frame);
    EXPECT_TRUE(refused.body.empty());
    answers.push_back({refused.frame->payload,
                       "{'success': False, 'content_type': '', 'error': 'invalid or expired session token'}"});
  }
  EXPECT_EQ(executor->taken().size(), 2U);
  if (python_has("cbor2")) {
    std::string hex;
    std::string values;
    for (const auto& [bytes, value] : answers) {
      hex += core::lower_hex(bytes) + "\n";
      values += value + ",\n";
    }
    const std::string out = run_python(
        "import sys, cbor2\nexpected = [\n" + values +
            "]\nfor data, value in zip([bytes.fromhex(x) for x in sys.stdin.read().split()], expected):\n"
            "    print(cbor2.loads(data) == value and cbor2.dumps(value) == data)\n",
        hex);
    std::string all_true;
    for (std::size_t i = 0; i < answers.size(); ++i) all_true += "True\n";
    EXPECT_EQ(out, all_true);
  }
  // No format: no answer, the missing field logged.
  const Bytes no_format = {0xA2, 0x6C, 'w', 'o', 'r', 'k', 's', 'p', 'a', 'c', 'e', '_', 'i', 'd', 0x61, 'w',
                           0x65, 's', 'c', 'o', 'p', 'e', 0x69, 'W', 'o', 'r', 'k', 's', 'p', 'a', 'c', 'e'};
  Download undecodable = fetch(typed_frame(MessageType::DownloadRequest, no_format));
  EXPECT_FALSE(undecodable.frame);
  while (capture.with_message("download stream error").empty()) std::this_thread::yield();
  const std::string logged = capture.with_message("download stream error").at(0).text("error").value_or("");
  EXPECT_TRUE(logged.starts_with("protocol error: failed to decode DownloadRequest: ")) << logged;
  EXPECT_NE(logged.find("missing field `format`"), std::string::npos) << logged;
}

// The delegation service logs one info event and closes the connection; a stream the peer
// opens is never read.
TEST(DelegationHandlerTest, OneInfoEventThenTheConnectionIsClosed) {
  telemetry::LogCapture capture;
  runtime::Runtime rt{2};
  LoopbackPair net{rt};
  net.server.register_handler(std::string(DELEGATION_ALPN), std::make_shared<DelegationHandler>());
  const Bytes sub_plan = typed_frame(MessageType::DelegatedSubPlan, {0xF6});
  // The close may reach the client while it is still completing its side of the handshake.
  auto dialled = rt.block_on(net.client.connect(dial_addr(net.server), std::string(DELEGATION_ALPN))).value();
  std::string ended;
  if (dialled) {
    auto stream = rt.block_on(dialled->open_bi()).value();
    if (stream) {
      (void)rt.block_on(stream->send.write_all(sub_plan));
      Bytes one(1);
      EXPECT_FALSE(rt.block_on(stream->recv.read_exact(one)).value().has_value());
    }
    ended = rt.block_on(dialled->closed()).value().to_string();
  } else {
    ended = dialled.error().to_string();
  }
  while (capture.with_message("accepted connection").empty()) std::this_thread::yield();
  EXPECT_FALSE(ended.empty());
  const auto events = capture.with_message("accepted connection");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, telemetry::LogLevel::Info);
  EXPECT_EQ(events[0].text("remote"), core::node_id_to_hex(net.client.node_id()));
  EXPECT_EQ(events[0].text("protocol"), "zinq/delegation/1");
  EXPECT_EQ(DelegationHandler().debug_text(), "DelegationHandler { .. }");
}

// Delegation always; the others only with their executor.
TEST(NodeServicesTest, OnlyServicesWithAnExecutorAreOffered) {
  runtime::Runtime rt{2};
  LoopbackPair net{rt};
  ManualSessions sessions;
  NodeServiceExecutors executors;
  executors.download = std::make_shared<StubDownloads>();
  const auto registered = register_node_services(net.server, sessions.store, executors, nullptr, nullptr);
  EXPECT_EQ(registered, (std::vector<std::string>{"zinq/delegation/1", "zinq/download/1"}));
  const bool blob_refused = rt.block_on([&]() -> asio::awaitable<bool> {
                              auto conn = co_await net.client.connect(dial_addr(net.server), std::string(BLOB_ALPN));
                              co_return !conn.has_value();
                            }())
                                .value();
  EXPECT_TRUE(blob_refused);
}

}  // namespace
}  // namespace download_handler_test
}  // namespace zinq::network
