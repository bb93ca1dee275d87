// The graph-store service over the real endpoint on 127.0.0.1 with a stub executor: the
// answers of the edge cases as one table (wrong first frame, undecodable request, unknown and
// live tokens, inline and streamed documents, the default media type, GET with and without a
// body, DELETE of a missing graph), a document streamed in 64 KiB pieces arriving whole, one
// past the upload limit ending in the limit's error, heartbeats on a manual clock before the
// answer of a held write, and a registry that refuses the task.

#include "zinq/network/gsp_handler.hpp"

#include <gtest/gtest.h>

#include "service_test_support.hpp"
#include "zinq/network/heartbeat.hpp"
#include "zinq/protocol/records/graph_store.hpp"
#include "zinq/protocol/records/statement.hpp"

namespace zinq::network {
namespace gsp_handler_test {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using protocol::GraphStoreOperation;
using protocol::GraphStoreRequest;
using protocol::GraphStoreResponse;
using protocol::MessageType;

constexpr const char* kWs = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01";
constexpr const char* kGraph = "http://example.org/g";
// Holds one newline and no '!', and the stub relies on both: write() counts newlines for
// quad_count, here 1, and takes a '!' as the start of an error text.
constexpr const char* kBody = "<http://example.org/s> <http://example.org/p> \"o\" .\n";

// One call as the stub saw it. For get, head and delete_graph the document stays empty.
struct Call {
  GraphStoreRequest request;
  RequestCaller caller;
  std::string document;  // a write's document as received, then "!" and the error piece, if any
};

// Hands out the text in pieces no larger than the reader's buffer and returns 0 once nothing is
// left. With the 52 bytes of kBody and a 50-byte buffer the reads give 50, 2 and then 0.
class TextBody final : public DownloadBody {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, reinterpret_cast<char*>(out.data()));
    at_ += n;
    co_return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// Graph kGraph exists and holds kBody; a write to graph "urn:held" waits at the gate; any
// write fails when its document ended with an error piece.
class StubExecutor final : public GraphStoreExecutor {
 public:
  asio::awaitable<GraphStoreRead> get(GraphStoreRequest request, RequestCaller caller) override {
    // Compared before record() takes the request by move, since graph_iri can't be relied on after
    // that. head() keeps the same order.
    const bool found = request.graph_iri == std::optional<std::string>(kGraph);
    record(std::move(request), std::move(caller), "");
    // A missing graph has no body to read, so the pointer is null. The call has been recorded by
    // then, which is why the "GET missing" case still finds one call.
    if (!found) co_return GraphStoreRead{not_found(), nullptr};
    GraphStoreResponse ok;
    ok.success = true;
    co_return GraphStoreRead{ok, std::make_unique<TextBody>(kBody)};
  }
  asio::awaitable<GraphStoreResponse> head(GraphStoreRequest request, RequestCaller caller) override {
    const bool found = request.graph_iri == std::optional<std::string>(kGraph);
    record(std::move(request), std::move(caller), "");
    if (!found) co_return not_found();
    GraphStoreResponse ok;
    ok.success = true;
    co_return ok;
  }
  // put and post both run write(), so a test may send a document with either operation and get the
  // same answer.
  asio::awaitable<GraphStoreResponse> put(GraphStoreRequest request, GraphStorePayload payload,
                                          RequestCaller caller) override {
    auto writing = write(std::move(request), std::move(payload), std::move(caller));
    co_return co_await std::move(writing);
  }
  asio::awaitable<GraphStoreResponse> post(GraphStoreRequest request, GraphStorePayload payload,
                                           RequestCaller caller) override {
    auto writing = write(std::move(request), std::move(payload), std::move(caller));
    co_return co_await std::move(writing);
  }
  // Answers "graph not found" for any graph, kGraph included, so a test can't use it for a
  // successful delete.
  asio::awaitable<GraphStoreResponse> delete_graph(GraphStoreRequest request, RequestCaller caller) override {
    record(std::move(request), std::move(caller), "");
    co_return not_found();
  }

  // Empties the list as it returns it. A test that makes several exchanges calls this after each
  // one, or the calls of an earlier exchange would spoil its check for exactly one call.
  std::vector<Call> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  // A write to "urn:held" stops here before it reads its payload. The test sees it arrive through
  // wait_for(1) and lets it go on with open.notify_one().
  Gate held;

 private:
  static GraphStoreResponse not_found() {
    GraphStoreResponse out;
    out.error = "graph not found";
    return out;
  }
  // Joins the pieces until recv() gives an empty result, which is the normal end. An error piece
  // ends the loop at once, with its text put behind a '!'. The payload is taken by reference, so
  // write() has to keep it alive until this has finished.
  asio::awaitable<std::string> drain(GraphStorePayload& payload) {
    std::string text;
    for (;;) {
      auto next = co_await payload.recv();
      if (!next) co_return text;
      if (!*next) co_return text + "!" + next->error();
      text += **next;
    }
  }
  asio::awaitable<GraphStoreResponse> write(GraphStoreRequest request, GraphStorePayload payload,
                                            RequestCaller caller) {
    if (request.graph_iri == std::optional<std::string>("urn:held")) co_await held.pass();
    auto draining = drain(payload);
    std::string document = co_await std::move(draining);
    GraphStoreResponse out;
    // The first '!' splits data from error: "abc!too long" gives the error "too long". A test
    // document with a '!' of its own would be taken for a failed upload.
    if (document.find('!') != std::string::npos) {
      out.error = document.substr(document.find('!') + 1);
      out.error_code = "LIMIT";
    } else {
      out.success = true;
      out.quad_count = static_cast<std::uint64_t>(std::count(document.begin(), document.end(), '\n'));
      out.created = true;
    }
    // Comes last because it moves the document that the answer was computed from, and before the
    // return so that the call is already in the list when the client reads the answer.
    record(std::move(request), std::move(caller), std::move(document));
    co_return out;
  }
  // Runs on the runtime's threads while taken() is called from the test's thread, hence the lock.
  void record(GraphStoreRequest request, RequestCaller caller, std::string document) {
    std::lock_guard lock(mu);
    calls.push_back({std::move(request), std::move(caller), std::move(document)});
  }

  std::mutex mu;
  std::vector<Call> calls;  // guarded by mu
};

// The plain request that the cases vary: N-Triples, no session token and no inline triples.
// Passing another graph, such as "urn:missing", is enough to reach the stub's failure path.
GraphStoreRequest request(GraphStoreOperation op, std::optional<std::string> graph = kGraph) {
  GraphStoreRequest r;
  r.operation = op;
  r.graph_iri = std::move(graph);
  r.workspace_id = kWs;
  r.content_type = "application/n-triples";
  return r;
}

Bytes frame_of(const GraphStoreRequest& r) {
  return typed_frame(MessageType::GraphStoreRequest, protocol::encode_graph_store_request(r));
}

// Everything the node sent: frames up to the response, then the raw bytes after it.
struct GspReply {
  std::vector<protocol::TypedFrame> frames;
  std::optional<GraphStoreResponse> response;
  std::string body;
  // "finished" when the stream ended cleanly after the response. Otherwise it is the text of the
  // error that stopped the reading, either while waiting for a frame or within the body.
  std::string end;
};

// Calls itself for each frame that is not the response, so two heartbeats and an answer make three
// nested calls. Both references must outlive the whole chain.
asio::awaitable<void> read_gsp_frames(endpoint::RecvStream& recv, GspReply& out) {
  auto frame = co_await endpoint::read_frame(recv);
  if (!frame) {
    out.end = frame.error().message;
    co_return;
  }
  out.frames.push_back(std::move(*frame));
  if (out.frames.back().type != MessageType::GraphStoreResponse) {
    co_await read_gsp_frames(recv, out);
    co_return;
  }
  out.response = protocol::decode_graph_store_response(out.frames.back().payload).value();
  // What follows the response is raw body without frames, so it is read to the end of the stream,
  // up to 16 MiB.
  auto rest = co_await recv.read_to_end(std::size_t{1} << 24);
  if (rest) {
    out.body.assign(rest->begin(), rest->end());
    out.end = "finished";
  } else {
    out.end = rest.error().text;
  }
}

class GspHandlerTest : public ::testing::Test {
 protected:
  // Call this once, before any exchange: the handler has to be registered before the client dials
  // its protocol, and conn is empty until then. The handler shares the fixture's executor, so the
  // tests inspect the very stub that it calls.
  void serve(GspSettings settings = {}, ScheduleFactory schedules = steady_schedules(),
             std::shared_ptr<task::TaskRegistry> registry = nullptr) {
    net.server.register_handler(std::string(GSP_ALPN),
                                std::make_shared<GspHandler>(sessions.store, executor, std::move(registry),
                                                             settings, std::move(schedules)));
    conn = rt.block_on(net.dial(std::string(GSP_ALPN))).value();
  }

  // Writes the frame and then `document` in pieces of at most 64 KiB, finishes, reads all.
  GspReply exchange(const Bytes& frame, const std::string& document = "") {
    // block_on returns only when the coroutine has ended, and the lambda object lives until the
    // end of this statement, so the captured references stay valid throughout.
    return rt.block_on([&]() -> asio::awaitable<GspReply> {
                 auto s = co_await conn->open_bi();
                 (void)co_await s->send.write_all(frame);
                 // 250,000 bytes go out as three pieces of 65,536 and one of 53,392. An empty
                 // document writes nothing after the frame.
                 for (std::size_t at = 0; at < document.size(); at += 65'536) {
                   const std::string_view piece = std::string_view(document).substr(at, 65'536);
                   auto written = co_await s->send.write_all(std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
                   if (!written) break;  // the node stopped reading: its answer decides
                 }
                 (void)co_await s->send.finish();
                 GspReply out;
                 co_await read_gsp_frames(s->recv, out);
                 co_return out;
               }())
        .value();
  }

  // Declared first and so destroyed last: the connection and the loopback pair, which was given
  // this runtime, go before it.
  runtime::Runtime rt{4};
  LoopbackPair net{rt};
  ManualSessions sessions;
  std::shared_ptr<StubExecutor> executor = std::make_shared<StubExecutor>();
  std::optional<endpoint::Connection> conn;
};

TEST_F(GspHandlerTest, EdgeCases) {
  sessions.open(rt, "live-token");
  serve();
  // Without a live session the executor is told the DID of the connecting node. Only the "live
  // token" case expects kUserDid instead.
  const std::string peer_did = net.client.node_id().did();

  struct Case {
    std::string name;
    Bytes frame;
    std::string document;
    // False means that the stream ends without a single frame and the failure shows in the log
    // alone; the expected values after it are then not compared.
    bool answered;
    bool success;
    std::string error;
    // Expected bytes behind the response frame. Empty also means that has_stream_data must be
    // false.
    std::string body;
    std::string caller;        // the DID the executor was told; empty: not called
    std::string content_type;  // what the executor was told
    std::string received;      // the document the executor received
  };
  // Carries its document inside the request, and the case streams "ignored bytes" behind it. The
  // executor must receive exactly kBody through the payload, with the request's own triples
  // emptied.
  GraphStoreRequest inline_put = request(GraphStoreOperation::Put);
  inline_put.triples = kBody;
  // Sent as a Post in spite of its name. The executor must still be told application/n-triples
  // although the request names no type.
  GraphStoreRequest untyped_put = request(GraphStoreOperation::Post);
  untyped_put.content_type.reset();
  // A token that matches no session does not fail the request: it goes on under the node's DID, as
  // if no token had been sent.
  GraphStoreRequest unknown_token = request(GraphStoreOperation::Head);
  unknown_token.session_token = "no-such-token";
  GraphStoreRequest live_token = request(GraphStoreOperation::Head);
  live_token.session_token = "live-token";
  // A map whose only entry is not `operation`.
  const Bytes no_operation = typed_frame(MessageType::GraphStoreRequest, Bytes{0xA1, 0x61, 0x78, 0x01});

  const std::vector<Case> cases = {
      {"first frame of type 10", typed_frame(MessageType::StatementRequest, Bytes{0xF6}), "", true, false,
       "expected GraphStoreRequest, got StatementRequest", "", "", "", ""},
      {"no operation", no_operation, "", false, false, "", "", "", "", ""},
      {"unknown token served as none", frame_of(unknown_token), "", true, true, "", "", peer_did, "application/n-triples", ""},
      {"live token", frame_of(live_token), "", true, true, "", "", kUserDid, "application/n-triples", ""},
      {"inline triples", frame_of(inline_put), "ignored bytes", true, true, "", "", peer_did, "application/n-triples", kBody},
      {"no content type", frame_of(untyped_put), kBody, true, true, "", "", peer_did, "application/n-triples", kBody},
      {"GET found", frame_of(request(GraphStoreOperation::Get)), "", true, true, "", kBody, peer_did,
       "application/n-triples", ""},
      {"GET missing", frame_of(request(GraphStoreOperation::Get, "urn:missing")), "", true, false,
       "graph not found", "", peer_did, "application/n-triples", ""},
      {"DELETE missing", frame_of(request(GraphStoreOperation::Delete, "urn:missing")), "", true, false,
       "graph not found", "", peer_did, "application/n-triples", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In place before the exchange and new for each case, so the search below can't match a line
    // logged by an earlier one.
    telemetry::LogCapture capture;
    const GspReply reply = exchange(c.frame, c.document);
    if (!c.answered) {
      EXPECT_TRUE(reply.frames.empty());
      // The stream task logs its end once the handler has returned.
      for (int i = 0; i < 2000 && captured_text(capture).find("GSP stream error") == std::string::npos; ++i) {
        // The client can see the stream end before the line is logged, so this polls for about two
        // seconds at most. After that the check below fails and prints what was logged.
        std::this_thread::sleep_for(1ms);
      }
      const std::string logged = captured_text(capture);
      EXPECT_NE(logged.find("GSP stream error error=protocol error: failed to decode GraphStoreRequest: "),
                std::string::npos)
          << logged;
      EXPECT_TRUE(executor->taken().empty());
      continue;
    }
    // Stops the case here on a mismatch, because the checks below index frames[0] and dereference
    // the response.
    ASSERT_EQ(reply.frames.size(), 1u);
    ASSERT_TRUE(reply.response);
    EXPECT_EQ(reply.frames[0].type, MessageType::GraphStoreResponse);
    EXPECT_EQ(reply.response->success, c.success);
    EXPECT_EQ(reply.response->error.value_or(""), c.error);
    EXPECT_FALSE(reply.response->triples);
    EXPECT_EQ(reply.response->has_stream_data, !c.body.empty());
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.end, "finished");
    auto calls = executor->taken();
    // An answer can come from the service itself: a first frame of the wrong type gets an error
    // response, yet the executor must not be called.
    if (c.caller.empty()) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].caller.did.value_or(""), c.caller);
    EXPECT_EQ(calls[0].caller.peer, net.client.node_id());
    EXPECT_EQ(calls[0].request.content_type.value_or(""), c.content_type);
    EXPECT_EQ(calls[0].document, c.received);
    EXPECT_FALSE(calls[0].request.triples);
  }
}

TEST_F(GspHandlerTest, DeleteOfAMissingGraphIsLogged) {
  serve();
  telemetry::LogCapture capture;
  const GspReply reply = exchange(frame_of(request(GraphStoreOperation::Delete, "urn:missing")));
  ASSERT_TRUE(reply.response);
  // Read without polling, unlike in EdgeCases, so both lines have to be logged before the client
  // has read the reply to its end.
  EXPECT_NE(captured_text(capture).find("GSP DELETE: graph not found graph=urn:missing"), std::string::npos);
  EXPECT_NE(captured_text(capture).find("GSP request operation=Delete graph=urn:missing"), std::string::npos);
}

TEST_F(GspHandlerTest, StreamedDocumentArrivesWholeAndALongOneStopsAtTheLimit) {
  serve(GspSettings{300'000});
  std::string document;
  // Stops at the line that reaches 250,000 bytes. A line is shorter than 200 bytes, so the text
  // stays under the limit of 300,000, while the doubled one below has at least 500,000. The
  // changing run of 'x' varies the line lengths, so a lost or swapped piece would show in the
  // comparison.
  for (int i = 0; document.size() < 250'000; ++i) {
    document += "<http://example.org/s" + std::to_string(i) + "> <http://example.org/p> \"" +
                std::string(static_cast<std::size_t>(i % 97), 'x') + "\" .\n";
  }
  const GspReply whole = exchange(frame_of(request(GraphStoreOperation::Put)), document);
  ASSERT_TRUE(whole.response);
  EXPECT_TRUE(whole.response->success);
  auto calls = executor->taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].document, document);

  const std::string too_long = document + document;
  const GspReply cut = exchange(frame_of(request(GraphStoreOperation::Post)), too_long);
  ASSERT_TRUE(cut.response);
  EXPECT_FALSE(cut.response->success);
  EXPECT_EQ(cut.response->error.value_or(""), gsp_upload_limit_text(300'000));
  // This code is set by the stub when it meets an error piece, so it shows that the limit reached
  // the executor through the payload and its answer came back.
  EXPECT_EQ(cut.response->error_code.value_or(""), "LIMIT");
  calls = executor->taken();
  ASSERT_EQ(calls.size(), 1u);
  // The position of '!' is the number of bytes delivered before the error. If there were no error
  // piece, find() would return npos, which is far above the limit, and the check would fail too.
  EXPECT_LE(calls[0].document.find('!'), 300'000u);
}

TEST_F(GspHandlerTest, HeartbeatsComeBeforeTheAnswerOfAHeldWrite) {
  ManualTime time;
  serve({}, time.schedules());
  // exchange() would wait for the whole reply in one go. Here the stream is handed back to the
  // test, which has to move the clock between two reads.
  auto stream = rt.block_on([&]() -> asio::awaitable<endpoint::BiStream> {
                    auto s = co_await conn->open_bi();
                    (void)co_await s->send.write_all(frame_of(request(GraphStoreOperation::Put, "urn:held")));
                    (void)co_await s->send.write_all(std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t*>(kBody), std::strlen(kBody)));
                    (void)co_await s->send.finish();
                    co_return std::move(*s);
                  }())
                    .value();
  // The write must be waiting at the gate, and a schedule must have been made on the manual clock,
  // before time moves; otherwise an advance could pass with no heartbeat to show for it.
  executor->held.wait_for(1);
  while (time.schedules_made() < 1) std::this_thread::yield();
  for (int beat = 0; beat < 2; ++beat) {
    // Each step of two seconds has to yield a heartbeat, which is read before the next step.
    time.advance(2s);
    auto frame = rt.block_on(endpoint::read_frame(stream.recv)).value();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->type, MessageType::Heartbeat);
  }
  executor->held.open.notify_one();
  GspReply rest;
  rt.block_on(read_gsp_frames(stream.recv, rest)).value();
  // The clock no longer moves once the gate is open, so the answer must be the one frame left; a
  // surplus heartbeat would make this two.
  ASSERT_EQ(rest.frames.size(), 1u);
  ASSERT_TRUE(rest.response);
  EXPECT_TRUE(rest.response->success);
  EXPECT_EQ(rest.end, "finished");
}

TEST_F(GspHandlerTest, RefusedTaskIsAnsweredBusyAndNotExecuted) {
  // With these limits the registry turns away the very first task, so no other load is needed to
  // get the busy answer.
  auto registry = std::make_shared<task::TaskRegistry>(task::AdmissionLimits{0, 4, 0});
  serve({}, steady_schedules(), registry);
  // The document is sent although the task is refused. exchange() accepts that the node may stop
  // reading and still collects the answer.
  const GspReply busy = exchange(frame_of(request(GraphStoreOperation::Put)), kBody);
  ASSERT_TRUE(busy.response);
  EXPECT_FALSE(busy.response->success);
  EXPECT_EQ(busy.response->error_code.value_or(""), "SERVER_BUSY");
  EXPECT_EQ(busy.response->error.value_or(""), "task admission queue is full (0/0)");
  EXPECT_TRUE(executor->taken().empty());
}

}  // namespace
}  // namespace gsp_handler_test
}  // namespace zinq::network
