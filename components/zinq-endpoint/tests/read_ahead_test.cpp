// The receive half's read-ahead seen from outside: the bytes it takes early keep their place in
// the stream, the stream's end or error still comes after them, its counts and limits still
// include them, and stop, move and flow control treat them as the stream's own. And the send
// half's staged small writes: they keep their order with large writes and the end, a writer
// still hears that the peer stopped reading, and an end after the peer read everything and
// let go is no failure.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../src/quic_core.hpp"
#include "test_support.hpp"
#include "zinq/endpoint/endpoint.hpp"

namespace zinq::endpoint::read_ahead {
namespace {

using testing::dial_addr;
using testing::loopback_options;

// What the server does after its first bytes, once the client says go.
enum class Ending : std::uint8_t { Finish = 'f', Reset = 'r', MoreThenFinish = 'm' };

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Each stream starts with the client's plan (ending, first, more): the server writes the first
// `first` bytes of the pattern in one go (so they arrive together), waits for the client's go
// byte, then ends as planned, `more` bytes of the pattern following first for MoreThenFinish.
asio::awaitable<void> serve_plan(BiStream s) {
  std::array<std::uint8_t, 9> plan{};
  if (!co_await s.recv.read_exact(plan)) co_return;
  const auto ending = static_cast<Ending>(plan[0]);
  const std::uint32_t first = be32(&plan[1]);
  const std::uint32_t more = be32(&plan[5]);
  const auto bytes = testing::noise(std::size_t{first} + more, 2654435761u);
  if (!co_await s.send.write_all(std::span(bytes).first(first))) co_return;
  std::array<std::uint8_t, 1> go{};
  if (!co_await s.recv.read_exact(go)) co_return;
  if (ending == Ending::Reset) {
    s.send.reset(7);
    co_return;
  }
  if (ending == Ending::MoreThenFinish &&
      !co_await s.send.write_all(std::span(bytes).subspan(first))) {
    co_return;
  }
  (void)co_await s.send.finish();
}

class PlanHandler final : public ProtocolHandler {
 public:
  asio::awaitable<void> accept(Connection connection) override {
    for (;;) {
      auto s = co_await connection.accept_bi();
      if (!s) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, serve_plan(std::move(*s)),
                     asio::detached);
    }
  }
};

enum class Op : std::uint8_t {
  Exact,   // read_exact(n)
  Some,    // read_some into n bytes
  ToEnd,   // read_to_end(n)
  Pieces,  // n bytes (a multiple of 5) as read_exact calls of 5 bytes each
  Go,      // the client's go byte
  Stop,    // stop(0)
  Move,    // the half moves to a new handle; the old one must refuse to read
};

struct Step {
  Op op;
  std::size_t n = 0;
  // Empty: the read succeeds with the stream's next bytes; "end": read_some answers 0;
  // otherwise the error text.
  std::string expect;
};

struct ReadAheadCase {
  std::string name;
  Ending ending;
  std::uint32_t first;
  std::uint32_t more;
  std::vector<Step> steps;
};

constexpr std::uint32_t kMiB = 1024 * 1024;

// Runs one case on a fresh stream; empty when every step went as expected, else what differed.
asio::awaitable<std::string> run_case(Connection conn, ReadAheadCase c) {
  auto opened = co_await conn.open_bi();
  if (!opened) co_return "open_bi failed";
  BiStream s = std::move(*opened);
  const std::array<std::uint8_t, 9> plan{
      static_cast<std::uint8_t>(c.ending),  static_cast<std::uint8_t>(c.first >> 24),
      static_cast<std::uint8_t>(c.first >> 16), static_cast<std::uint8_t>(c.first >> 8),
      static_cast<std::uint8_t>(c.first),   static_cast<std::uint8_t>(c.more >> 24),
      static_cast<std::uint8_t>(c.more >> 16), static_cast<std::uint8_t>(c.more >> 8),
      static_cast<std::uint8_t>(c.more)};
  if (!co_await s.send.write_all(plan)) co_return "plan not sent";
  const auto bytes = testing::noise(std::size_t{c.first} + c.more, 2654435761u);
  std::size_t at = 0;  // how far the client has read
  RecvStream moved;
  RecvStream* recv = &s.recv;
  // Checks a successful read of `got` bytes against the stream's next bytes.
  auto next_bytes_are = [&](std::span<const std::uint8_t> got) {
    if (at + got.size() > bytes.size() ||
        !std::equal(got.begin(), got.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
      return false;
    }
    at += got.size();
    return true;
  };
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step step = c.steps[i];
    const std::string where = "step " + std::to_string(i) + ": ";
    std::string outcome;  // "" success, "end", or an error text
    bool bytes_right = true;
    if (step.op == Op::Exact) {
      std::vector<std::uint8_t> buf(step.n);
      auto reading = recv->read_exact(buf);
      auto r = co_await std::move(reading);
      if (r) {
        bytes_right = next_bytes_are(buf);
      } else {
        outcome = r.error().text;
      }
    } else if (step.op == Op::Some) {
      std::vector<std::uint8_t> buf(step.n);
      auto reading = recv->read_some(buf);
      auto r = co_await std::move(reading);
      if (!r) {
        outcome = r.error().text;
      } else if (*r == 0) {
        outcome = "end";
      } else {
        bytes_right = next_bytes_are(std::span(buf).first(*r));
      }
    } else if (step.op == Op::ToEnd) {
      auto reading = recv->read_to_end(step.n);
      auto r = co_await std::move(reading);
      if (r) {
        bytes_right = next_bytes_are(*r) && at == bytes.size();
      } else {
        outcome = r.error().text;
      }
    } else if (step.op == Op::Pieces) {
      std::array<std::uint8_t, 5> piece{};
      for (std::size_t done = 0; done < step.n && outcome.empty() && bytes_right;
           done += piece.size()) {
        auto reading = recv->read_exact(piece);
        auto r = co_await std::move(reading);
        if (r) {
          bytes_right = next_bytes_are(piece);
        } else {
          outcome = r.error().text;
        }
      }
    } else if (step.op == Op::Go) {
      const std::array<std::uint8_t, 1> go{1};
      auto writing = s.send.write_all(go);
      if (!co_await std::move(writing)) co_return where + "go not sent";
    } else if (step.op == Op::Stop) {
      recv->stop(0);
    } else if (step.op == Op::Move) {
      moved = std::move(*recv);
      std::array<std::uint8_t, 1> buf{};
      auto reading = recv->read_some(buf);
      auto r = co_await std::move(reading);
      if (r || r.error().text != "closed stream") co_return where + "moved-from half still reads";
      recv = &moved;
    }
    if (!bytes_right) co_return where + "wrong bytes (after " + std::to_string(at) + ")";
    if (outcome != step.expect) {
      co_return where + "got \"" + outcome + "\", expected \"" + step.expect + "\"";
    }
  }
  co_return std::string();
}

const std::vector<ReadAheadCase>& cases() {
  static const std::vector<ReadAheadCase> all = {
      {"end after held bytes",
       Ending::Finish, 10, 0,
       {{Op::Exact, 1}, {Op::Go}, {Op::Exact, 9}, {Op::Some, 4, "end"}, {Op::Some, 4, "end"}}},
      {"read_exact counts the held bytes it took when the stream ends early",
       Ending::Finish, 10, 0,
       {{Op::Exact, 1}, {Op::Go}, {Op::Exact, 20, "stream finished early (9 bytes read)"}}},
      {"reset after held bytes, read in pieces",
       Ending::Reset, 10, 0,
       {{Op::Exact, 1}, {Op::Go}, {Op::Exact, 9}, {Op::Some, 4, "stream reset by peer: error 7"}}},
      {"reset after held bytes, inside one read_exact",
       Ending::Reset, 10, 0,
       {{Op::Exact, 1}, {Op::Go}, {Op::Exact, 10, "stream reset by peer: error 7"}}},
      {"read_exact spanning held and later bytes",
       Ending::MoreThenFinish, 10, 10,
       {{Op::Exact, 1}, {Op::Go}, {Op::Exact, 15}, {Op::Exact, 4}, {Op::Some, 1, "end"}}},
      {"read_to_end takes the held bytes and a large rest at its limit",
       Ending::MoreThenFinish, 10, 3 * kMiB,
       {{Op::Exact, 1}, {Op::Go}, {Op::ToEnd, 9 + 3 * kMiB}}},
      {"read_to_end counts the held bytes against its limit",
       Ending::MoreThenFinish, 10, 3 * kMiB,
       {{Op::Exact, 1}, {Op::Go}, {Op::ToEnd, 8 + 3 * kMiB, "stream too long"}}},
      {"held bytes alone pass read_to_end's limit",
       Ending::Finish, 10, 0,
       {{Op::Exact, 1}, {Op::Go}, {Op::ToEnd, 5, "stream too long"}}},
      {"small reads through more than the stream and connection windows",
       Ending::MoreThenFinish, 10, 3 * kMiB,
       {{Op::Exact, 1}, {Op::Go}, {Op::Pieces, 3 * kMiB + 2}, {Op::Exact, 7},
        {Op::Some, 1, "end"}}},
      {"a bulk read between small ones",
       Ending::MoreThenFinish, 10, kMiB,
       {{Op::Exact, 1}, {Op::Go}, {Op::Exact, 70000}, {Op::Exact, 3},
        {Op::ToEnd, 10 + kMiB - 70004}}},
      {"stop drops the held bytes",
       Ending::Finish, 10, 0,
       {{Op::Exact, 1}, {Op::Stop}, {Op::Some, 4, "closed stream"},
        {Op::Exact, 1, "closed stream"}}},
      {"a moved half keeps its held bytes",
       Ending::Finish, 10, 0,
       {{Op::Exact, 1}, {Op::Move}, {Op::Go}, {Op::Exact, 9}, {Op::Some, 1, "end"}}},
  };
  return all;
}

TEST(ReadAheadTest, HeldBytesKeepTheirPlaceBeforeTheStreamsEnd) {
  runtime::Runtime rt{2};
  auto server = Endpoint::bind(rt.executor(), loopback_options()).value();
  server.register_handler("zinq/plan/1", std::make_shared<PlanHandler>());
  auto client = Endpoint::bind(rt.executor(), loopback_options()).value();
  auto conn = rt.block_on(client.connect(dial_addr(server), "zinq/plan/1")).value().value();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string failure = rt.block_on(run_case(conn, c)).value();
    EXPECT_EQ(failure, "");
  }
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

// Small writes around a large one, then the end: the echo gives back the same bytes. (All of
// it fits in the send buffer, so the writes finish before the echo is read.)
asio::awaitable<std::string> echo_small_and_large(Connection conn) {
  auto opened = co_await conn.open_bi();
  if (!opened) co_return "open_bi failed";
  BiStream s = std::move(*opened);
  const auto bytes = testing::noise(600 * 1024, 2654435761u);
  std::size_t at = 0;
  for (std::size_t i = 0; at < bytes.size(); ++i) {
    // 1..40 bytes at a time, with one 200 KiB write in the middle.
    const std::size_t n = std::min(bytes.size() - at, i == 3000 ? 200 * 1024 : 1 + i % 40);
    auto writing = s.send.write_all(std::span(bytes).subspan(at, n));
    if (!co_await std::move(writing)) co_return "write failed";
    at += n;
  }
  auto finishing = s.send.finish();
  if (!co_await std::move(finishing)) co_return "finish failed";
  auto reading = s.recv.read_to_end(bytes.size());
  auto back = co_await std::move(reading);
  if (!back) co_return "read_to_end: " + back.error().text;
  if (*back != bytes) co_return "echo differs";
  co_return std::string();
}

// Reads one byte of each stream, then stops its receive half with code 9 and keeps the stream
// until the connection ends.
class StopHandler final : public ProtocolHandler {
 public:
  asio::awaitable<void> accept(Connection connection) override {
    auto s = co_await connection.accept_bi();
    if (!s) co_return;
    std::array<std::uint8_t, 1> first{};
    if (!co_await s->recv.read_exact(first)) co_return;
    s->recv.stop(9);
    (void)co_await connection.closed();
  }
};

// Small writes into a stream whose peer stopped reading: they come to fail.
asio::awaitable<std::string> write_until_stopped(Connection conn) {
  auto opened = co_await conn.open_bi();
  if (!opened) co_return "open_bi failed";
  BiStream s = std::move(*opened);
  const std::array<std::uint8_t, 10> piece{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Far more than the peer's windows and our send buffer take, so a stop that is never heard
  // ends the loop too.
  for (std::size_t sent = 0; sent < 64 * kMiB; sent += piece.size()) {
    auto writing = s.send.write_all(piece);
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return wrote.error().text;
  }
  co_return "all written, no stop heard";
}

TEST(SendStagingTest, SmallWritesKeepTheirOrderAndAStoppedPeerIsHeard) {
  runtime::Runtime rt{2};
  auto server = Endpoint::bind(rt.executor(), loopback_options()).value();
  server.register_handler("zinq/echo/1", std::make_shared<testing::EchoHandler>());
  server.register_handler("zinq/stop/1", std::make_shared<StopHandler>());
  auto client = Endpoint::bind(rt.executor(), loopback_options()).value();
  auto echo = rt.block_on(client.connect(dial_addr(server), "zinq/echo/1")).value().value();
  EXPECT_EQ(rt.block_on(echo_small_and_large(echo)).value(), "");
  auto stop = rt.block_on(client.connect(dial_addr(server), "zinq/stop/1")).value().value();
  // The code shows only when the transport closed the stream first; the flush that meets the
  // stop first reports 0.
  EXPECT_THAT(rt.block_on(write_until_stopped(stop)).value(),
              ::testing::StartsWith("sending stopped by peer: error "));
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

// The client's plan for a stream: `first` bytes now, `more` and the end after the go byte.
asio::awaitable<std::optional<BiStream>> open_plan(Connection conn, Ending ending,
                                                   std::uint32_t first, std::uint32_t more) {
  auto opened = co_await conn.open_bi();
  if (!opened) co_return std::nullopt;
  BiStream s = std::move(*opened);
  const std::array<std::uint8_t, 9> plan{
      static_cast<std::uint8_t>(ending),  static_cast<std::uint8_t>(first >> 24),
      static_cast<std::uint8_t>(first >> 16), static_cast<std::uint8_t>(first >> 8),
      static_cast<std::uint8_t>(first),   static_cast<std::uint8_t>(more >> 24),
      static_cast<std::uint8_t>(more >> 16), static_cast<std::uint8_t>(more >> 8),
      static_cast<std::uint8_t>(more)};
  auto writing = s.send.write_all(plan);
  if (!co_await std::move(writing)) co_return std::nullopt;
  co_return std::optional<BiStream>(std::move(s));
}

asio::awaitable<bool> send_go(SendStream* send) {
  const std::array<std::uint8_t, 1> go{1};
  auto writing = send->write_all(go);
  co_return (co_await std::move(writing)).has_value();
}

// Reads `n` bytes; their text when they match the pattern from `at`, else the error's text.
asio::awaitable<std::string> read_pattern(RecvStream* recv, std::size_t at, std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  auto reading = recv->read_exact(buf);
  auto r = co_await std::move(reading);
  if (!r) co_return r.error().text;
  const auto bytes = testing::noise(at + n, 2654435761u);
  co_return std::equal(buf.begin(), buf.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))
      ? "ok"
      : "wrong bytes";
}

asio::awaitable<std::string> read_end(RecvStream* recv) {
  std::array<std::uint8_t, 1> buf{};
  auto reading = recv->read_some(buf);
  auto r = co_await std::move(reading);
  if (!r) co_return r.error().text;
  co_return *r == 0 ? "end" : "more bytes";
}

class ReadAheadStreamTest : public ::testing::Test {
 protected:
  Connection connect() {
    server.register_handler("zinq/plan/1", std::make_shared<PlanHandler>());
    return rt.block_on(client.connect(dial_addr(server), "zinq/plan/1")).value().value();
  }
  void TearDown() override {
    rt.block_on(client.shutdown()).value();
    rt.block_on(server.shutdown()).value();
  }
  BiStream open(Ending ending, std::uint32_t first, std::uint32_t more) {
    return rt.block_on(open_plan(conn, ending, first, more)).value().value();
  }

  runtime::Runtime rt{2};
  Endpoint server = Endpoint::bind(rt.executor(), loopback_options()).value();
  Endpoint client = Endpoint::bind(rt.executor(), loopback_options()).value();
  Connection conn = connect();
};

// Bytes in a hold are not read yet: the peer gets their credit back only once the reader took
// them, so holds on many streams cannot stretch the connection's window.
TEST_F(ReadAheadStreamTest, HeldBytesGiveTheirCreditBackWhenRead) {
  auto& counts = detail::read_ahead_counts;
  const std::uint64_t held0 = counts.held.load();
  const std::uint64_t credited0 = counts.credited.load();
  BiStream s = open(Ending::Finish, 10, 0);
  EXPECT_EQ(rt.block_on(read_pattern(&s.recv, 0, 1)).value(), "ok");
  EXPECT_EQ(counts.held.load() - held0, 9u);  // the read took the other nine into its hold
  EXPECT_EQ(counts.credited.load() - credited0, 0u);
  EXPECT_EQ(rt.block_on(read_pattern(&s.recv, 1, 9)).value(), "ok");
  EXPECT_TRUE(rt.block_on(send_go(&s.send)).value());
  // This read waits on the endpoint, behind the credit the emptied hold gave back.
  EXPECT_EQ(rt.block_on(read_end(&s.recv)).value(), "end");
  EXPECT_EQ(counts.credited.load() - credited0, 9u);
}

// A read that waits while its handle moves away: what it takes ahead is the new handle's.
TEST_F(ReadAheadStreamTest, AHalfMovedWhileAReadWaitsKeepsWhatTheReadHeld) {
  BiStream s = open(Ending::MoreThenFinish, 0, 10);
  // On one strand: the read reaches its wait before the move runs.
  auto strand = asio::make_strand(rt.executor());
  auto first = asio::co_spawn(strand, read_pattern(&s.recv, 0, 1), asio::use_future);
  RecvStream moved;
  asio::post(strand, asio::use_future([&] { moved = std::move(s.recv); })).get();
  EXPECT_TRUE(rt.block_on(send_go(&s.send)).value());
  EXPECT_EQ(first.get(), "ok");
  EXPECT_EQ(rt.block_on(read_pattern(&moved, 1, 9)).value(), "ok");
  EXPECT_EQ(rt.block_on(read_end(&moved)).value(), "end");
}

// A read that waits while its handle is dropped ends as on a closed stream or is abandoned
// with the half, and what it would have held does not outlive the stream's core.
TEST_F(ReadAheadStreamTest, AHalfDroppedWhileAReadWaitsEndsTheRead) {
  BiStream s = open(Ending::MoreThenFinish, 0, 10);
  auto recv = std::make_unique<RecvStream>(std::move(s.recv));
  auto strand = asio::make_strand(rt.executor());
  auto first = asio::co_spawn(strand, read_pattern(recv.get(), 0, 1), asio::use_future);
  asio::post(strand, asio::use_future([&] { recv.reset(); })).get();
  EXPECT_TRUE(rt.block_on(send_go(&s.send)).value());
  const std::string outcome = [&first]() -> std::string {
    try {
      return first.get();
    } catch (const std::future_error&) {
      return "abandoned";
    }
  }();
  EXPECT_THAT(outcome, ::testing::AnyOf("closed stream", "abandoned"));
}

// stop from another thread while a read waits: the read ends, and nothing held survives it.
TEST_F(ReadAheadStreamTest, AStopFromAnotherThreadEndsAWaitingRead) {
  BiStream s = open(Ending::MoreThenFinish, 0, 10);
  auto strand = asio::make_strand(rt.executor());
  auto first = asio::co_spawn(strand, read_pattern(&s.recv, 0, 1), asio::use_future);
  asio::post(strand, asio::use_future([&] { std::thread([&s] { s.recv.stop(0); }).join(); }))
      .get();
  EXPECT_TRUE(rt.block_on(send_go(&s.send)).value());
  EXPECT_EQ(first.get(), "closed stream");
  EXPECT_EQ(rt.block_on(read_end(&s.recv)).value(), "closed stream");
}

// Waits for a stream, then reads it to its end: the error, or how many bytes came.
class ToEndHandler final : public ProtocolHandler {
 public:
  asio::awaitable<void> accept(Connection connection) override {
    auto s = co_await connection.accept_bi();
    if (!s) co_return;
    auto reading = s->recv.read_to_end(kMiB);
    auto r = co_await std::move(reading);
    seen.set_value(r ? std::to_string(r->size()) + " bytes" : r.error().text);
    (void)co_await connection.closed();
  }
  std::promise<std::string> seen;
};

asio::awaitable<std::string> write_after_reset(Connection conn) {
  auto opened = co_await conn.open_bi();
  if (!opened) co_return "open_bi failed";
  BiStream s = std::move(*opened);
  const std::array<std::uint8_t, 10> piece{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto opening = s.send.write_all(piece);
  if (!co_await std::move(opening)) co_return "first write failed";
  s.send.reset(5);
  auto writing = s.send.write_all(piece);
  auto wrote = co_await std::move(writing);
  co_return wrote ? "written" : wrote.error().text;
}

// A write right after reset is turned away (it must not be staged and sent ahead of the
// reset), and the peer sees the reset.
TEST(SendStagingTest, AWriteAfterResetFailsAndNothingReachesThePeer) {
  runtime::Runtime rt{2};
  auto server = Endpoint::bind(rt.executor(), loopback_options()).value();
  auto handler = std::make_shared<ToEndHandler>();
  auto seen = handler->seen.get_future();
  server.register_handler("zinq/first/1", handler);
  auto client = Endpoint::bind(rt.executor(), loopback_options()).value();
  auto conn = rt.block_on(client.connect(dial_addr(server), "zinq/first/1")).value().value();
  EXPECT_EQ(rt.block_on(write_after_reset(conn)).value(), "closed stream");
  EXPECT_EQ(seen.get(), "stream reset by peer: error 5");
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}


// Reads a four-byte request on each stream, answers it and ends its side, and lets the stream
// go without waiting for the asker's end: a request that tells its own length needs none.
class AnswerAndDropHandler final : public ProtocolHandler {
 public:
  asio::awaitable<void> accept(Connection connection) override {
    for (;;) {
      auto accepting = connection.accept_bi();
      auto s = co_await std::move(accepting);
      if (!s) co_return;
      std::array<std::uint8_t, 4> request{};
      auto reading = s->recv.read_exact(request);
      if (!co_await std::move(reading)) co_return;
      auto writing = s->send.write_all(request);
      if (!co_await std::move(writing)) co_return;
      auto finishing = s->send.finish();
      (void)co_await std::move(finishing);
    }
  }
};

// The first stream's request and answer, then `rounds` more exchanges on streams of their
// own, so that the peer's stop of the first has long been heard; then the first stream's end.
asio::awaitable<std::string> finish_after_the_peer_let_go(Connection conn, int rounds) {
  const std::array<std::uint8_t, 4> request{1, 2, 3, 4};
  auto opening = conn.open_bi();
  auto first = co_await std::move(opening);
  if (!first) co_return "open_bi failed";
  auto writing = first->send.write_all(request);
  if (!co_await std::move(writing)) co_return "write failed";
  auto answering = first->recv.read_to_end(64);
  auto answer = co_await std::move(answering);
  if (!answer || answer->size() != request.size()) co_return "no answer";
  for (int i = 0; i < rounds; ++i) {
    auto opening_next = conn.open_bi();
    auto next = co_await std::move(opening_next);
    if (!next) co_return "open_bi failed";
    auto writing_next = next->send.write_all(request);
    if (!co_await std::move(writing_next)) co_return "write failed";
    auto ending_next = next->send.finish();
    if (!co_await std::move(ending_next)) co_return "finish failed";
    auto reading_next = next->recv.read_to_end(64);
    if (!co_await std::move(reading_next)) co_return "no answer";
  }
  auto finishing = first->send.finish();
  auto finished = co_await std::move(finishing);
  if (!finished) co_return finished.error().text;
  co_return "finished";
}

TEST(SendStagingTest, AFinishAfterThePeerReadEverythingAndLetGoSucceeds) {
  runtime::Runtime rt{2};
  auto server = Endpoint::bind(rt.executor(), loopback_options()).value();
  server.register_handler("zinq/answer/1", std::make_shared<AnswerAndDropHandler>());
  auto client = Endpoint::bind(rt.executor(), loopback_options()).value();
  auto conn = rt.block_on(client.connect(dial_addr(server), "zinq/answer/1")).value().value();
  // Every byte written reached the peer, which stopped the stream before the end came: the
  // end loses nothing and is no failure.
  EXPECT_EQ(rt.block_on(finish_after_the_peer_let_go(conn, 4)).value(), "finished");
  rt.block_on(client.shutdown()).value();
  rt.block_on(server.shutdown()).value();
}

}  // namespace
}  // namespace zinq::endpoint::read_ahead
