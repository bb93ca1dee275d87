/*
 * Runs endpoints against one another in one process and checks what the dialling side and the
 * protocol handler see of connections, streams, refusals, closes and timeouts. A test binds a
 * server, registers a handler under an ALPN string, binds a client and dials the server's address;
 * coroutines do the stream work while block_on holds the test thread until they end. Echo traffic
 * goes through echo_once, which turns a whole round trip into one bool that can be counted. A
 * handler has to be registered before the dial that needs it, because an ALPN without one is
 * refused in the handshake.
 */
#include "zinq/endpoint/endpoint.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <numeric>

#include "test_support.hpp"
#include "zinq/endpoint/address_book.hpp"
#include "zinq/runtime/time.hpp"

namespace zinq::endpoint {
namespace {

using testing::dial_addr;
using testing::EchoHandler;
using testing::loopback_options;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  // The product wraps modulo 2^32 and the multiplier is odd, so different seeds stay different: 0
  // gives 1, 1 gives 2654435762. Streams with their own seed therefore carry their own bytes, and
  // an echo that came back on the wrong stream would not compare equal.
  return testing::noise(n, seed * 2654435761u + 1);
}

// Sends data on a new stream and returns true only if the same bytes come back. Both parameters
// are taken by value because callers spawn this coroutine and go on: the copies live in its frame,
// while a reference to the caller's temporary would dangle.
asio::awaitable<bool> echo_once(Connection conn, std::vector<std::uint8_t> data) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  // Folds a failed read into an empty vector, so the result is a plain value to compare. Callers
  // pass non-empty data, so an empty result counts as a mismatch.
  auto reader = [](RecvStream& r, std::size_t limit) -> asio::awaitable<std::vector<std::uint8_t>> {
    auto v = co_await r.read_to_end(limit);
    co_return v ? *v : std::vector<std::uint8_t>{};
  };
  // Write and read at once: the echo may fill our window before we finish writing.
  using namespace asio::experimental::awaitable_operators;
  // Kept as a named local because the coroutine reaches s and data through the lambda's captures,
  // which must outlive it. finish() is part of the result, as the stream's end has to go out as
  // well as its bytes.
  auto write_task = [&]() -> asio::awaitable<bool> {
    if (!co_await s->send.write_all(data)) co_return false;
    co_return (co_await s->send.finish()).has_value();
  };
  // The && operator waits for both sides and yields both results; a false from the writer is an
  // ordinary value and does not cancel the reader. The limit is one byte above what is expected,
  // so 3000 bytes are read with a limit of 3001 and one surplus byte shows up in the comparison.
  auto [wrote, echoed] = co_await (write_task() && reader(s->recv, data.size() + 1));
  co_return wrote && echoed == data;
}

class EndpointTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so no runtime is shared between tests. As a member
  // it also outlives the endpoints, which are locals of the test bodies.
  runtime::Runtime rt{2};
};

// Checks identity from both ends: the client compares the id it connected to with the server's,
// and the handler's recorded peer must be the client's id.
TEST_F(EndpointTest, OneStreamEchoesAndServerLearnsClientId) {
  auto handler = std::make_shared<EchoHandler>();
  auto server = Endpoint::bind(rt.executor(), loopback_options());
  ASSERT_TRUE(server) << server.error().to_string();
  server->register_handler("zinq/echo/1", handler);
  auto client = Endpoint::bind(rt.executor(), loopback_options());
  ASSERT_TRUE(client);

  // The lambda is a temporary that the coroutine still uses through its captures. It lives until
  // the end of this full expression, and block_on does not return before the coroutine is done, so
  // the captures stay valid.
  auto ok = rt.block_on([&]() -> asio::awaitable<bool> {
    auto conn = co_await client->connect(dial_addr(*server), "zinq/echo/1");
    // The ASSERT macros leave with a plain return, which a coroutine may not contain, so failures
    // in here are recorded and followed by co_return.
    if (!conn) {
      ADD_FAILURE() << conn.error().to_string();
      co_return false;
    }
    EXPECT_EQ(conn->remote_node_id(), server->node_id());
    EXPECT_EQ(conn->alpn(), "zinq/echo/1");
    co_return co_await echo_once(*conn, pattern(100000, 1));
  }());
  // Two layers: ok itself says whether the coroutine ran to its end, *ok is the bool it returned.
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  ASSERT_TRUE(handler->last_peer);
  EXPECT_EQ(*handler->last_peer, client->node_id());
  rt.block_on(server->shutdown()).value();
  rt.block_on(client->shutdown()).value();
}

// Two ALPNs on one server, many streams at once on each connection, every byte compared.
TEST_F(EndpointTest, ManyConcurrentStreamsOnTwoAlpnsEchoByteExact) {
  // 100 streams per connection at 65536 bytes each make 6553600 bytes each way on either
  // connection.
  constexpr int kStreams = 200;
  constexpr std::size_t kBytes = 64 * 1024;
  auto echo = std::make_shared<EchoHandler>();
  auto chat = std::make_shared<EchoHandler>();
  auto server = Endpoint::bind(rt.executor(), loopback_options()).value();
  server.register_handler("zinq/echo/1", echo);
  server.register_handler("zinq/chat/1", chat);
  auto client = Endpoint::bind(rt.executor(), loopback_options()).value();

  auto ok = rt.block_on([&]() -> asio::awaitable<int> {
    auto a = co_await client.connect(dial_addr(server), "zinq/echo/1");
    auto b = co_await client.connect(dial_addr(server), "zinq/chat/1");
    // -1 can never equal kStreams, so a failed dial fails the count check below.
    if (!a || !b) co_return -1;
    // The handles are collected first and joined in a second loop. Joining inside the first loop
    // would run the streams one after another.
    std::vector<runtime::JoinHandle<bool>> tasks;
    for (int i = 0; i < kStreams; ++i) {
      // Even numbers go to the echo connection and odd ones to the chat connection, and i also
      // seeds the data, so no two streams expect the same bytes.
      tasks.push_back(runtime::spawn(co_await asio::this_coro::executor,
                                     echo_once(i % 2 == 0 ? *a : *b, pattern(kBytes, i))));
    }
    int good = 0;
    // A task that ended without a result counts as a failed echo instead of stopping the count.
    for (auto& t : tasks) good += (co_await t.join()).value_or(false) ? 1 : 0;
    co_return good;
  }());
  EXPECT_EQ(ok.value(), kStreams);
  // The streams share the connection they were opened on, so either handler must have been entered
  // once, not once per stream.
  EXPECT_EQ(echo->connections.load(), 1);
  EXPECT_EQ(chat->connections.load(), 1);
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

// Windows far smaller than what the streams carry: every stream keeps running into stream and
// connection flow control and must be picked up again each time credit comes back, one large
// stream among many small ones; every byte of each comes back.
TEST_F(EndpointTest, StreamsHeldByFlowControlAllGetTheirBytesThrough) {
  // Used for both endpoints, so the data is held back on its way out and again on its way home.
  // Eight streams with a full 2 KiB window already use up the 16 KiB of the connection.
  auto tight = [] {
    auto o = loopback_options();
    o.transport.stream_window = 2 * 1024;
    o.transport.connection_window = 16 * 1024;
    return o;
  };
  auto server = Endpoint::bind(rt.executor(), tight()).value();
  server.register_handler("zinq/echo/1", std::make_shared<EchoHandler>());
  auto client = Endpoint::bind(rt.executor(), tight()).value();
  constexpr int kStreams = 48;
  auto good = rt.block_on([&]() -> asio::awaitable<int> {
    auto conn = co_await client.connect(dial_addr(server), "zinq/echo/1");
    if (!conn) co_return -1;
    std::vector<runtime::JoinHandle<bool>> tasks;
    for (int i = 0; i < kStreams; ++i) {
      // Stream 0 carries 2 MiB, which is 1024 stream windows. The others run from 40977 bytes (i =
      // 1) to 85919 (i = 47); 40977 is 20 windows and 17 bytes, so a last piece smaller than a
      // window has to get through too.
      const std::size_t bytes = i == 0 ? 2 * 1024 * 1024 : 40000 + 977 * static_cast<std::size_t>(i);
      tasks.push_back(runtime::spawn(co_await asio::this_coro::executor,
                                     echo_once(*conn, pattern(bytes, 100 + i))));
    }
    int n = 0;
    for (auto& t : tasks) n += (co_await t.join()).value_or(false) ? 1 : 0;
    co_return n;
  }());
  EXPECT_EQ(good.value(), kStreams);
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

// A small stream limit is used up and given back many times over.
TEST_F(EndpointTest, StreamCreditIsReturnedAsStreamsClose) {
  auto options = loopback_options();
  // Set on the server only, since in QUIC the receiving side limits how many streams its peer may
  // open. 40 echoes through 4 places need at least ten rounds, and open_bi has to wait for a
  // place: an error from it would make echo_once return false.
  options.transport.max_concurrent_streams = 4;
  auto server = Endpoint::bind(rt.executor(), options).value();
  server.register_handler("zinq/echo/1", std::make_shared<EchoHandler>());
  auto client = Endpoint::bind(rt.executor(), loopback_options()).value();
  auto good = rt.block_on([&]() -> asio::awaitable<int> {
    auto conn = co_await client.connect(dial_addr(server), "zinq/echo/1");
    if (!conn) co_return -1;
    std::vector<runtime::JoinHandle<bool>> tasks;
    for (int i = 0; i < 40; ++i) {
      tasks.push_back(
          runtime::spawn(co_await asio::this_coro::executor, echo_once(*conn, pattern(3000, i))));
    }
    int n = 0;
    for (auto& t : tasks) n += (co_await t.join()).value_or(false) ? 1 : 0;
    co_return n;
  }());
  EXPECT_EQ(good.value(), 40);
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

// Three dials that must fail, each with its own error, and none of them may reach the handler.
TEST_F(EndpointTest, DialRefusals) {
  auto handler = std::make_shared<EchoHandler>();
  auto server = Endpoint::bind(rt.executor(), loopback_options()).value();
  server.register_handler("zinq/echo/1", handler);
  auto client = Endpoint::bind(rt.executor(), loopback_options()).value();
  auto other = Endpoint::bind(rt.executor(), loopback_options()).value();

  // The key the server proves is not the one we asked for.
  auto wrong = dial_addr(server);
  // The addresses still lead to the server, only the expected id is another node's, so the dial
  // gets as far as the key check.
  wrong.id = other.node_id();
  // value() unwraps what block_on adds; r1 is the result of connect itself and holds the error.
  auto r1 = rt.block_on(client.connect(wrong, "zinq/echo/1")).value();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().kind, ConnectionError::Kind::WrongPeer);
  // The message has to name the key that was really found, not just say that it differed.
  EXPECT_NE(r1.error().to_string().find(core::node_id_to_hex(server.node_id())), std::string::npos);

  // No handler for the ALPN: refused during the handshake (no_application_protocol).
  auto r2 = rt.block_on(client.connect(dial_addr(server), "zinq/unknown/1")).value();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, ConnectionError::Kind::TransportClosed);
  // QUIC reports a TLS alert as 0x100 plus the alert number; no_application_protocol is 120, or
  // 0x78, which gives 0x178.
  EXPECT_EQ(r2.error().code, 0x178u);

  // Nothing to dial.
  auto r3 = rt.block_on(client.connect(EndpointAddr{server.node_id(), {}}, "zinq/echo/1")).value();
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().kind, ConnectionError::Kind::NoAddress);
  // The first dial did reach the server, yet a connection that fails its handshake must not be
  // handed to accept.
  EXPECT_EQ(handler->connections.load(), 0);

  for (auto* ep : {&client, &other, &server}) rt.block_on(ep->shutdown()).value();
}

// A node serves more protocols than the TLS stack takes in one list (8): every one of them
// is reachable, each connection gets the handler of its own protocol, and one without a
// handler is still refused.
TEST_F(EndpointTest, ManyProtocolsOnOneEndpoint) {
  auto server = Endpoint::bind(rt.executor(), loopback_options()).value();
  std::vector<std::shared_ptr<EchoHandler>> handlers;
  for (int i = 0; i < 14; ++i) {
    handlers.push_back(std::make_shared<EchoHandler>());
    server.register_handler("zinq/svc" + std::to_string(i) + "/1", handlers.back());
  }
  auto client = Endpoint::bind(rt.executor(), loopback_options()).value();
  // Picks both sides of the limit of 8: 0 and 7 are the first and last of the first eight, 8 is
  // the first beyond them, 13 is the last one registered.
  for (int i : {0, 7, 8, 13}) {
    const std::string alpn = "zinq/svc" + std::to_string(i) + "/1";
    auto conn = rt.block_on(client.connect(dial_addr(server), alpn)).value();
    ASSERT_TRUE(conn) << alpn << ": " << conn.error().to_string();
    EXPECT_EQ(conn->alpn(), alpn);
    EXPECT_TRUE(rt.block_on(echo_once(*conn, pattern(100, i))).value());
    // Each handler has its own counter, so a connection given to the wrong one would leave this at
    // 0.
    EXPECT_EQ(handlers[static_cast<std::size_t>(i)]->connections.load(), 1) << alpn;
  }
  // One past the last registered name, so it differs from a served one only in its number.
  auto refused = rt.block_on(client.connect(dial_addr(server), "zinq/svc14/1")).value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 0x178u);
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

TEST_F(EndpointTest, ThrowAwayKeysAndDialByNodeIdThroughTheAddressBook) {
  auto handler = std::make_shared<EchoHandler>();
  auto server = Endpoint::bind(rt.executor(), loopback_options()).value();
  server.register_handler("zinq/echo/1", handler);
  auto keyless = loopback_options();
  // With no key given, bind has to come up with an identity of its own, and two binds from the
  // same options must not share it.
  keyless.secret_key.reset();
  auto c1 = Endpoint::bind(rt.executor(), keyless).value();
  auto c2 = Endpoint::bind(rt.executor(), keyless).value();
  EXPECT_NE(c1.node_id(), c2.node_id());

  // Has to run before the address is added below: it shows that an id alone cannot be dialled
  // while the book has no entry for it.
  auto unknown = rt.block_on(c1.connect_node(server.node_id(), "zinq/echo/1")).value();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ConnectionError::Kind::NoAddress);

  c1.address_book().add(dial_addr(server));
  auto ok = rt.block_on([&]() -> asio::awaitable<bool> {
    auto conn = co_await c1.connect_node(server.node_id(), "zinq/echo/1");
    if (!conn) co_return false;
    co_return co_await echo_once(*conn, pattern(5000, 3));
  }());
  EXPECT_TRUE(ok.value());
  ASSERT_TRUE(handler->last_peer);
  // c2 never dials, so the peer seen must be the throw-away identity of c1.
  EXPECT_EQ(*handler->last_peer, c1.node_id());
  for (auto* ep : {&c1, &c2, &server}) rt.block_on(ep->shutdown()).value();
}

// Reads each stream's bytes and answers with a fixed behaviour chosen by the first byte.
class ScriptHandler final : public ProtocolHandler {
 public:
  // Takes the streams one at a time until accept_bi fails, which is how the end of the connection
  // shows here, or until 'c' closes it. A stream that ends before its first byte is skipped, and
  // other op bytes get no answer.
  asio::awaitable<void> accept(Connection connection) override {
    for (;;) {
      auto s = co_await connection.accept_bi();
      if (!s) co_return;
      std::array<std::uint8_t, 1> op{};
      if (!co_await s->recv.read_exact(op)) continue;
      if (op[0] == 'r') {
        s->send.reset(7);
      } else if (op[0] == 's') {
        // Three bytes are too few for a read of exactly 4 and too many for a limit of 2, so one op
        // serves both tests below.
        const std::vector<std::uint8_t> three{1, 2, 3};
        (void)co_await s->send.write_all(three);
        (void)co_await s->send.finish();
      } else if (op[0] == 'c') {
        connection.close(42, "bye");
        co_return;
      }
    }
  }
};

// The four cases share one connection, so 'c' has to stay last: it ends the connection for the
// others as well.
TEST_F(EndpointTest, StreamEndingsAndCloseReasons) {
  auto server = Endpoint::bind(rt.executor(), loopback_options()).value();
  server.register_handler("zinq/script/1", std::make_shared<ScriptHandler>());
  auto client = Endpoint::bind(rt.executor(), loopback_options()).value();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto conn = co_await client.connect(dial_addr(server), "zinq/script/1");
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    // Opens a stream, sends the op byte and hands the stream over to the caller. The send side is
    // left unfinished, as the handler reads exactly one byte and does not wait for the end.
    auto ask = [&](std::uint8_t op) -> asio::awaitable<BiStream> {
      auto s = co_await conn->open_bi();
      const std::array<std::uint8_t, 1> b{op};
      (void)co_await s->send.write_all(b);
      co_return std::move(*s);
    };
    {
      auto s = co_await ask('r');
      std::array<std::uint8_t, 4> buf{};
      auto r = co_await s.recv.read_exact(buf);
      EXPECT_FALSE(r);
      // EXPECT_FALSE only records the failure and goes on, so this guard keeps error() from being
      // called on a result that holds a value.
      if (r) co_return;
      EXPECT_EQ(r.error().text, "stream reset by peer: error 7");
    }
    {
      auto s = co_await ask('s');
      std::array<std::uint8_t, 4> buf{};
      auto r = co_await s.recv.read_exact(buf);
      EXPECT_FALSE(r);
      if (r) co_return;
      EXPECT_EQ(r.error().text, "stream finished early (3 bytes read)");
    }
    {
      auto s = co_await ask('s');
      auto r = co_await s.recv.read_to_end(2);
      EXPECT_FALSE(r);
      if (r) co_return;
      EXPECT_EQ(r.error().kind, StreamError::Kind::TooLong);
    }
    {
      auto s = co_await ask('c');
      // Waiting for closed() first fixes the order: when the stream is read below, the connection
      // is known to be gone. The code and text are those the handler passed to close.
      const auto why = co_await conn->closed();
      EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
      EXPECT_EQ(why.to_string(), "closed by peer: bye (code 42)");
      auto r = co_await s.recv.read_to_end(100);
      EXPECT_FALSE(r);
      if (r) co_return;
      EXPECT_EQ(r.error().text, "connection lost");
      // The reason must still be there after closed() has delivered it, and be the same one.
      EXPECT_EQ(conn->close_reason(), why);
    }
  }()).value();
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

TEST_F(EndpointTest, ServerRestartGivesACloseReasonAndReconnectWorks) {
  auto options = loopback_options();
  auto server = Endpoint::bind(rt.executor(), options).value();
  server.register_handler("zinq/echo/1", std::make_shared<EchoHandler>());
  // Taken while the server is up, because it is needed after the shutdown, both to bind the same
  // port and to dial again.
  const auto addr = dial_addr(server);
  auto client = Endpoint::bind(rt.executor(), loopback_options()).value();

  auto conn = rt.block_on(client.connect(addr, "zinq/echo/1")).value();
  ASSERT_TRUE(conn);
  rt.block_on(server.shutdown()).value();
  // The client did nothing to end this connection, so the reason it reads must have come from the
  // server's shutdown.
  const auto why = rt.block_on(conn->closed()).value();
  EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(why.reason, "endpoint closed");

  // The same identity on the same port again.
  options.bind_addrs = addr.direct_addresses();
  auto again = Endpoint::bind(rt.executor(), options).value();
  again.register_handler("zinq/echo/1", std::make_shared<EchoHandler>());
  auto ok = rt.block_on([&]() -> asio::awaitable<bool> {
    // The same client and the old address: the id in it is checked again, so this also fails if
    // the new server came up with another key.
    auto c = co_await client.connect(addr, "zinq/echo/1");
    if (!c) co_return false;
    co_return co_await echo_once(*c, pattern(20000, 9));
  }());
  EXPECT_TRUE(ok.value());
  rt.block_on(client.shutdown()).value();
  rt.block_on(again.shutdown()).value();
}

TEST_F(EndpointTest, IdleTimeoutEndsASilentConnectionAndKeepAliveHoldsItOpen) {
  auto quiet = loopback_options();
  quiet.transport.idle_timeout = std::chrono::milliseconds(300);
  // Keep-alive is off on both sides, so once the handshake is done there is no traffic to restart
  // the 300 ms idle timer.
  quiet.transport.keep_alive = std::chrono::milliseconds(0);
  auto server = Endpoint::bind(rt.executor(), quiet).value();
  server.register_handler("zinq/echo/1", std::make_shared<EchoHandler>());
  auto client = Endpoint::bind(rt.executor(), quiet).value();
  auto conn = rt.block_on(client.connect(dial_addr(server), "zinq/echo/1")).value();
  ASSERT_TRUE(conn);
  EXPECT_EQ(rt.block_on(conn->closed()).value().kind, ConnectionError::Kind::TimedOut);

  auto lively = quiet;
  // Only the client changes; the server keeps its quiet options. One side's keep-alive must be
  // enough for both, and 50 ms leaves room for about six of them within one idle timeout.
  lively.transport.keep_alive = std::chrono::milliseconds(50);
  auto client2 = Endpoint::bind(rt.executor(), lively).value();
  auto conn2 = rt.block_on(client2.connect(dial_addr(server), "zinq/echo/1")).value();
  ASSERT_TRUE(conn2);
  // 900 ms is three idle timeouts, so the connection would be long closed if the keep-alives did
  // not count.
  rt.block_on(runtime::sleep_for(std::chrono::milliseconds(900))).value();
  EXPECT_FALSE(conn2->close_reason().has_value());
  for (auto* ep : {&client, &client2, &server}) rt.block_on(ep->shutdown()).value();
}

}  // namespace
}  // namespace zinq::endpoint

#include "zinq/endpoint/frame_io.hpp"

namespace zinq::endpoint {
namespace {

// Answers every typed frame with the same frame, using the blocking adapters off the runtime.
class FrameEchoHandler final : public ProtocolHandler {
 public:
  // Reads one frame per stream and answers on the same stream. A frame that cannot be read skips
  // that stream only, and the loop ends once accept_bi fails.
  asio::awaitable<void> accept(Connection connection) override {
    for (;;) {
      auto s = co_await connection.accept_bi();
      if (!s) co_return;
      auto frame = co_await read_frame(s->recv);
      if (!frame) continue;
      // Leaves room in front of the payload for the header and one type byte, so seal_frame can
      // take over this buffer with the payload already in its place.
      std::vector<std::uint8_t> buffer(protocol::FRAME_HEADER_BYTES + 1 + frame->payload.size());
      std::copy(frame->payload.begin(), frame->payload.end(),
                buffer.begin() + protocol::FRAME_HEADER_BYTES + 1);
      auto bytes = protocol::seal_frame(frame->type, std::move(buffer));
      (void)co_await write_frame_bytes(s->send, *bytes);
      (void)co_await s->send.finish();
    }
  }
};

TEST_F(EndpointTest, FramesTravelOverQuicStreams) {
  auto server = Endpoint::bind(rt.executor(), loopback_options()).value();
  server.register_handler("zinq/frames/1", std::make_shared<FrameEchoHandler>());
  auto client = Endpoint::bind(rt.executor(), loopback_options()).value();
  // The first value() unwraps block_on, the second the dial; this test has no branch for a failed
  // dial.
  auto conn = rt.block_on(client.connect(dial_addr(server), "zinq/frames/1")).value().value();
  auto s = rt.block_on(conn.open_bi()).value().value();
  // The blocking adapters, from this (non-runtime) thread.
  BlockingSendStream send(s.send);
  BlockingRecvStream recv(s.recv);
  const std::vector<std::uint8_t> payload = {0xF6};
  // A whole frame by hand: the length 2 in four big-endian bytes, counting type and payload, then
  // the type 0x3C and the payload byte 0xF6. It must come back as a Heartbeat with that one byte.
  const std::vector<std::uint8_t> keep_alive = {0, 0, 0, 2, 0x3C, 0xF6};
  ASSERT_TRUE(protocol::write_frame_bytes(send, keep_alive));
  auto back = protocol::read_frame(recv);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->type, protocol::MessageType::Heartbeat);
  EXPECT_EQ(back->payload, payload);
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

}  // namespace
}  // namespace zinq::endpoint
