// Peers that do not play fair, reproduced from outside on 127.0.0.1: a third party replaying a
// captured datagram, dials whose answers are black-holed, and a caller that opens streams the
// server never reads. A plain UDP relay between client and server stands for the network.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "test_support.hpp"
#include "zinq/runtime/time.hpp"

namespace zinq::endpoint {
namespace {

using namespace std::chrono_literals;
using testing::dial_addr;
using testing::EchoHandler;
using testing::loopback_options;

int udp_socket_on_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

SocketAddr local_addr(int fd) {
  SocketAddr out;
  socklen_t len = static_cast<socklen_t>(out.capacity());
  ::getsockname(fd, out.data(), &len);
  out.resize(len);
  return out;
}

// Forwards datagrams between one caller and `server` through a socket of its own. It may drop
// every answer of the server (a black-holed dial), and it may copy one short-header datagram
// of the caller and replay it to the server, again and again, from a third socket; whatever
// reaches that third socket is counted.
class UdpRelay {
 public:
  struct Options {
    bool drop_replies = false;
    bool replay = false;
    // When set, only that many datagrams pass each way (the rest are dropped).
    std::optional<int> caller_datagrams;
    std::optional<int> server_datagrams;
  };

  UdpRelay(SocketAddr server, Options options) : server_(server), options_(options) {
    relay_fd_ = udp_socket_on_loopback();
    third_fd_ = udp_socket_on_loopback();
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    ::close(relay_fd_);
    ::close(third_fd_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  [[nodiscard]] bool ok() const { return relay_fd_ >= 0 && third_fd_ >= 0; }
  [[nodiscard]] SocketAddr addr() const { return local_addr(relay_fd_); }

  std::atomic<int> replays_sent{0};
  std::atomic<int> reached_third{0};

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    std::vector<std::uint8_t> captured;
    SocketAddr caller;
    bool have_caller = false;
    int short_headers = 0;
    auto next_replay = std::chrono::steady_clock::now();
    while (!stop_) {
      pollfd fds[2] = {{relay_fd_, POLLIN, 0}, {third_fd_, POLLIN, 0}};
      ::poll(fds, 2, 1);
      for (;;) {
        SocketAddr from;
        socklen_t len = static_cast<socklen_t>(from.capacity());
        const auto n = ::recvfrom(relay_fd_, buf.data(), buf.size(), 0, from.data(), &len);
        if (n < 0) break;
        from.resize(len);
        if (from == server_) {
          if (options_.server_datagrams && passed_back_++ >= *options_.server_datagrams) continue;
          if (have_caller && !options_.drop_replies) {
            ::sendto(relay_fd_, buf.data(), static_cast<std::size_t>(n), 0, caller.data(),
                     static_cast<socklen_t>(caller.size()));
          }
          continue;
        }
        caller = from;
        have_caller = true;
        if (options_.caller_datagrams && passed_on_++ >= *options_.caller_datagrams) continue;
        // A datagram of the established connection, well into the transfer.
        if (options_.replay && captured.empty() && n > 0 && (buf[0] & 0x80) == 0 &&
            ++short_headers == 20) {
          captured.assign(buf.begin(), buf.begin() + n);
        }
        ::sendto(relay_fd_, buf.data(), static_cast<std::size_t>(n), 0, server_.data(),
                 static_cast<socklen_t>(server_.size()));
      }
      while (::recv(third_fd_, buf.data(), buf.size(), 0) >= 0) ++reached_third;
      if (!captured.empty() && std::chrono::steady_clock::now() >= next_replay) {
        ::sendto(third_fd_, captured.data(), captured.size(), 0, server_.data(),
                 static_cast<socklen_t>(server_.size()));
        ++replays_sent;
        next_replay = std::chrono::steady_clock::now() + 2ms;
      }
    }
  }

  SocketAddr server_;
  Options options_;
  int relay_fd_ = -1;
  int third_fd_ = -1;
  std::atomic<bool> stop_{false};
  int passed_on_ = 0;
  int passed_back_ = 0;
  std::thread thread_;
};

// Dials `addr` and echoes `data` three times, so that replays land while data flows both ways.
asio::awaitable<bool> echo_through(Endpoint client, EndpointAddr addr,
                                   std::vector<std::uint8_t> data) {
  auto conn = co_await client.connect(std::move(addr), "zinq/echo/1");
  if (!conn) {
    ADD_FAILURE() << conn.error().to_string();
    co_return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (!co_await testing::echo_whole(*conn, data)) co_return false;
  }
  co_return true;
}

class HostilePeer : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
};

// A datagram replayed from another address must not move the connection there: the server
// keeps sending on the path it validated, and the transfer goes on undisturbed.
TEST_F(HostilePeer, ReplayedDatagramDoesNotRedirectTheConnection) {
  auto server = Endpoint::bind(rt.executor(), loopback_options()).value();
  server.register_handler("zinq/echo/1", std::make_shared<EchoHandler>());
  auto client = Endpoint::bind(rt.executor(), loopback_options()).value();
  UdpRelay relay(server.bound_addrs().front(), {.replay = true});
  ASSERT_TRUE(relay.ok());

  // Undisturbed, this takes well under a second; a redirected connection crawls.
  auto ok = rt.block_on(runtime::timeout(
      10s, echo_through(client, EndpointAddr{server.node_id(), {relay.addr()}},
                        testing::noise(1024 * 1024, 2463534242u))));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok) << "the echo did not finish in time";
  if (*ok) EXPECT_TRUE(**ok);
  EXPECT_GT(relay.replays_sent.load(), 0);
  EXPECT_EQ(relay.reached_third.load(), 0);
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

// Handshakes whose answers never arrive must not lock an honest caller out, even with caps of
// four connections and four handshakes.
TEST_F(HostilePeer, HonestDialSucceedsDuringAHandshakeFlood) {
  constexpr int kFlood = 8;
  auto options = loopback_options();
  options.transport.max_connections = 4;
  options.transport.max_handshakes = 4;
  auto server = Endpoint::bind(rt.executor(), options).value();
  server.register_handler("zinq/echo/1", std::make_shared<EchoHandler>());
  auto flooder_options = loopback_options();
  flooder_options.transport.dial_timeout = 20s;
  auto flooder = Endpoint::bind(rt.executor(), flooder_options).value();
  auto client = Endpoint::bind(rt.executor(), loopback_options()).value();

  std::vector<std::unique_ptr<UdpRelay>> holes;
  for (int i = 0; i < kFlood; ++i) {
    holes.push_back(std::make_unique<UdpRelay>(server.bound_addrs().front(),
                                               UdpRelay::Options{.drop_replies = true}));
    ASSERT_TRUE(holes.back()->ok());
  }
  auto ok = rt.block_on([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<runtime::JoinHandle<bool>> flood;
    for (auto& hole : holes) {
      flood.push_back(runtime::spawn(
          ex, [](Endpoint e, EndpointAddr a) -> asio::awaitable<bool> {
            co_return (co_await e.connect(std::move(a), "zinq/echo/1")).has_value();
          }(flooder, EndpointAddr{server.node_id(), {hole->addr()}})));
    }
    co_await runtime::sleep_for(300ms);  // every flood handshake has reached the server
    auto conn = co_await client.connect(dial_addr(server), "zinq/echo/1");
    if (!conn) {
      ADD_FAILURE() << conn.error().to_string();
      co_return false;
    }
    const bool echoed = co_await testing::echo_whole(*conn, testing::noise(64 * 1024, 2463534242u));
    co_await flooder.shutdown();  // ends the flood's dials
    for (auto& f : flood) (void)co_await f.join();
    co_return echoed;
  }());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

// A caller that answers the server's Retry and then stalls holds a handshake slot only for
// the short deadline of handshakes let in after a Retry, not for the whole accept deadline:
// with both slots taken (one by a dial whose answers never arrive, which sets off the Retry,
// one by such a stalled caller), an honest dial gets in well within its own deadline.
TEST_F(HostilePeer, ACallerThatAnswersTheRetryAndStallsLetsAnHonestDialIn) {
  auto options = loopback_options();
  options.transport.max_handshakes = 2;
  options.transport.accept_handshake_timeout = 60s;
  auto server = Endpoint::bind(rt.executor(), options).value();
  server.register_handler("zinq/echo/1", std::make_shared<EchoHandler>());
  auto flooder_options = loopback_options();
  flooder_options.transport.dial_timeout = 60s;
  auto flooder = Endpoint::bind(rt.executor(), flooder_options).value();
  auto client_options = loopback_options();
  client_options.transport.dial_timeout = 10s;
  auto client = Endpoint::bind(rt.executor(), client_options).value();

  // Its first Initial takes a slot; nothing comes back.
  UdpRelay silent(server.bound_addrs().front(), {.drop_replies = true});
  // Its first Initial is answered with a Retry, its second (with the token) takes the other
  // slot; then nothing passes either way.
  UdpRelay stalling(server.bound_addrs().front(),
                    {.caller_datagrams = 2, .server_datagrams = 1});
  ASSERT_TRUE(silent.ok() && stalling.ok());
  auto ok = rt.block_on([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto dial_through = [](Endpoint e, EndpointAddr a) -> asio::awaitable<bool> {
      co_return (co_await e.connect(std::move(a), "zinq/echo/1")).has_value();
    };
    auto first = runtime::spawn(ex, dial_through(flooder, EndpointAddr{server.node_id(), {silent.addr()}}));
    co_await runtime::sleep_for(200ms);
    auto second = runtime::spawn(ex, dial_through(flooder, EndpointAddr{server.node_id(), {stalling.addr()}}));
    co_await runtime::sleep_for(200ms);  // both slots are taken now
    auto conn = co_await client.connect(dial_addr(server), "zinq/echo/1");
    if (!conn) {
      ADD_FAILURE() << conn.error().to_string();
      co_await flooder.shutdown();
      co_return false;
    }
    const bool echoed = co_await testing::echo_whole(*conn, testing::noise(64 * 1024, 2463534242u));
    co_await flooder.shutdown();  // ends the stalled dials
    (void)co_await first.join();
    (void)co_await second.join();
    co_return echoed;
  }());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

// Streams the caller opens and fills while the server's application reads nothing: what the
// server holds is bounded by its connection window, not by streams times the stream window.
// Once the application reads, every byte arrives.
TEST_F(HostilePeer, UnreadStreamsStayWithinTheConnectionWindow) {
  constexpr int kStreams = 32;
  constexpr std::size_t kPerStream = 512 * 1024;
  constexpr std::size_t kSendBuffer = 8 * 1024;
  auto options = loopback_options();
  options.transport.connection_window = 128 * 1024;
  options.transport.stream_window = 128 * 1024;
  options.transport.max_concurrent_streams = 64;
  auto server = Endpoint::bind(rt.executor(), options).value();

  // Takes no stream until told to, then reads every stream to its end.
  struct Sink final : ProtocolHandler {
    std::atomic<bool> start{false};
    std::atomic<std::size_t> received{0};
    asio::awaitable<void> accept(Connection connection) override {
      while (!start) co_await runtime::sleep_for(5ms);
      for (;;) {
        auto s = co_await connection.accept_bi();
        if (!s) co_return;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](BiStream stream, Sink* self) -> asio::awaitable<void> {
              auto all = co_await stream.recv.read_to_end(kPerStream + 1);
              if (all) self->received += all->size();
            }(std::move(*s), this),
            asio::detached);
      }
    }
  };
  auto sink = std::make_shared<Sink>();
  server.register_handler("zinq/sink/1", sink);
  auto client_options = loopback_options();
  client_options.transport.stream_send_buffer = kSendBuffer;
  auto client = Endpoint::bind(rt.executor(), client_options).value();

  std::atomic<std::size_t> written{0};
  const auto data = testing::noise(kPerStream, 2463534242u);
  auto result = rt.block_on([&]() -> asio::awaitable<std::pair<std::size_t, bool>> {
    auto conn = co_await client.connect(dial_addr(server), "zinq/sink/1");
    if (!conn) co_return std::pair<std::size_t, bool>{0, false};
    auto ex = co_await asio::this_coro::executor;
    std::vector<runtime::JoinHandle<bool>> writers;
    for (int i = 0; i < kStreams; ++i) {
      // No captures: the coroutine outlives this lambda object.
      writers.push_back(runtime::spawn(
          ex,
          [](Connection c, std::span<const std::uint8_t> rest,
             std::atomic<std::size_t>* count) -> asio::awaitable<bool> {
            auto s = co_await c.open_bi();
            if (!s) co_return false;
            while (!rest.empty()) {
              auto n = co_await s->send.write_some(rest);
              if (!n) co_return false;
              *count += *n;
              rest = rest.subspan(*n);
            }
            co_return (co_await s->send.finish()).has_value();
          }(*conn, data, &written)));
    }
    // Until the writers are held back: nothing moved for a while.
    std::size_t last = 0;
    for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 50; ++rounds) {
      co_await runtime::sleep_for(100ms);
      const std::size_t now = written.load();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    const std::size_t held = written.load();
    sink->start = true;
    bool all = true;
    for (auto& w : writers) all = (co_await w.join()).value_or(false) && all;
    for (int i = 0; i < 500 && sink->received.load() < kStreams * kPerStream; ++i) {
      co_await runtime::sleep_for(10ms);
    }
    co_return std::pair<std::size_t, bool>{held, all};
  }());
  ASSERT_TRUE(result);
  const auto [held, all_written] = *result;
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, options.transport.connection_window + kStreams * kSendBuffer + 64 * 1024);
  EXPECT_TRUE(all_written);
  EXPECT_EQ(sink->received.load(), kStreams * kPerStream);
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

}  // namespace
}  // namespace zinq::endpoint
