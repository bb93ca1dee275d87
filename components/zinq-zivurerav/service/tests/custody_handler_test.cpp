// The custody handler on the real QUIC endpoint over loopback, with a real actor and store: the
// answers of every operation, who is served (the node gate, the wallet rule, the acceptance
// rule), the block size limit at and one above the limit, a frame of the wrong type, 64 puts
// in flight on one connection (also within byte budgets smaller than they need), a stream
// that never sends its request, and the slot limit of a connection with its many accepts.

#include "zinq/zivurerav_service/custody_handler.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "store_test_support.hpp"
#include "zinq/zivurerav/pack_entry.hpp"
#include "zinq/zivurerav/workspace_hash.hpp"
#include "zinq/core/blake3.hpp"
#include "zinq/custodian_client/roundtrip.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/diagnostic.hpp"
#include "zinq/runtime/oneshot.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/security/secret.hpp"
#include "zinq/telemetry/capture.hpp"

namespace zinq::zivurerav_service::custody_handler_test {
namespace {

using protocol::CustodyOperation;
using protocol::CustodyRequest;
using protocol::CustodyResponse;
using zivurerav::testing::random_bytes;
using zivurerav::testing::TempDir;

const core::WorkspaceId kWorkspace =
    core::parse_workspace_id("urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47").value();

endpoint::EndpointOptions loopback() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(10);
  o.transport.max_concurrent_streams = 64;
  return o;
}

std::string hex(const protocol::Cid& cid) {
  std::string out;
  for (std::uint8_t b : cid) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

CustodyRequest put_of(const std::vector<std::uint8_t>& data, std::string wallet = {}) {
  return {{CustodyOperation::Put{core::blake3(data), data, kWorkspace, std::move(wallet)}}};
}

class CustodyHandlerTest : public ::testing::Test {
 protected:
  using Tweak = std::function<void(zivurerav::CustodyPolicy&, const std::string& client_did)>;

  // Serves with the default policy changed by `tweak`; the client endpoint is the one machine
  // node the gate knows.
  void start(Tweak tweak = {}, HandlerOptions options = {}) {
    auto store = zivurerav::CustodyStore::open(dir_.path());
    ASSERT_TRUE(store);
    ActorOptions actor_options;
    actor_options.compaction_period = std::chrono::milliseconds(0);
    auto actor = spawn_zivurerav_actor(rt_.executor(), std::move(*store), actor_options);
    auto server_options = loopback();
    if (server_stream_limit_) {
      server_options.transport.max_concurrent_streams = *server_stream_limit_;
    }
    server_.emplace(endpoint::Endpoint::bind(rt_.executor(), std::move(server_options)).value());
    client_.emplace(endpoint::Endpoint::bind(rt_.executor(), loopback()).value());
    stranger_.emplace(endpoint::Endpoint::bind(rt_.executor(), loopback()).value());
    const std::string known = client_->node_id().did();
    zivurerav::CustodyPolicy policy = zivurerav::default_custody_policy();
    if (tweak) tweak(policy, known);
    auto gate = std::make_shared<NodeGate>(std::vector<std::string>{},
                                           [known] { return std::vector<std::string>{known}; });
    std::shared_ptr<endpoint::ProtocolHandler> handler =
        std::make_shared<CustodyHandler>(policy, actor, gate, options);
    if (wrap_) handler = wrap_(std::move(handler));
    server_->register_handler(std::string(protocol::CUSTODY_ALPN), std::move(handler));
    connection_ = dial(*client_);
  }
  void TearDown() override {
    for (auto* ep : {&client_, &stranger_, &server_}) {
      if (*ep) (void)rt_.block_on((*ep)->shutdown());
    }
  }
  endpoint::Connection dial(endpoint::Endpoint& from) {
    endpoint::EndpointAddr addr{server_->node_id(), {}};
    for (const auto& b : server_->bound_addrs()) addr.addrs.emplace_back(b);
    return rt_.block_on(from.connect(addr, std::string(protocol::CUSTODY_ALPN))).value().value();
  }
  // The answer's diagnostic text, or the failure's display text.
  std::string run(const CustodyRequest& request, std::optional<endpoint::Connection> on = {}) {
    auto r = rt_.block_on(custodian_client::custody_request_roundtrip(on ? *on : *connection_,
                                                                      request))
                 .value();
    if (r) return protocol::diagnostic_text(*r);
    return r.error().to_string();
  }
  std::string did() const { return client_->node_id().did(); }
  // 256 puts of 64 KiB, 64 in flight at a time, on one connection; then drops them.
  void sixty_four_puts_at_a_time();

  // Wraps the handler the server registers, when set before start().
  std::function<std::shared_ptr<endpoint::ProtocolHandler>(
      std::shared_ptr<endpoint::ProtocolHandler>)>
      wrap_;
  // Streams a node may have open towards the server at once, when set before start().
  std::optional<std::size_t> server_stream_limit_;
  TempDir dir_;
  runtime::Runtime rt_{4};
  std::optional<endpoint::Endpoint> server_, client_, stranger_;
  std::optional<endpoint::Connection> connection_;
};

TEST_F(CustodyHandlerTest, OperationsAndTheirAnswers) {
  start();
  const auto data = random_bytes(5000, 1);
  const auto cid = core::blake3(data);
  const auto absent = core::blake3(std::string_view("absent"));
  const auto at_limit = random_bytes(524288, 2);
  const auto over_limit = random_bytes(524289, 3);
  auto get = [&](const protocol::Cid& c) {
    return CustodyRequest{{CustodyOperation::Get{c, kWorkspace}}};
  };
  auto has = [&](const protocol::Cid& c) {
    return CustodyRequest{{CustodyOperation::Has{c, kWorkspace}}};
  };
  const std::string not_found = "protocol error: zivurerav error [BLOCK_NOT_FOUND]: ";
  struct Row {
    CustodyRequest request;
    std::string outcome;  // the whole text, or its start when it ends with "…"
  };
  const std::vector<Row> rows = {
      {put_of(data), "PutOk"},
      {put_of(data, did()), "PutOk"},
      {has(cid), "HasOk { exists: true }"},
      {has(absent), "HasOk { exists: false }"},
      {get(absent), not_found + hex(absent)},
      {put_of(at_limit), "PutOk"},
      {put_of(over_limit),
       "protocol error: zivurerav error [BLOCK_TOO_LARGE]: block size 524289 exceeds limit 524288"},
      {put_of(data, "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK"),
       "protocol error: zivurerav error [WALLET_NOT_ACCEPTED]: wallet "
       "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK is not the calling node's "
       "identity " + did()},
      {{{CustodyOperation::Unpin{cid}}}, "UnpinOk"},
      {{{CustodyOperation::Usage{did()}}},
       "UsageReport { block_count: 0, total_bytes: 0, self_custody_blocks: 0, "
       "remote_custody_blocks: 0 }"},
      {{{CustodyOperation::Offer{}}},
       "OfferResponse { available_bytes: 0, price_per_gib_month: 0, max_pin_duration_secs: 0 }"},
      {{{CustodyOperation::DropWorkspace{kWorkspace}}}, "DropWorkspaceOk { deleted_count: 2 }"},
      {has(cid), "HasOk { exists: false }"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(run(row.request), row.outcome);
  }
  const std::string pinned = run({{CustodyOperation::Pin{cid, "", 60}}});
  EXPECT_TRUE(pinned.starts_with("PinOk { expires_at: \"")) << pinned;
  EXPECT_EQ(run(get(cid)), not_found + hex(cid));
  EXPECT_EQ(run(put_of(data)), "PutOk");
  auto back = rt_.block_on(custodian_client::custody_request_roundtrip(*connection_, get(cid))).value();
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<CustodyResponse::GetOk>(back->value).data, data);
}

// A get that fails while reading the pack is GET_FAILED with the error's whole display text.
TEST_F(CustodyHandlerTest, DamagedEntryIsGetFailed) {
  start();
  const auto data = random_bytes(3000, 77);
  const auto cid = core::blake3(data);
  ASSERT_EQ(run(put_of(data)), "PutOk");
  const auto segment = zivurerav::workspace_dir_path(dir_.path() / "workspace",
                                                     zivurerav::workspace_hash(kWorkspace.urn())) /
                       zivurerav::packfile_file_name(cid[0] % 8);
  {
    std::FILE* f = std::fopen(segment.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << segment;
    std::fputs("XXXX", f);
    std::fclose(f);
  }
  EXPECT_EQ(run({{CustodyOperation::Get{cid, kWorkspace}}}),
            "protocol error: zivurerav error [GET_FAILED]: custody read error: invalid pack entry "
            "magic at offset 0 in " + segment.string());
}

TEST_F(CustodyHandlerTest, WhoIsServed) {
  start([](zivurerav::CustodyPolicy& policy, const std::string&) {
    policy.acceptance = {zivurerav::AcceptancePolicy::None{}};
  });
  const auto data = random_bytes(100, 4);
  const std::string refused =
      "protocol error: zivurerav error [WALLET_NOT_ACCEPTED]: wallet " + did() +
      " is not accepted by this custody service";
  EXPECT_EQ(run(put_of(data)), refused);
  EXPECT_EQ(run({{CustodyOperation::Usage{""}}}), refused);
  EXPECT_EQ(run({{CustodyOperation::Pin{core::blake3(data), "", 1}}}), refused);
  EXPECT_EQ(run({{CustodyOperation::Has{core::blake3(data), kWorkspace}}}),
            "HasOk { exists: false }");

  // A node this machine does not list gets nothing but NODE_NOT_ALLOWED.
  auto foreign = dial(*stranger_);
  const std::string denied = "protocol error: zivurerav error [NODE_NOT_ALLOWED]: node " +
                             stranger_->node_id().did() +
                             " is not allowed to use this custody service";
  for (const CustodyRequest& request :
       {CustodyRequest{{CustodyOperation::Has{core::blake3(data), kWorkspace}}},
        CustodyRequest{{CustodyOperation::DropWorkspace{kWorkspace}}},
        CustodyRequest{{CustodyOperation::Offer{}}}, put_of(data)}) {
    EXPECT_EQ(run(request, foreign), denied);
  }
}

TEST_F(CustodyHandlerTest, AllowListJudgesTheCaller) {
  start([](zivurerav::CustodyPolicy& policy, const std::string& me) {
    policy.acceptance = {zivurerav::AcceptancePolicy::AllowList{{"did:key:z6MkOther", me}}};
  });
  EXPECT_EQ(run(put_of(random_bytes(10, 5))), "PutOk");
  EXPECT_EQ(run(put_of(random_bytes(10, 6), did())), "PutOk");
}

TEST_F(CustodyHandlerTest, AllowListWithoutTheCaller) {
  start([](zivurerav::CustodyPolicy& policy, const std::string&) {
    policy.acceptance = {zivurerav::AcceptancePolicy::AllowList{{"did:key:z6MkOther"}}};
  });
  EXPECT_EQ(run(put_of(random_bytes(10, 5))),
            "protocol error: zivurerav error [WALLET_NOT_ACCEPTED]: wallet " + did() +
                " is not accepted by this custody service");
}

TEST_F(CustodyHandlerTest, WrongFrameTypeAndSilentStreams) {
  HandlerOptions options;
  options.request_timeout = std::chrono::milliseconds(300);
  start({}, options);
  // A CustodyResponse frame where a request belongs.
  auto wrong = rt_.block_on(custodian_client::custody_frame_roundtrip(*connection_, [] {
                 return protocol::encode_custody_response_frame({CustodyResponse::PutOk{}});
               })).value();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(),
            "protocol error: zivurerav error [PROTOCOL_ERROR]: expected CustodyRequest, got "
            "CustodyResponse");

  // A stream that never sends its request is reset once the deadline passes.
  auto outcome = rt_.block_on([](endpoint::Connection c) -> asio::awaitable<std::string> {
    auto s = co_await c.open_bi();
    if (!s) co_return "open failed";
    std::uint8_t byte = 0;
    (void)co_await s->send.write_all(std::span<const std::uint8_t>(&byte, 1));
    auto got = co_await runtime::timeout(std::chrono::seconds(5), s->recv.read_to_end(1024));
    if (!got) co_return "still open after 5 s";
    co_return *got ? "answered" : (*got).error().text;
  }(*connection_));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->starts_with("stream reset by peer")) << *outcome;
  // The connection still serves.
  EXPECT_EQ(run({{CustodyOperation::Offer{}}}).substr(0, 14), "OfferResponse ");

  // A stream finished without a byte gets no answer and one ERROR line; bytes after the
  // request's CBOR item are left alone.
  telemetry::LogCapture capture("error");
  auto empty = rt_.block_on(custodian_client::custody_frame_roundtrip(*connection_, [] {
                 return std::expected<std::vector<std::uint8_t>, protocol::ProtocolError>(
                     std::vector<std::uint8_t>{});
               })).value();
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().to_string().find("failed to read frame length"), std::string::npos)
      << empty.error().to_string();
  for (int i = 0; i < 100 && capture.with_message("custody stream error").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(capture.with_message("custody stream error").size(), 1u);
  EXPECT_TRUE(capture.with_message("custody stream error")[0].text("error")->starts_with(
      "protocol error: failed to read frame length"));
  auto trailing = rt_.block_on(custodian_client::custody_frame_roundtrip(*connection_, [] {
                    auto frame = protocol::encode_custody_request_frame(
                        {{CustodyOperation::Offer{}}}).value();
                    frame.insert(frame.end(), {0xF6, 0xF6});
                    const std::uint32_t length = static_cast<std::uint32_t>(frame.size() - 4);
                    for (int i = 0; i < 4; ++i) {
                      frame[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
                    }
                    return std::expected<std::vector<std::uint8_t>, protocol::ProtocolError>(
                        std::move(frame));
                  })).value();
  ASSERT_TRUE(trailing) << trailing.error().to_string();
  EXPECT_TRUE(std::holds_alternative<CustodyResponse::OfferResponse>(trailing->value));
}

// A node that sends its request without finishing it and reads the answer only after the
// deadline has passed still gets the whole answer: once the answer is finished the deadline
// stops only our receive half; a reset of the send half would drop what the node's receive
// window had not taken yet.
TEST_F(CustodyHandlerTest, AFinishedAnswerOutlivesTheDrainDeadline) {
  HandlerOptions options;
  options.request_timeout = std::chrono::milliseconds(300);
  start({}, options);
  const auto data = random_bytes(524288, 9);  // larger than a stream's receive window
  ASSERT_EQ(run(put_of(data)), "PutOk");
  const auto request =
      protocol::encode_custody_request_frame({{CustodyOperation::Get{core::blake3(data), kWorkspace}}})
          .value();
  auto outcome = rt_.block_on([](endpoint::Connection c,
                                 std::vector<std::uint8_t> bytes) -> asio::awaitable<std::string> {
    auto s = co_await c.open_bi();
    if (!s) co_return "open failed";
    if (auto w = co_await s->send.write_all(bytes); !w) co_return "write failed";
    // Our half stays open and nothing is read until the deadline is well past.
    co_await runtime::sleep_for(std::chrono::seconds(1));
    auto answer = co_await endpoint::read_frame(s->recv);
    if (!answer) co_return answer.error().message;
    auto response = protocol::decode_custody_response(answer->payload);
    if (!response) co_return "undecodable";
    const auto* ok = std::get_if<CustodyResponse::GetOk>(&response->value);
    co_return ok ? "GetOk of " + std::to_string(ok->data.size()) : "another answer";
  }(*connection_, request));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "GetOk of 524288");
}

TEST_F(CustodyHandlerTest, SixtyFourPutsInFlightOnOneConnection) {
  start();
  sixty_four_puts_at_a_time();
}

// Byte budgets far below what 64 puts in flight hold: each put is answered at once, stored or
// refused unread as busy (nothing waits for room, so nothing stalls), and the refused ones
// land when tried again. A frame announcing more than any put can need is refused unread.
TEST_F(CustodyHandlerTest, RequestBytesInMemoryAreBounded) {
  HandlerOptions options;
  options.max_connection_request_bytes = 3 * 130 * 1024;  // a put of 64 KiB takes about 122
  options.max_request_bytes = 5 * 130 * 1024;
  start({}, options);
  std::vector<std::vector<std::uint8_t>> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(random_bytes(64 * 1024, 500 + i));
  auto answers = rt_.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<runtime::JoinHandle<custodian_client::RoundTripResult>> puts;
    const auto executor = co_await asio::this_coro::executor;
    for (const auto& b : blocks) {
      puts.push_back(runtime::spawn(
          executor, custodian_client::custody_request_roundtrip(*connection_, put_of(b))));
    }
    std::vector<std::string> out;
    for (auto& put : puts) {
      auto done = co_await put.join();
      out.push_back(!done ? "join failed" : *done ? "PutOk" : done->error().to_string());
    }
    co_return out;
  }()).value();
  const std::string busy = "protocol error: zivurerav error [SERVICE_BUSY]: custody service busy: ";
  std::size_t stored = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (answers[i] == "PutOk") {
      ++stored;
      continue;
    }
    EXPECT_EQ(answers[i].substr(0, busy.size()), busy) << answers[i];
    EXPECT_EQ(run(put_of(blocks[i])), "PutOk");  // one at a time always fits
  }
  EXPECT_GE(stored, 1u);
  EXPECT_LT(stored, blocks.size()) << "the budget never refused a put";
  EXPECT_EQ(run({{CustodyOperation::DropWorkspace{kWorkspace}}}),
            "DropWorkspaceOk { deleted_count: 64 }");

  auto oversized = rt_.block_on(custodian_client::custody_frame_roundtrip(*connection_, [] {
                     return protocol::encode_custody_request_frame(
                         put_of(random_bytes(1200 * 1024, 9)));
                   })).value();
  ASSERT_FALSE(oversized);
  const std::string too_large =
      "protocol error: zivurerav error [BLOCK_TOO_LARGE]: request frame of ";
  EXPECT_EQ(oversized.error().to_string().substr(0, too_large.size()), too_large);
}

// Tells when the handler it wraps is done with its first connection.
class AcceptEnded : public endpoint::ProtocolHandler {
 public:
  AcceptEnded(std::shared_ptr<endpoint::ProtocolHandler> inner,
              runtime::OneshotSender<bool> ended)
      : inner_(std::move(inner)), ended_(std::move(ended)) {}
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    auto serving = inner_->accept(std::move(connection));
    co_await std::move(serving);
    std::lock_guard lock(mu_);
    if (ended_) (void)std::move(*ended_).send(true);
    ended_.reset();
  }

 private:
  std::shared_ptr<endpoint::ProtocolHandler> inner_;
  std::mutex mu_;
  std::optional<runtime::OneshotSender<bool>> ended_;
};

// A stream that has sent the first byte of an offer's frame and waits; the rest of the frame
// and the answer come with finish_offer().
asio::awaitable<std::expected<endpoint::BiStream, std::string>> hold_stream(
    endpoint::Connection connection) {
  auto opened = co_await connection.open_bi();
  if (!opened) co_return std::unexpected("open failed");
  const auto frame = protocol::encode_custody_request_frame({{CustodyOperation::Offer{}}}).value();
  const std::span<const std::uint8_t> first(frame.data(), 1);
  auto written = co_await opened->send.write_all(first);
  if (!written) co_return std::unexpected("write failed");
  co_return std::move(*opened);
}

asio::awaitable<std::string> finish_offer(endpoint::BiStream stream) {
  const auto frame = protocol::encode_custody_request_frame({{CustodyOperation::Offer{}}}).value();
  const std::span<const std::uint8_t> rest(frame.data() + 1, frame.size() - 1);
  auto written = co_await stream.send.write_all(rest);
  if (!written) co_return "write failed";
  auto finished = co_await stream.send.finish();
  if (!finished) co_return "finish failed";
  auto answer = co_await endpoint::read_frame(stream.recv);
  if (!answer) co_return answer.error().message;
  auto response = protocol::decode_custody_response(answer->payload);
  if (!response) co_return "undecodable";
  co_return protocol::diagnostic_text(*response).substr(0, 14);
}

asio::awaitable<std::string> offer_text(endpoint::Connection connection) {
  CustodyRequest offer{{CustodyOperation::Offer{}}};
  auto r = co_await custodian_client::custody_request_roundtrip(connection, std::move(offer));
  co_return r ? protocol::diagnostic_text(*r).substr(0, 14) : r.error().to_string();
}

asio::awaitable<bool> opens(endpoint::Connection connection) {
  auto opened = co_await connection.open_bi();
  co_return opened.has_value();
}

struct SlotsOutcome {
  bool third_answered_while_both_held = true;
  bool credit_while_both_held = true;
  bool opened_after = false;
  std::string first, third, other_connection;
};

// Two streams held, a third with its request, a fourth abandoned by the node, and a fifth the
// node's stream limit (four) does not let it open yet.
asio::awaitable<std::expected<SlotsOutcome, std::string>> two_held_and_a_third(
    endpoint::Connection connection, endpoint::Connection other) {
  const auto executor = co_await asio::this_coro::executor;
  auto one = co_await hold_stream(connection);
  auto two = co_await hold_stream(connection);
  if (!one || !two) co_return std::unexpected(!one ? one.error() : two.error());
  SlotsOutcome out;
  auto third = runtime::spawn(executor, offer_text(connection));
  {
    // A stream the handler has not taken still counts against the node's limit once
    // abandoned; one taken without a slot would give its credit back when it closes.
    auto abandoned = co_await hold_stream(connection);
    if (!abandoned) co_return std::unexpected(abandoned.error());
    abandoned->send.reset(0);
    abandoned->recv.stop(0);
  }
  auto fifth = runtime::spawn(executor, opens(connection));
  // Another connection's offers are answered after the server has had the third stream's
  // request and the fourth's reset long enough to act on them, had it a slot.
  for (int i = 0; i < 3; ++i) out.other_connection = co_await offer_text(other);
  out.third_answered_while_both_held = third.is_finished();
  out.credit_while_both_held = fifth.is_finished();
  out.first = co_await finish_offer(std::move(*one));
  auto joined = co_await third.join();
  out.third = joined ? *joined : "join failed";
  auto opened = co_await fifth.join();
  out.opened_after = opened && *opened;
  co_return out;
}

// With two slots and many accepts waiting, a connection's streams beyond its slots are not
// taken: a third stream is answered only once one of two held streams is done, and a stream
// the node abandons meanwhile gives no credit back until then. Closing the connection then
// ends the handler's work on it, though a stream of it is still held.
TEST_F(CustodyHandlerTest, StreamsBeyondTheSlotsWaitForOne) {
  HandlerOptions options;
  options.max_concurrent_streams = 2;
  auto [ended, ended_rx] = runtime::make_oneshot<bool>();
  auto sender = std::make_shared<std::optional<runtime::OneshotSender<bool>>>(std::move(ended));
  wrap_ = [sender](std::shared_ptr<endpoint::ProtocolHandler> inner) {
    auto wrapped = std::make_shared<AcceptEnded>(std::move(inner), std::move(**sender));
    return std::shared_ptr<endpoint::ProtocolHandler>(std::move(wrapped));
  };
  server_stream_limit_ = 4;
  start({}, options);
  const auto other = dial(*client_);
  auto outcome = rt_.block_on(runtime::timeout(std::chrono::seconds(60),
                                                two_held_and_a_third(*connection_, other)))
                     .value();
  ASSERT_TRUE(outcome) << "no outcome within 60 s";
  ASSERT_TRUE(*outcome) << (*outcome).error();
  const SlotsOutcome& o = **outcome;
  EXPECT_EQ(o.other_connection, "OfferResponse ");
  EXPECT_FALSE(o.third_answered_while_both_held);
  EXPECT_FALSE(o.credit_while_both_held) << "a stream was taken without a slot";
  EXPECT_EQ(o.first, "OfferResponse ");
  EXPECT_EQ(o.third, "OfferResponse ");
  EXPECT_TRUE(o.opened_after);

  connection_->close(0, "done");
  auto done = rt_.block_on(runtime::timeout(std::chrono::seconds(60), ended_rx.recv())).value();
  ASSERT_TRUE(done) << "the handler still serves the closed connection after 60 s";
  EXPECT_TRUE(*done && **done);
}

void CustodyHandlerTest::sixty_four_puts_at_a_time() {
  std::vector<std::vector<std::uint8_t>> blocks;
  for (int i = 0; i < 256; ++i) blocks.push_back(random_bytes(64 * 1024, 100 + i));
  auto failures = rt_.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    const auto executor = co_await asio::this_coro::executor;
    for (std::size_t start = 0; start < blocks.size(); start += 64) {
      std::vector<runtime::JoinHandle<custodian_client::RoundTripResult>> puts;
      for (std::size_t i = start; i < start + 64; ++i) {
        puts.push_back(runtime::spawn(
            executor, custodian_client::custody_request_roundtrip(*connection_, put_of(blocks[i]))));
      }
      for (auto& put : puts) {
        auto done = co_await put.join();
        if (!done) out.push_back("join failed");
        else if (!*done) out.push_back(done->error().to_string());
      }
    }
    co_return out;
  }());
  ASSERT_TRUE(failures);
  EXPECT_TRUE(failures->empty()) << failures->front();
  EXPECT_EQ(run({{CustodyOperation::DropWorkspace{kWorkspace}}}),
            "DropWorkspaceOk { deleted_count: 256 }");
}

}  // namespace
}  // namespace zinq::zivurerav_service::custody_handler_test
