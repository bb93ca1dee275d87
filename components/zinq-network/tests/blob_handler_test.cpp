// The blob service over the real endpoint on 127.0.0.1 with an in-memory stub executor: puts
// and gets in map and array forms (cbor2 reads every answer), the raw frame limit at exactly
// 16,777,216 bytes, a get whose blob exceeds what a raw frame holds, wrong and undecodable
// first frames, tokens, a busy registry and task records.

#include "zinq/network/blob_handler.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "service_test_support.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/protocol/records/blob.hpp"

namespace zinq::protocol {
// Answers shown by their diagnostic text when a comparison fails.
inline void PrintTo(const BlobResponse& r, std::ostream* os) { *os << diagnostic_text(r); }
}  // namespace zinq::protocol

namespace zinq::network {
namespace blob_handler_test {
namespace {

using namespace testing;
using protocol::BlobOperation;
using protocol::BlobRequest;
using protocol::BlobResponse;
using protocol::BlobResult;
using protocol::MessageType;

// Counts the payload alone: a frame announcing exactly this many bytes passes, its four header
// bytes not included.
constexpr std::uint32_t kLimit = 16'777'216;

// What one put_blob call received. The content is reduced to its size, as the bytes themselves
// move into the store.
struct Put {
  std::size_t size;
  std::optional<std::string> content_type;
  std::optional<std::string> filename;
  std::optional<core::WorkspaceId> workspace;
  RequestCaller caller;
};

// Stores blobs under the hex of their first byte and size; "big" answers one byte more than a
// raw frame holds.
class StubBlobs final : public BlobExecutor {
 public:
  asio::awaitable<std::expected<BlobContent, BlobFailure>> get_blob(
      std::string cid, std::optional<std::string> filename, std::optional<std::string> content_type,
      std::optional<core::WorkspaceId>, RequestCaller caller) override {
    // Counted before any lookup, so a zero shows that refused requests never reached the executor.
    gets.fetch_add(1);
    last_get_caller = caller.did;
    // Answered before the store is consulted, so no test has to upload a blob that a put could not
    // carry anyway.
    if (cid == "big") co_return BlobContent{std::vector<std::uint8_t>(kLimit + 1, 1), "x/y", std::nullopt};
    std::lock_guard lock(mu);
    // Lookup ignores the case of the hex digits, while the error text repeats the cid as it was
    // sent.
    std::string lower = cid;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = stored.find(lower);
    if (cid.size() != 64 || it == stored.end()) co_return std::unexpected(BlobFailure{"NOT_FOUND", "blob not found: " + cid});
    // A stored description only for blobs with content: the empty one has no file name.
    std::optional<std::string> described = it->second.empty() ? std::nullopt : std::optional<std::string>("stored.bin");
    // A file name in the request wins over the stored one. The content type comes from the request
    // or falls back to application/octet-stream; the one given at the put is not kept.
    co_return BlobContent{it->second, content_type.value_or("application/octet-stream"),
                          filename ? filename : described};
  }
  asio::awaitable<std::expected<BlobStored, BlobFailure>> put_blob(
      std::vector<std::uint8_t> bytes, std::optional<std::string> content_type, std::optional<std::string> filename,
      std::optional<core::WorkspaceId> workspace, RequestCaller caller) override {
    // An empty blob has no first byte, so it gets 64 zeros. A blob starting with byte 0 would land
    // on the same key.
    std::string cid(64, '0');
    // The first byte repeated 32 times, so {7, 7, 7, 7, 7} is stored under "07" written 32 times.
    // Another blob starting with 7 replaces it, whatever its length.
    if (!bytes.empty()) cid = core::lower_hex(std::vector<std::uint8_t>(32, bytes[0]));
    std::lock_guard lock(mu);
    puts.push_back({bytes.size(), content_type, filename, workspace, caller});
    // Taken before the bytes are moved into the map, since the size of a moved-from vector cannot
    // be relied on.
    const std::uint64_t size = bytes.size();
    stored[cid] = std::move(bytes);
    co_return BlobStored{cid, size, content_type, filename};
  }
  std::mutex mu;
  std::map<std::string, std::vector<std::uint8_t>> stored;  // guarded by mu
  std::vector<Put> puts;                                     // guarded by mu
  std::atomic<int> gets{0};
  std::optional<std::string> last_get_caller;
};

// Answers repeat the request's version, so tests pass different numbers to show that it is carried
// through.
Bytes blob_frame(BlobOperation op, std::uint32_t version = 1, std::optional<std::string> token = std::nullopt) {
  return typed_frame(MessageType::BlobRequest, protocol::encode(BlobRequest{version, std::move(op), std::move(token)}));
}

// The announced length is independent of the bytes that follow, which lets a test promise 16777217
// bytes and send 16.
Bytes raw(std::uint32_t announced, const Bytes& bytes) {
  Bytes out(4);
  const auto header = protocol::frame_header(announced);
  std::copy(header.begin(), header.end(), out.begin());
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What a get answered: the response and the raw frame after it, and how the stream ended.
struct GetReply {
  std::optional<BlobResponse> response;
  // Unset when there was no GetOk or the raw frame could not be read; an empty blob is set and has
  // no bytes. The two must stay apart, because a raw frame of length 0 is still a frame.
  std::optional<Bytes> blob;
  std::string end;
};

// Tests call serve() first, since send() and get() use the connection it dials. Sessions come from
// a hand-driven store, and the executor is kept here so that tests can look at what reached it.
class BlobHandlerTest : public ::testing::Test {
 protected:
  // Without a registry the handler still serves, and no task records are kept.
  void serve(std::shared_ptr<task::TaskRegistry> registry = nullptr) {
    net.server.register_handler(std::string(BLOB_ALPN), std::make_shared<BlobHandler>(sessions.store, executor, registry));
    conn = rt.block_on(net.dial(std::string(BLOB_ALPN))).value();
  }
  // Fits answers made of typed frames; a successful get is followed by a raw frame and needs
  // get().
  StreamReply send(const Bytes& bytes) { return rt.block_on(request_reply(*conn, bytes)).value(); }

  // Reads as a client has to: one typed frame, then a raw frame only if the response is GetOk,
  // then one more read that should find the end of the stream. A clean finish therefore shows in
  // `end` as an error saying the stream finished early with 0 bytes read.
  GetReply get(const Bytes& request) {
    // The lambda captures by reference and stays alive until the end of the full expression, which
    // block_on does not leave before the coroutine has finished.
    return rt.block_on([&]() -> asio::awaitable<GetReply> {
                 GetReply out;
                 auto s = co_await conn->open_bi();
                 (void)co_await s->send.write_all(request);
                 (void)co_await s->send.finish();
                 auto frame = co_await endpoint::read_frame(s->recv);
                 if (!frame) {
                   out.end = frame.error().message;
                   co_return out;
                 }
                 // A payload that is not a BlobResponse throws here, so it cannot be mistaken for
                 // an early end of the stream.
                 out.response = protocol::decode_blob_response(frame->payload).value();
                 if (std::holds_alternative<BlobResult::GetOk>(out.response->result.value)) {
                   auto blob = co_await read_raw_frame(s->recv);
                   if (!blob) {
                     out.end = blob.error().to_string();
                     co_return out;
                   }
                   out.blob = std::move(*blob);
                 }
                 // Any further frame is reported as "another frame", which fails the tests that
                 // look for the early finish.
                 auto rest = co_await endpoint::read_frame(s->recv);
                 out.end = rest ? "another frame" : rest.error().message;
                 co_return out;
               }())
        .value();
  }

  // Declared first and so destroyed last, after the connection and the endpoints that use it.
  runtime::Runtime rt{4};
  LoopbackPair net{rt};
  ManualSessions sessions;
  std::shared_ptr<StubBlobs> executor = std::make_shared<StubBlobs>();
  std::optional<endpoint::Connection> conn;
};

// Makes six requests, two puts and four gets. Their answers are gathered for one comparison in
// Python, and the task records are counted at the end.
TEST_F(BlobHandlerTest, PutsAndGetsInBothFormsWithTheirTasks) {
  auto registry = std::make_shared<task::TaskRegistry>();
  serve(registry);
  sessions.open(rt, "tok-live");
  const Bytes five = {7, 7, 7, 7, 7};
  // The key the stub computes for five: its first byte, 7, repeated 32 times in hex.
  const std::string cid = core::lower_hex(Bytes(32, 7));
  const auto ws = core::parse_workspace_id("urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01").value();

  // Put as the array [ct, fn, null]: the first text is the content type, the second the name.
  const Bytes put_array = typed_frame(MessageType::BlobRequest,
                                      {0xA2, 0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x07, 0x69, 'o', 'p', 'e', 'r', 'a',
                                       't', 'i', 'o', 'n', 0xA1, 0x63, 'P', 'u', 't', 0x83, 0x62, 'c', 't', 0x62, 'f',
                                       'n', 0xF6});
  // The raw frame follows the request on the same stream. The request's 0x83 opens an array of
  // three: 0x62 starts each two-letter text and 0xF6 is the null in the workspace's place.
  StreamReply put = send(join(put_array, raw(5, five)));
  ASSERT_EQ(put.frames.size(), 1U) << put.end;
  EXPECT_TRUE(put.finished());
  std::vector<std::pair<Bytes, std::string>> answers;  // payload, python value
  answers.push_back({put.frames[0].payload,
                     "{'version': 7, 'result': {'PutOk': {'cid': '" + cid + "', 'size': 5, 'content_type': 'ct', 'filename': 'fn'}}}"});
  {
    // Taken because the stub writes this list on a runtime thread.
    std::lock_guard lock(executor->mu);
    ASSERT_EQ(executor->puts.size(), 1U);
    EXPECT_EQ(executor->puts[0].content_type, "ct");
    EXPECT_EQ(executor->puts[0].filename, "fn");
    EXPECT_FALSE(executor->puts[0].workspace.has_value());
    // The peer id comes from the connection, so it is set even though this request carries no
    // token.
    EXPECT_EQ(executor->puts[0].caller.peer, net.client.node_id());
  }
  // An empty put with a session and a workspace: PutOk leaves the absent fields out.
  StreamReply empty = send(join(blob_frame({BlobOperation::Put{std::nullopt, std::nullopt, ws}}, 1, "tok-live"), raw(0, {})));
  ASSERT_EQ(empty.frames.size(), 1U) << empty.end;
  answers.push_back({empty.frames[0].payload, "{'version': 1, 'result': {'PutOk': {'cid': '" + std::string(64, '0') + "', 'size': 0}}}"});
  {
    std::lock_guard lock(executor->mu);
    EXPECT_EQ(executor->puts.at(1).workspace, ws);
    // The caller's DID comes from the session that "tok-live" opened.
    EXPECT_EQ(executor->puts.at(1).caller.did, kUserDid);
  }

  // Get as [cid, null, null] and as {"cid"}: the same; upper-case hex comes back as sent.
  std::string upper = cid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  GetReply by_array = get(typed_frame(
      MessageType::BlobRequest,
      join(join({0xA2, 0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x02, 0x69, 'o', 'p', 'e', 'r', 'a', 't', 'i', 'o', 'n',
                 0xA1, 0x63, 'G', 'e', 't', 0x83},
                protocol::encode(upper)),
           {0xF6, 0xF6})));
  ASSERT_TRUE(by_array.response) << by_array.end;
  EXPECT_EQ(by_array.blob, five);
  EXPECT_NE(by_array.end.find("finished early (0 bytes read)"), std::string::npos) << by_array.end;
  // GetReply keeps the decoded response, so it is encoded again here; the puts above add their
  // payload as received.
  answers.push_back({protocol::encode(*by_array.response),
                     "{'version': 2, 'result': {'GetOk': {'cid': '" + upper +
                         "', 'size': 5, 'content_type': 'application/octet-stream', 'filename': 'stored.bin'}}}"});
  GetReply by_map = get(blob_frame({BlobOperation::Get{upper, std::nullopt, std::nullopt, std::nullopt}}, 2));
  ASSERT_TRUE(by_map.response);
  // Both requests use version 2, so the complete responses can be compared, not just their
  // results.
  EXPECT_EQ(*by_map.response, *by_array.response);

  // The empty blob has no file name: GetOk of three entries, then a raw frame of length 0.
  GetReply nameless = get(blob_frame({BlobOperation::Get{std::string(64, '0'), std::nullopt, "text/plain", std::nullopt}}, 8));
  ASSERT_TRUE(nameless.response) << nameless.end;
  // Compares with a present but empty blob, so a missing raw frame would fail here.
  EXPECT_EQ(nameless.blob, Bytes{});
  answers.push_back({protocol::encode(*nameless.response),
                     "{'version': 8, 'result': {'GetOk': {'cid': '" + std::string(64, '0') +
                         "', 'size': 0, 'content_type': 'text/plain'}}}"});

  // Unknown: Error, no raw frame, finished.
  GetReply unknown = get(blob_frame({BlobOperation::Get{std::string(64, 'b'), std::nullopt, std::nullopt, std::nullopt}}, 3));
  ASSERT_TRUE(unknown.response);
  EXPECT_NE(unknown.end.find("finished early (0 bytes read)"), std::string::npos) << unknown.end;
  answers.push_back({protocol::encode(*unknown.response),
                     "{'version': 3, 'result': {'Error': {'code': 'NOT_FOUND', 'message': 'blob not found: " +
                         std::string(64, 'b') + "'}}}"});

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
    // Built from the number of answers, so adding one above needs no change here. zip stops at the
    // shorter list, and a lost answer would show as a missing line.
    std::string all_true;
    for (std::size_t i = 0; i < answers.size(); ++i) all_true += "True\n";
    EXPECT_EQ(out, all_true);
  }
  const auto tasks = all_tasks(rt, *registry);
  ASSERT_EQ(tasks.size(), 6U);
  // Creation times may tie: counted, not ordered.
  std::size_t puts = 0;
  std::size_t with_caller = 0;
  for (const auto& t : tasks) {
    // The unknown blob counts as Done too: answering with NOT_FOUND completes the task.
    EXPECT_EQ(t.status, task::TaskState::Done);
    EXPECT_EQ(t.origin.entrypoint, net.client.node_id().did());
    puts += t.kind == task::TaskKind::BlobPut ? 1 : 0;
    with_caller += t.origin.caller == std::optional<std::string>(kUserDid) ? 1 : 0;
  }
  EXPECT_EQ(puts, 2U);
  // Only the empty put sent a token; the other five requests have no caller.
  EXPECT_EQ(with_caller, 1U);
}

// A raw frame of exactly 16,777,216 bytes is taken; one byte more is refused with the exact
// text and no answer, and its task fails.
TEST_F(BlobHandlerTest, TheRawFrameLimitIsSixteenMebibytesExactly) {
  telemetry::LogCapture capture;
  auto registry = std::make_shared<task::TaskRegistry>();
  serve(registry);
  const Bytes put = blob_frame({BlobOperation::Put{std::nullopt, std::nullopt, std::nullopt}});
  // Header and content agree at the limit, so the frame must be taken whole; the reported size
  // confirms that nothing was cut.
  StreamReply full = send(join(put, raw(kLimit, Bytes(kLimit, 9))));
  ASSERT_EQ(full.frames.size(), 1U) << full.end;
  const auto ok = protocol::decode_blob_response(full.frames[0].payload).value();
  EXPECT_EQ(std::get<BlobResult::PutOk>(ok.result.value).size, kLimit);

  // Announces one byte too many but sends only 16, so the refusal must follow from the header
  // rather than from reading the content.
  StreamReply over = send(join(put, raw(kLimit + 1, Bytes(16, 9))));
  EXPECT_TRUE(over.frames.empty());
  EXPECT_FALSE(over.finished()) << over.end;
  while (capture.with_message("blob stream error").empty()) std::this_thread::yield();
  const std::string text = "protocol error: raw frame too large: 16777217 bytes (max 16777216)";
  EXPECT_EQ(capture.with_message("blob stream error").at(0).text("error"), text);
  const auto tasks = all_tasks(rt, *registry);
  ASSERT_EQ(tasks.size(), 2U);
  // Picks the failed task by its status, because the order of the two records is not relied on.
  const auto& failed = tasks[0].status == task::TaskState::Failed ? tasks[0] : tasks[1];
  EXPECT_EQ(failed.status, task::TaskState::Failed);
  EXPECT_EQ(failed.error, text);
  std::lock_guard lock(executor->mu);
  // The one recorded put is the full-sized one; the oversized frame was refused before the
  // executor ran.
  EXPECT_EQ(executor->puts.size(), 1U);
}

TEST_F(BlobHandlerTest, AGetLargerThanARawFrameIsAnsweredBeforeAnyRawFrame) {
  serve();
  // The stub returns 16777217 bytes, one too many. The size has to be checked before GetOk is
  // sent, because a client that has read GetOk waits for a raw frame.
  GetReply big = get(blob_frame({BlobOperation::Get{"big", std::nullopt, std::nullopt, std::nullopt}}, 4));
  ASSERT_TRUE(big.response) << big.end;
  EXPECT_EQ(*big.response,
            (BlobResponse{4, {BlobResult::Error{"BLOB_TOO_LARGE", "blob too large for one raw frame: 16777217 bytes (max 16777216)"}}}));
  EXPECT_NE(big.end.find("finished early (0 bytes read)"), std::string::npos) << big.end;
}

TEST_F(BlobHandlerTest, RefusalsAndUnansweredStreams) {
  telemetry::LogCapture capture;
  auto registry = std::make_shared<task::TaskRegistry>();
  serve(registry);
  sessions.open(rt, "tok-old");
  // Moves the hand-driven clock past the end of the session opened just above, so "tok-old" is
  // known but expired.
  sessions.seconds->store(320);
  // A workspace request: version 1, PROTOCOL_ERROR, finished, no task.
  StreamReply wrong = send(typed_frame(MessageType::WorkspaceRequest, {0xA0}));
  ASSERT_EQ(wrong.frames.size(), 1U);
  EXPECT_TRUE(wrong.finished());
  EXPECT_EQ(protocol::decode_blob_response(wrong.frames[0].payload).value(),
            (BlobResponse{1, {BlobResult::Error{"PROTOCOL_ERROR", "expected BlobRequest, got WorkspaceRequest"}}}));
  // An expired or unknown token: UNAUTHORIZED with the request's version, never executed.
  for (const char* token : {"tok-old", "tok-x", ""}) {
    StreamReply refused = send(blob_frame({BlobOperation::Get{std::string(64, 'a'), std::nullopt, std::nullopt, std::nullopt}}, 6, token));
    ASSERT_EQ(refused.frames.size(), 1U);
    EXPECT_EQ(protocol::decode_blob_response(refused.frames[0].payload).value(),
              (BlobResponse{6, {BlobResult::Error{"UNAUTHORIZED", "invalid or expired session token"}}}));
  }
  // The token is checked before the executor is called and before a task is recorded, so refusals
  // leave neither a get nor a record.
  EXPECT_EQ(executor->gets.load(), 0);
  EXPECT_TRUE(all_tasks(rt, *registry).empty());
  EXPECT_EQ(captured_text(capture).find("tok-"), std::string::npos);  // no token in any event

  const std::string decode = "protocol error: blob request decode failed: ";
  // The first three requests are valid CBOR of the wrong shape: an array of two numbers, a map
  // without an operation, and an operation named "Drop". The fourth decodes, but the stream ends
  // where its raw frame should start.
  const std::vector<std::pair<Bytes, std::string>> rows = {
      {typed_frame(MessageType::BlobRequest, {0x82, 0x01, 0x02}), decode},
      {typed_frame(MessageType::BlobRequest, {0xA1, 0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x01}), decode},
      {typed_frame(MessageType::BlobRequest,
                   {0xA2, 0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x01, 0x69, 'o', 'p', 'e', 'r', 'a', 't', 'i', 'o',
                    'n', 0xA1, 0x64, 'D', 'r', 'o', 'p', 0xA0}),
       decode},
      // The peer finished right after a put's request.
      {blob_frame({BlobOperation::Put{std::nullopt, std::nullopt, std::nullopt}}),
       "protocol error: failed to read raw frame length: stream finished early (0 bytes read)"},
  };
  for (const auto& [bytes, error] : rows) {
    SCOPED_TRACE(error);
    // Drops the previous row's event, so the wait and at(0) below see this row's error.
    capture.clear();
    StreamReply got = send(bytes);
    EXPECT_TRUE(got.frames.empty());
    while (capture.with_message("blob stream error").empty()) std::this_thread::yield();
    const std::string logged = capture.with_message("blob stream error").at(0).text("error").value_or("");
    // Only the start is compared, as the decoder adds its own detail after the prefix.
    EXPECT_TRUE(logged.starts_with(error)) << logged;
  }
  const auto tasks = all_tasks(rt, *registry);
  // Requests that do not decode never become tasks. The put had been admitted before its raw frame
  // was read, so it leaves a failed record.
  ASSERT_EQ(tasks.size(), 1U);  // the cut put
  EXPECT_EQ(tasks[0].status, task::TaskState::Failed);
}

TEST_F(BlobHandlerTest, ARefusedTaskIsAnsweredServerBusyAndNotExecuted) {
  serve(std::make_shared<task::TaskRegistry>(task::AdmissionLimits{0, 4, 0}));
  // A put refused before its raw frame is read: the answer comes without one.
  StreamReply got = send(blob_frame({BlobOperation::Put{std::nullopt, std::nullopt, std::nullopt}}, 5));
  ASSERT_EQ(got.frames.size(), 1U) << got.end;
  EXPECT_EQ(protocol::decode_blob_response(got.frames[0].payload).value(),
            (BlobResponse{5, {BlobResult::Error{"SERVER_BUSY", "task admission queue is full (0/0)"}}}));
  std::lock_guard lock(executor->mu);
  EXPECT_TRUE(executor->puts.empty());
}

}  // namespace
}  // namespace blob_handler_test
}  // namespace zinq::network
