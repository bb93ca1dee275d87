// The custody round trip against a stub custodian on the real QUIC endpoint, on 127.0.0.1:
// the answers a custodian may give (a success, an Error, a frame of another type, lengths at
// and around the frame limit, bytes that do not decode), an encoding failure that must write
// nothing, a custodian that never answers (the deadline) and a closed connection.

#include "zinq/custodian_client/roundtrip.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::custodian_client::roundtrip_test {
namespace {

using protocol::CustodyOperation;
using protocol::CustodyRequest;
using protocol::CustodyResponse;

endpoint::EndpointOptions loopback() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(10);
  o.transport.dial_timeout = std::chrono::milliseconds(3000);
  return o;
}

std::vector<std::uint8_t> frame_bytes(std::uint32_t length, std::uint8_t type,
                                      std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(length >> 24),
                                   static_cast<std::uint8_t>(length >> 16),
                                   static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length)};
  if (length > 0) out.push_back(type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Reads each stream to its end, remembers what came, then answers with the bytes the test set
// (none: stay silent until the stream goes away). A reply of one byte 0xFF closes the
// connection instead.
class StubCustodian final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto s = co_await connection.accept_bi();
      if (!s) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, serve(connection, std::move(*s)),
                     asio::detached);
    }
  }

  void set_reply(std::vector<std::uint8_t> reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
    silent_ = false;
  }
  void set_silent() {
    std::lock_guard lock(mutex_);
    silent_ = true;
  }
  // What the latest stream carried before it ended, or the text of its failure.
  std::future<std::string> next_request() {
    std::lock_guard lock(mutex_);
    seen_ = std::promise<std::string>();
    return seen_.get_future();
  }
  // What every stream so far carried, in the order they ended.
  std::vector<std::string> seen_so_far() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  asio::awaitable<void> serve(endpoint::Connection connection, endpoint::BiStream s) {
    auto got = co_await s.recv.read_to_end(64 * 1024 * 1024);
    std::vector<std::uint8_t> reply;
    bool silent = false;
    {
      std::lock_guard lock(mutex_);
      reply = reply_;
      silent = silent_;
      std::string seen = got ? std::to_string(got->size()) + " bytes" : "failed: " + got.error().text;
      log_.push_back(seen);
      try {
        seen_.set_value(seen);
      } catch (const std::future_error&) {
      }
    }
    if (!got) co_return;
    if (silent) {
      co_await runtime::sleep_for(std::chrono::seconds(5));
      co_return;
    }
    if (reply == std::vector<std::uint8_t>{0xFF}) {
      connection.close(7, "bye");
      co_return;
    }
    (void)co_await s.send.write_all(reply);
    (void)co_await s.send.finish();
  }

  std::mutex mutex_;
  std::vector<std::uint8_t> reply_;
  bool silent_ = false;
  std::promise<std::string> seen_;
  std::vector<std::string> log_;
};

class CustodyRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    stub = std::make_shared<StubCustodian>();
    server.emplace(endpoint::Endpoint::bind(rt.executor(), server_options()).value());
    server->register_handler(std::string(protocol::CUSTODY_ALPN), stub);
    client.emplace(endpoint::Endpoint::bind(rt.executor(), client_options()).value());
    connection = dial();
  }
  virtual endpoint::EndpointOptions server_options() { return loopback(); }
  virtual endpoint::EndpointOptions client_options() { return loopback(); }
  void TearDown() override {
    (void)rt.block_on(client->shutdown());
    (void)rt.block_on(server->shutdown());
  }
  endpoint::Connection dial() {
    endpoint::EndpointAddr addr{server->node_id(), {}};
    for (const auto& b : server->bound_addrs()) addr.addrs.emplace_back(b);
    return rt.block_on(client->connect(addr, std::string(protocol::CUSTODY_ALPN))).value().value();
  }
  // The answer's diagnostic text, or the failure's display text.
  std::string run(const CustodyRequest& request, RoundTripOptions options = {}) {
    auto r = rt.block_on(custody_request_roundtrip(*connection, request, options)).value();
    if (r) return protocol::diagnostic_text(*r);
    EXPECT_NE(r.error().get_if<core::NetworkError::Protocol>(), nullptr);
    return r.error().to_string();
  }

  runtime::Runtime rt{2};
  std::shared_ptr<StubCustodian> stub;
  std::optional<endpoint::Endpoint> server;
  std::optional<endpoint::Endpoint> client;
  std::optional<endpoint::Connection> connection;
};

const CustodyRequest kHas{
    {CustodyOperation::Has{{}, core::parse_workspace_id(
                                   "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47")
                                   .value()}}};

TEST_F(CustodyRoundTrip, AnswersAndFailuresWithTheirExactTexts) {
  auto answer = [](const CustodyResponse& r) {
    return protocol::encode_custody_response_frame(r).value();
  };
  // A GetOk frame whose length field is exactly `length`: a byte-string body fills the rest.
  auto get_ok_of_length = [](std::uint32_t length) {
    std::vector<std::uint8_t> payload = {0xA1, 0x65, 'G', 'e', 't', 'O', 'k', 0xA1, 0x64,
                                         'd',  'a',  't', 'a', 0x5A};
    const std::uint32_t data = length - 1 - static_cast<std::uint32_t>(payload.size()) - 4;
    for (int shift : {24, 16, 8, 0}) payload.push_back(static_cast<std::uint8_t>(data >> shift));
    payload.resize(payload.size() + data, 0x61);
    return frame_bytes(length, 211, std::move(payload));
  };
  struct Row {
    std::vector<std::uint8_t> reply;
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {answer({CustodyResponse::HasOk{true}}), "HasOk { exists: true }"},
      {answer({CustodyResponse::PutOk{}}), "PutOk"},
      {answer({CustodyResponse::Error{"BLOCK_NOT_FOUND", "block 00ab not held"}}),
       "protocol error: zivurerav error [BLOCK_NOT_FOUND]: block 00ab not held"},
      {frame_bytes(2, 12, {0xF6}), "protocol error: expected CustodyResponse, got StatementError"},
      {frame_bytes(2, 210, {0xF6}), "protocol error: expected CustodyResponse, got CustodyRequest"},
      {frame_bytes(0, 0, {}), "protocol error: frame payload is empty"},
      {frame_bytes(16'777'217, 211, {}),
       "protocol error: frame too large: 16777217 bytes (max 16777216)"},
      {frame_bytes(3, 99, {0xF6, 0xF6}), "protocol error: unknown message type: 99"},
      {frame_bytes(10, 211, {0xF6}),
       "protocol error: failed to read frame payload: stream finished early (1 bytes read)"},
      {frame_bytes(2, 211, {0xF6}),
       "protocol error: failed to decode CustodyResponse: Semantic(None, \"invalid type: null, "
       "expected enum\")"},
      {{0, 0}, "protocol error: failed to read frame length: stream finished early (2 bytes read)"},
  };
  for (const auto& row : rows) {
    stub->set_reply(row.reply);
    EXPECT_EQ(run(kHas), row.outcome);
  }
  // The largest frame is read whole.
  stub->set_reply(get_ok_of_length(16'777'216));
  auto big = rt.block_on(custody_request_roundtrip(*connection, kHas)).value();
  ASSERT_TRUE(big) << big.error().to_string();
  const auto* ok = std::get_if<CustodyResponse::GetOk>(&big->value);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->data.size(), 16'777'216u - 1 - 18);
}

TEST_F(CustodyRoundTrip, TheRequestArrivesAsOneFinishedFrame) {
  stub->set_reply(protocol::encode_custody_response_frame({CustodyResponse::UnpinOk{}}).value());
  auto seen = stub->next_request();
  EXPECT_EQ(run(CustodyRequest{{CustodyOperation::Offer{}}}), "UnpinOk");
  EXPECT_EQ(seen.get(), "22 bytes");
}

TEST_F(CustodyRoundTrip, AnEncodingFailureWritesNothing) {
  stub->set_reply({});
  auto seen = stub->next_request();
  RequestFrameBuilder failing = [] {
    return std::expected<std::vector<std::uint8_t>, protocol::ProtocolError>(
        std::unexpected(protocol::ProtocolError{"CBOR encode error: payload too large"}));
  };
  auto r = rt.block_on(custody_frame_roundtrip(*connection, failing)).value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "protocol error: CBOR encode error: payload too large");
  // The frame is built before a stream opens: the failed one opened none, so the next
  // request's stream is the first the stub sees.
  stub->set_reply(protocol::encode_custody_response_frame({CustodyResponse::PutOk{}}).value());
  EXPECT_EQ(run(kHas), "PutOk");
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(seen.get(),
            std::to_string(protocol::encode_custody_request_frame(kHas).value().size()) + " bytes");
}

// Our side's stream send buffer made small: a request that fits goes out with its stream's
// opening, a larger one is written as credit allows; either way the stub reads one whole
// frame and its end.
class CustodyRoundTripWithASmallSendBuffer : public CustodyRoundTrip {
 protected:
  endpoint::EndpointOptions client_options() override {
    auto o = loopback();
    o.transport.stream_send_buffer = 4096;
    return o;
  }
};

TEST_F(CustodyRoundTripWithASmallSendBuffer, RequestsOnEitherSideOfTheBufferArriveWhole) {
  stub->set_reply(protocol::encode_custody_response_frame({CustodyResponse::PutOk{}}).value());
  const auto workspace =
      core::parse_workspace_id("urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47").value();
  // Frame sizes: the put's framing adds its fields to the data.
  const std::size_t overhead =
      protocol::encode_custody_request_frame(
          CustodyRequest{{CustodyOperation::Put{{}, {}, workspace, "did:key:z6Mk"}}})
          .value()
          .size();
  for (std::size_t frame : {overhead + 1, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                            std::size_t{3 * 4096 + 17}, std::size_t{200'000}}) {
    // The data's length prefix grows with its length: find the data size that gives `frame`
    // bytes (or one or two fewer where a prefix changes size).
    std::size_t data = frame - overhead;
    CustodyRequest put;
    for (;;) {
      put = CustodyRequest{{CustodyOperation::Put{{}, std::vector<std::uint8_t>(data, 0x05),
                                                  workspace, "did:key:z6Mk"}}};
      const auto size = protocol::encode_custody_request_frame(put).value().size();
      if (size <= frame) break;
      data -= std::min(data, size - frame);
    }
    const auto size = protocol::encode_custody_request_frame(put).value().size();
    auto seen = stub->next_request();
    EXPECT_EQ(run(put), "PutOk") << "frame of " << size << " bytes";
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(seen.get(), std::to_string(size) + " bytes");
  }
}

TEST_F(CustodyRoundTrip, ASilentCustodianMeetsTheDeadline) {
  stub->set_silent();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(kHas, RoundTripOptions{std::chrono::milliseconds(250)}),
            "protocol error: custody request timed out after 0.25 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  // The connection still serves the next request.
  stub->set_reply(protocol::encode_custody_response_frame({CustodyResponse::HasOk{false}}).value());
  EXPECT_EQ(run(kHas), "HasOk { exists: false }");
  EXPECT_EQ(timed_out_text(DEFAULT_ROUNDTRIP_TIMEOUT), "custody request timed out after 30 s");
}

TEST_F(CustodyRoundTrip, AClosedConnectionFailsAndANewOneServes) {
  stub->set_reply({0xFF});
  EXPECT_EQ(run(kHas),
            "protocol error: failed to read frame length: connection lost");
  (void)rt.block_on(connection->closed());
  EXPECT_EQ(run(kHas),
            "protocol error: failed to open bidi stream to custodian: closed by peer: bye (code 7)");
  connection = dial();
  stub->set_reply(protocol::encode_custody_response_frame({CustodyResponse::HasOk{true}}).value());
  EXPECT_EQ(run(kHas), "HasOk { exists: true }");
}

// A custodian that lets us have one stream at a time, and that one is taken: opening the
// request's stream waits for credit that never comes, and the deadline still ends the round
// trip.
class CustodyRoundTripAtTheStreamLimit : public CustodyRoundTrip {
 protected:
  endpoint::EndpointOptions server_options() override {
    auto o = loopback();
    o.transport.max_concurrent_streams = 1;
    return o;
  }
};

TEST_F(CustodyRoundTripAtTheStreamLimit, AWaitForStreamCreditMeetsTheDeadline) {
  stub->set_silent();
  auto held = rt.block_on(connection->open_bi()).value();
  ASSERT_TRUE(held) << held.error().to_string();
  auto pending = asio::co_spawn(
      rt.executor(),
      custody_request_roundtrip(*connection, kHas, RoundTripOptions{std::chrono::milliseconds(250)}),
      asio::use_future);
  // Far beyond the deadline: only a round trip that waits without limit is still running.
  const bool ended = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) connection->close(0, "test over");  // frees the stuck open so the test can end
  EXPECT_TRUE(ended) << "the round trip still waits for a stream";
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "protocol error: custody request timed out after 0.25 s");
}

// A request whose round trip timed out while it waited for a stream is never carried out:
// once the held stream is freed, the custodian reads only the next request, not the late one.
TEST_F(CustodyRoundTripAtTheStreamLimit, ARequestThatTimedOutWaitingIsNeverDelivered) {
  auto held = rt.block_on(connection->open_bi()).value();
  ASSERT_TRUE(held) << held.error().to_string();
  EXPECT_EQ(run(kHas, RoundTripOptions{std::chrono::milliseconds(100)}),
            "protocol error: custody request timed out after 0.1 s");
  { auto freed = std::move(*held); }  // dropped unfinished: reset, and credit comes back
  stub->set_reply(protocol::encode_custody_response_frame({CustodyResponse::HasOk{true}}).value());
  EXPECT_EQ(run(kHas), "HasOk { exists: true }");
  const std::string whole =
      std::to_string(protocol::encode_custody_request_frame(kHas).value().size()) + " bytes";
  const auto seen = stub->seen_so_far();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), whole), 1) << ::testing::PrintToString(seen);
}

}  // namespace
}  // namespace zinq::custodian_client::roundtrip_test
