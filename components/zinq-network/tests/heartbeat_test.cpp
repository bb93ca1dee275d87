// The statement heartbeat over a real QUIC stream, on a manual schedule: no frame before two
// seconds, frames of exactly 00 00 00 02 3C F6 at two and four, missed ticks back to back after
// a stall, the stop winning over a due tick, a broken stream giving one warning while the
// statement ends normally, and no heartbeat after the wrapper has returned.

#include "zinq/network/heartbeat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net_test_support.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/task/forward.hpp"

namespace zinq::network {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

asio::awaitable<int> statement(runtime::Notify done, std::atomic<bool>& finished) {
  co_await done.notified();
  finished = true;
  co_return 42;
}

Bytes done_frame() {
  return protocol::encode_frame(protocol::MessageType::StatementError, protocol::StatementError{"DONE", "result"})
      .value();
}

Bytes repeat(const std::array<std::uint8_t, 6>& frame, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = std::make_shared<testing::ScriptHandler>([this](endpoint::BiStream stream) -> asio::awaitable<void> {
      auto send = std::make_shared<task::SharedSendStream>(std::move(stream.send));
      shared_stream = send;
      asio::awaitable<int> run = statement(done, statement_finished);
      ScheduleFactory schedules = time.schedules();
      int value = co_await with_stream_heartbeat(std::move(run), send, std::move(schedules));
      result = value;
      // The handler's own frame, written once the wrapper has returned.
      const Bytes frame = done_frame();
      auto guard = co_await send->lock.lock();
      (void)co_await endpoint::write_frame_bytes(send->stream, frame);
      (void)co_await send->stream.finish();
      guard.unlock();
      returned = true;
    });
    net.server.register_handler("zinq/heartbeat-test/1", handler);
    conn = rt.block_on(net.dial("zinq/heartbeat-test/1")).value();
    stream = rt.block_on([this]() -> asio::awaitable<endpoint::BiStream> {
                 auto s = co_await conn->open_bi();
                 const std::uint8_t hello[1] = {1};
                 (void)co_await s->send.write_all(hello);
                 co_return std::move(*s);
               }())
                 .value();
    while (time.schedules_made() == 0 || !shared_stream) std::this_thread::yield();
  }

  Bytes read_exact(std::size_t n) {
    return rt.block_on([this, n]() -> asio::awaitable<Bytes> {
             Bytes out(n);
             auto r = co_await stream.recv.read_exact(out);
             EXPECT_TRUE(r.has_value());
             co_return out;
           }())
        .value();
  }
  Bytes read_rest() {
    return rt.block_on([this]() -> asio::awaitable<Bytes> {
             auto r = co_await stream.recv.read_to_end(1 << 20);
             co_return r ? *r : Bytes{};
           }())
        .value();
  }
  void finish_statement() {
    done.notify_one();
    while (!returned) std::this_thread::yield();
  }

  runtime::Runtime rt{4};
  testing::LoopbackPair net{rt};
  testing::ManualTime time;
  runtime::Notify done;
  std::shared_ptr<testing::ScriptHandler> handler;
  std::shared_ptr<task::SharedSendStream> shared_stream;
  std::atomic<int> result{0};
  std::atomic<bool> returned{false};
  std::atomic<bool> statement_finished{false};
  std::optional<endpoint::Connection> conn;
  endpoint::BiStream stream;
};

TEST_F(HeartbeatTest, FramesAtTwoAndFourSecondsThenNoneAfterTheWrapper) {
  time.advance(1900ms);
  time.advance(100ms);
  EXPECT_EQ(read_exact(6), repeat(HEARTBEAT_FRAME, 1));
  time.advance(2s);
  EXPECT_EQ(read_exact(6), repeat(HEARTBEAT_FRAME, 1));
  time.advance(1s);
  finish_statement();
  EXPECT_EQ(result.load(), 42);
  // Only the handler's frame follows: no heartbeat at 0 s or after the return.
  EXPECT_EQ(read_rest(), done_frame());
}

TEST_F(HeartbeatTest, StatementUnderTwoSecondsSendsNoHeartbeat) {
  time.advance(1999ms);
  finish_statement();
  EXPECT_EQ(read_rest(), done_frame());
}

// A write held up (here: the stream's lock held by another writer) past three ticks: the
// missed heartbeats follow back to back once it is free.
TEST_F(HeartbeatTest, MissedTicksComeBackToBack) {
  auto guard = rt.block_on(shared_stream->lock.lock()).value();
  time.advance(6500ms);
  guard.unlock();
  EXPECT_EQ(read_exact(18), repeat(HEARTBEAT_FRAME, 3));
  finish_statement();
  EXPECT_EQ(read_rest(), done_frame());
}

// Ticks are due but the statement ends while the heartbeat waits for the stream: the stop
// wins and no heartbeat is written.
TEST_F(HeartbeatTest, StopWinsOverADueTick) {
  auto guard = rt.block_on(shared_stream->lock.lock()).value();
  time.advance(10s);
  done.notify_one();
  // The wrapper asks the heartbeat to stop right after the statement returns, on a runtime
  // thread; the lock is let go only once that has surely happened, or a heartbeat queued on
  // the lock could take it first.
  while (!statement_finished) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);
  guard.unlock();
  while (!returned) std::this_thread::yield();
  EXPECT_EQ(read_rest(), done_frame());
}

TEST_F(HeartbeatTest, ABrokenStreamGivesOneWarningAndTheStatementEndsNormally) {
  telemetry::LogCapture capture;
  auto server_side = handler->connection();
  ASSERT_TRUE(server_side);
  conn->close(0, "client gone");
  (void)rt.block_on(server_side->closed()).value();
  time.advance(2s);
  const std::string warning = "heartbeat write failed \u2014 connection lost, stopping heartbeat";
  while (capture.with_message(warning).empty()) std::this_thread::yield();
  time.advance(4s);
  finish_statement();
  EXPECT_EQ(result.load(), 42);
  const auto warnings = capture.with_message(warning);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].level, telemetry::LogLevel::Warn);
  EXPECT_NE(warnings[0].field("error"), nullptr);
}

// The property-graph form keeps its callable alive and yields its value; an exception of the
// statement passes through once the heartbeat has stopped.
TEST(HeartbeatWrappers, PipelineCallableAndExceptions) {
  runtime::Runtime rt{2};
  testing::LoopbackPair net{rt};
  testing::ManualTime time;
  std::atomic<int> stage{0};
  auto handler = std::make_shared<testing::ScriptHandler>([&](endpoint::BiStream s) -> asio::awaitable<void> {
    auto send = std::make_shared<task::SharedSendStream>(std::move(s.send));
    const std::string columns = "n,n_name";
    auto pipeline = [columns]() -> asio::awaitable<std::string> { co_return columns + ",count_result"; };
    ScheduleFactory schedules = time.schedules();
    auto named = co_await with_stream_heartbeat_lpg(pipeline, send, schedules);
    EXPECT_EQ(named, "n,n_name,count_result");
    bool thrown = false;
    asio::awaitable<void> failing = []() -> asio::awaitable<void> {
      throw std::runtime_error("statement failed");
      co_return;
    }();
    try {
      co_await with_stream_heartbeat(std::move(failing), send, schedules);
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "statement failed";
    }
    EXPECT_TRUE(thrown);
    stage = 1;
  });
  net.server.register_handler("zinq/heartbeat-test/2", handler);
  auto conn = rt.block_on(net.dial("zinq/heartbeat-test/2")).value();
  auto opened = rt.block_on([&]() -> asio::awaitable<bool> {
    auto s = co_await conn.open_bi();
    const std::uint8_t hello[1] = {1};
    co_return (co_await s->send.write_all(hello)).has_value();
  }());
  ASSERT_TRUE(opened.value());
  while (stage == 0) std::this_thread::yield();
}

}  // namespace
}  // namespace zinq::network
