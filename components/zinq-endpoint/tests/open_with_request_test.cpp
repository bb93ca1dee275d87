// Streams opened with their whole request and its end queued in the same turn, and a send
// half's last bytes written together with its end.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/time.hpp"

namespace zinq::endpoint {
namespace {

using testing::dial_addr;
using testing::EchoHandler;
using testing::loopback_options;

constexpr std::size_t kSendBuffer = 32 * 1024;

std::vector<std::uint8_t> numbered(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 8));
  }
  return v;
}

// Opens a stream with `request` and reads the echo to its end: the echo is whole only if the
// request went out whole and its end followed it.
asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> echo_with(
    Connection conn, std::vector<std::uint8_t> request) {
  auto s = co_await conn.open_bi_with(std::move(request));
  if (!s) co_return std::unexpected(s.error().to_string());
  auto back = co_await s->recv.read_to_end(4 * kSendBuffer);
  if (!back) co_return std::unexpected(back.error().text);
  co_return std::move(*back);
}

// Takes every stream and keeps it, answering none.
class SilentHandler final : public ProtocolHandler {
 public:
  asio::awaitable<void> accept(Connection connection) override {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      held.push_back(std::move(*stream));
      taken.fetch_add(1);
    }
  }
  std::vector<BiStream> held;  // the accepting coroutine's own
  std::atomic<std::size_t> taken{0};
};

// Reads each stream to its end and records it, then answers once `release` is set, holding
// the stream (and so the peer's one-stream limit) until then.
class HoldingRecorder final : public ProtocolHandler {
 public:
  asio::awaitable<void> accept(Connection connection) override {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      auto got = co_await stream->recv.read_to_end(1 << 20);
      {
        std::lock_guard lock(mutex);
        seen.push_back(got ? std::string(got->begin(), got->end()) : "err: " + got.error().text);
      }
      while (!release.load()) co_await runtime::sleep_for(std::chrono::milliseconds(5));
      std::vector<std::uint8_t> ok = {'o', 'k'};
      (void)co_await stream->send.write_and_finish(std::move(ok));
    }
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<std::string> seen;
  std::atomic<bool> release{false};
};

class OpenWithRequest : public ::testing::Test {
 protected:
  static EndpointOptions options() {
    auto o = loopback_options();
    o.transport.stream_send_buffer = kSendBuffer;
    // Windows smaller than the larger requests: those leave in parts as credit comes back.
    o.transport.stream_window = 8 * 1024;
    o.transport.connection_window = 64 * 1024;
    // Far fewer streams than requests at once: the rest wait, each with its own request.
    o.transport.max_concurrent_streams = 4;
    return o;
  }
  runtime::Runtime rt{2};
};

// Sizes around the edges (nothing, one byte, one packet's worth, the whole send buffer), many
// at once over a stream limit of four: every echo comes back to its own caller byte for byte.
TEST_F(OpenWithRequest, EveryRequestUpToTheSendBufferArrivesWholeWithItsEnd) {
  const std::vector<std::size_t> sizes = {0, 1, 1200, 1500, 20000, kSendBuffer - 1, kSendBuffer};
  auto server = Endpoint::bind(rt.executor(), options()).value();
  server.register_handler("zinq/echo/1", std::make_shared<EchoHandler>());
  auto client = Endpoint::bind(rt.executor(), options()).value();
  constexpr int kRounds = 6;
  auto failures = rt.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto conn = co_await client.connect(dial_addr(server), "zinq/echo/1");
    if (!conn) co_return std::vector<std::string>{conn.error().to_string()};
    std::vector<runtime::JoinHandle<std::expected<std::vector<std::uint8_t>, std::string>>> tasks;
    std::vector<std::vector<std::uint8_t>> sent;
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        sent.push_back(numbered(sizes[i], static_cast<std::uint32_t>(round * 100 + i)));
        // Named first: g++ 12 destroys twice an awaitable made beside a co_await.
        auto echo = echo_with(*conn, sent.back());
        tasks.push_back(runtime::spawn(co_await asio::this_coro::executor, std::move(echo)));
      }
    }
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      auto got = co_await tasks[t].join();
      const std::string which = "request " + std::to_string(t) + " of " +
                                std::to_string(sent[t].size()) + " bytes: ";
      if (!got) {
        out.push_back(which + "task failed");
      } else if (!*got) {
        out.push_back(which + got->error());
      } else if (**got != sent[t]) {
        out.push_back(which + "echo differs (" + std::to_string((*got)->size()) + " bytes)");
      }
    }
    co_return out;
  }());
  ASSERT_TRUE(failures);
  EXPECT_TRUE(failures->empty()) << ::testing::PrintToString(*failures);
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

// A request beyond the send buffer is refused before any stream opens: the next request still
// gets a stream, the limit of four not used up by it.
TEST_F(OpenWithRequest, ARequestLargerThanTheSendBufferFailsAndOpensNothing) {
  auto server = Endpoint::bind(rt.executor(), options()).value();
  server.register_handler("zinq/echo/1", std::make_shared<EchoHandler>());
  auto client = Endpoint::bind(rt.executor(), options()).value();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto conn = co_await client.connect(dial_addr(server), "zinq/echo/1");
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    EXPECT_EQ(conn->stream_send_buffer(), kSendBuffer);
    for (int i = 0; i < 8; ++i) {
      auto refused = co_await conn->open_bi_with(numbered(kSendBuffer + 1, 1));
      EXPECT_FALSE(refused);
      if (refused) co_return;
      EXPECT_EQ(refused.error().to_string(), "request larger than the stream send buffer");
    }
    auto echoed = co_await echo_with(*conn, numbered(100, 2));
    EXPECT_TRUE(echoed) << echoed.error();
    if (echoed) EXPECT_EQ(*echoed, numbered(100, 2));
  }()).value();
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

// A peer that answers nothing holds the stream limit; the connection then closes under the
// requests waiting for a stream and those already sent: every one of them fails, none hangs.
TEST_F(OpenWithRequest, AConnectionClosedUnderWaitingRequestsFailsEachOfThem) {
  auto server = Endpoint::bind(rt.executor(), options()).value();
  auto silent = std::make_shared<SilentHandler>();
  server.register_handler("zinq/silent/1", silent);
  auto client = Endpoint::bind(rt.executor(), options()).value();
  constexpr int kRequests = 10;
  auto outcomes = rt.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
    auto conn = co_await client.connect(dial_addr(server), "zinq/silent/1");
    if (!conn) co_return std::vector<std::string>{"dial: " + conn.error().to_string()};
    std::vector<runtime::JoinHandle<std::expected<std::vector<std::uint8_t>, std::string>>> tasks;
    for (int i = 0; i < kRequests; ++i) {
      auto echo = echo_with(*conn, numbered(500, static_cast<std::uint32_t>(i)));
      tasks.push_back(runtime::spawn(co_await asio::this_coro::executor, std::move(echo)));
    }
    // The four streams the limit allows reach the peer before the close (it holds them).
    while (silent->taken.load() < 4) co_await runtime::sleep_for(std::chrono::milliseconds(5));
    conn->close(9, "enough");
    std::vector<std::string> out;
    for (auto& t : tasks) {
      auto got = co_await t.join();
      out.push_back(!got ? "task failed" : *got ? "answered" : got->error());
    }
    co_return out;
  }());
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->size(), std::size_t{kRequests}) << ::testing::PrintToString(*outcomes);
  // The four the peer holds lose their connection under the read; the six still waiting for
  // a stream fail with the close itself, its reason and code.
  const auto count = [&](const std::string& text) {
    return std::count(outcomes->begin(), outcomes->end(), text);
  };
  EXPECT_EQ(count("connection lost"), 4) << ::testing::PrintToString(*outcomes);
  EXPECT_EQ(count("closed locally: enough (code 9)"), kRequests - 4)
      << ::testing::PrintToString(*outcomes);
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, StreamError>> read_all(RecvStream r) {
  co_return co_await r.read_to_end(8 * kSendBuffer);
}

// Writes `data` and the end in one call on a new stream; empty when the echo came back whole.
asio::awaitable<std::string> write_then_finish(Connection c, std::vector<std::uint8_t> data) {
  auto s = co_await c.open_bi();
  if (!s) co_return s.error().to_string();
  const std::vector<std::uint8_t> expected = data;
  // Read beside the write: the echo fills our window before the larger writes end.
  auto read = read_all(std::move(s->recv));
  auto reading = runtime::spawn(co_await asio::this_coro::executor, std::move(read));
  auto wrote = co_await s->send.write_and_finish(std::move(data));
  if (!wrote) co_return "write: " + wrote.error().text;
  std::vector<std::uint8_t> more = {1, 2, 3};
  auto again = co_await s->send.write_and_finish(std::move(more));
  if (again || again.error().text != "closed stream") co_return "a finished half took more";
  auto back = co_await reading.join();
  if (!back || !*back) co_return "read failed";
  co_return **back == expected ? "" : "echo differs";
}

class WriteAndFinish : public OpenWithRequest {};

// Sizes from nothing to several send buffers (those go in parts as acknowledgements free the
// buffer), many streams at once: each echo is whole, so the bytes went in order and the end
// followed them. A half already finished takes nothing more.
TEST_F(WriteAndFinish, BytesOfAnySizeGoOutWholeAndThenTheEnd) {
  const std::vector<std::size_t> sizes = {0,           1,          1200, kSendBuffer,
                                          kSendBuffer + 1, 3 * kSendBuffer + 5};
  auto server = Endpoint::bind(rt.executor(), options()).value();
  server.register_handler("zinq/echo/1", std::make_shared<EchoHandler>());
  auto client = Endpoint::bind(rt.executor(), options()).value();
  auto failures = rt.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
    auto conn = co_await client.connect(dial_addr(server), "zinq/echo/1");
    if (!conn) co_return std::vector<std::string>{conn.error().to_string()};
    std::vector<runtime::JoinHandle<std::string>> tasks;
    for (int round = 0; round < 4; ++round) {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto data = numbered(sizes[i], static_cast<std::uint32_t>(round * 10 + i));
        auto writing = write_then_finish(*conn, std::move(data));
        tasks.push_back(runtime::spawn(co_await asio::this_coro::executor, std::move(writing)));
      }
    }
    std::vector<std::string> out;
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      auto got = co_await tasks[t].join();
      const auto size = sizes[t % sizes.size()];
      if (!got) out.push_back(std::to_string(size) + " bytes: task failed");
      else if (!got->empty()) out.push_back(std::to_string(size) + " bytes: " + *got);
    }
    co_return out;
  }());
  ASSERT_TRUE(failures);
  EXPECT_TRUE(failures->empty()) << ::testing::PrintToString(*failures);
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A peer allowing one stream holds it; a request whose caller gives up while it waits for a
// stream is dropped with its wait, and when the stream is freed only the next request goes
// out: the given-up one is never written, and it does not take the freed stream.
TEST_F(OpenWithRequest, ARequestWhoseCallerGaveUpWhileWaitingIsNeverWritten) {
  auto one_stream = loopback_options();
  one_stream.transport.max_concurrent_streams = 1;
  auto server = Endpoint::bind(rt.executor(), one_stream).value();
  auto recorder = std::make_shared<HoldingRecorder>();
  server.register_handler("zinq/rec/1", recorder);
  auto client = Endpoint::bind(rt.executor(), one_stream).value();
  auto out = rt.block_on([&]() -> asio::awaitable<std::string> {
    auto conn = co_await client.connect(dial_addr(server), "zinq/rec/1");
    if (!conn) co_return "dial: " + conn.error().to_string();
    auto first = co_await conn->open_bi_with(bytes_of("A"));
    if (!first) co_return "open A: " + first.error().to_string();
    while (recorder->snapshot().empty()) {
      co_await runtime::sleep_for(std::chrono::milliseconds(5));
    }
    // Several give up in turn, as retries under a held limit do.
    for (int i = 0; i < 3; ++i) {
      auto opening = conn->open_bi_with(bytes_of("B" + std::to_string(i)));
      auto bounded = co_await runtime::timeout(std::chrono::milliseconds(50), std::move(opening));
      if (bounded) co_return "B" + std::to_string(i) + " did not wait for a stream";
    }
    recorder->release = true;
    auto a = co_await first->recv.read_to_end(100);
    if (!a) co_return "read A: " + a.error().text;
    auto last = co_await conn->open_bi_with(bytes_of("C"));
    if (!last) co_return "open C: " + last.error().to_string();
    auto c = co_await last->recv.read_to_end(100);
    if (!c) co_return "read C: " + c.error().text;
    co_return "";
  }());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  EXPECT_EQ(recorder->snapshot(), (std::vector<std::string>{"A", "C"}));
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

// Reads its first stream only once `open` is set (until then the stream's window holds the
// writer back); answers every later stream with an echo.
class GatedReader final : public ProtocolHandler {
 public:
  asio::awaitable<void> accept(Connection connection) override {
    auto first = co_await connection.accept_bi();
    if (!first) co_return;
    accepted = true;
    auto ex = co_await asio::this_coro::executor;
    auto echoing = echo_streams(connection);
    asio::co_spawn(ex, std::move(echoing), asio::detached);
    while (!open.load()) co_await runtime::sleep_for(std::chrono::milliseconds(5));
    auto all = co_await first->recv.read_to_end(8 * kSendBuffer);
    received = all ? all->size() : 0;
    done = true;
  }
  static asio::awaitable<void> echo_streams(Connection connection) {
    for (;;) {
      auto s = co_await connection.accept_bi();
      if (!s) co_return;
      auto got = co_await s->recv.read_to_end(kSendBuffer);
      if (!got) continue;
      (void)co_await s->send.write_and_finish(std::move(*got));
    }
  }
  std::atomic<bool> accepted{false};
  std::atomic<bool> open{false};
  std::atomic<bool> done{false};
  std::atomic<std::size_t> received{0};
};

asio::awaitable<bool> write_whole(SendStream send, std::vector<std::uint8_t> data,
                                  std::atomic<bool>* finished) {
  auto wrote = co_await send.write_and_finish(std::move(data));
  *finished = true;
  co_return wrote.has_value();
}

// Bytes beyond the send buffer wait in the caller, not in the endpoint: while the peer reads
// nothing, a write of three send buffers cannot have queued them all, so it has not returned
// (an echo on another stream of the same connection shows the endpoint went on meanwhile).
// Once the peer reads, the write ends and every byte arrives.
TEST_F(WriteAndFinish, HoldsNoMoreThanTheSendBufferQueued) {
  auto server = Endpoint::bind(rt.executor(), options()).value();
  auto reader = std::make_shared<GatedReader>();
  server.register_handler("zinq/gated/1", reader);
  auto client = Endpoint::bind(rt.executor(), options()).value();
  auto out = rt.block_on([&]() -> asio::awaitable<std::string> {
    auto conn = co_await client.connect(dial_addr(server), "zinq/gated/1");
    if (!conn) co_return "dial: " + conn.error().to_string();
    auto s = co_await conn->open_bi();
    if (!s) co_return "open: " + s.error().to_string();
    std::atomic<bool> finished{false};
    auto writing = write_whole(std::move(s->send), numbered(3 * kSendBuffer, 4), &finished);
    auto writer = runtime::spawn(co_await asio::this_coro::executor, std::move(writing));
    while (!reader->accepted.load()) co_await runtime::sleep_for(std::chrono::milliseconds(5));
    auto echoed = co_await echo_with(*conn, numbered(100, 5));
    if (!echoed) co_return "echo: " + echoed.error();
    const bool early = finished.load();
    reader->open = true;
    auto wrote = co_await writer.join();
    if (early) co_return "the write returned with more than the send buffer queued";
    if (!wrote || !*wrote) co_return "the write failed";
    while (!reader->done.load()) co_await runtime::sleep_for(std::chrono::milliseconds(5));
    co_return reader->received.load() == 3 * kSendBuffer ? "" : "the peer read too little";
  }());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

}  // namespace
}  // namespace zinq::endpoint
