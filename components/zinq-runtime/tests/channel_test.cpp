#include "zinq/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "zinq/runtime/blocking.hpp"
#include "zinq/runtime/spawn.hpp"

namespace zinq::runtime {
namespace {

using testing::pause;
using testing::run;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(Channel, BackpressureKeepsOrderAndDrainsAfterClose) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(2);
    // The producer parks on the third value until the consumer makes room.
    auto producer = spawn(ex, [](Sender<int> tx) -> asio::awaitable<int> {
      int sent = 0;
      for (int i = 0; i < 5; ++i) {
        if (!co_await tx.send(i)) break;
        ++sent;
      }
      co_return sent;
    }(tx));
    co_await pause(5ms);
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(tx.try_send(99), std::unexpected(TrySendError::Full));
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) got.push_back(*co_await rx.recv());
    co_await pause(5ms);  // the producer refills to 2 buffered values
    rx.close();
    EXPECT_EQ(co_await producer.join(), 5);
    EXPECT_EQ(tx.try_send(7), std::unexpected(TrySendError::Closed));
    auto late = co_await tx.send(8);
    CO_ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "channel closed");
    // Closed, yet what was buffered still drains in order.
    while (auto v = co_await rx.recv()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  }());
}

TEST(Channel, LastSenderDropEndsReceiverAfterDrain) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<std::string>(4);
    auto reader = spawn(ex, [](Receiver<std::string> rx) -> asio::awaitable<int> {
      int n = 0;
      while (co_await rx.recv()) ++n;
      co_return n;
    }(std::move(rx)));
    {
      Sender<std::string> second = tx;
      EXPECT_TRUE(co_await second.send("a"));
    }
    EXPECT_TRUE(co_await tx.send("b"));
    { auto drop = std::move(tx); }
    EXPECT_EQ(co_await reader.join(), 2);
  }());
}

TEST(Channel, CancelledWaitsLeaveNoTrace) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<int>(1);
    // A receive that loses a race against a timer is withdrawn...
    auto r = co_await (rx.recv() || pause(2ms));
    EXPECT_EQ(r.index(), 1u);
    // ...so the next value goes to the next receive, not to the abandoned one.
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_EQ(co_await rx.recv(), 1);
    // A parked send that loses its race is withdrawn and its value never arrives.
    EXPECT_TRUE(co_await tx.send(2));
    auto s = co_await (tx.send(3) || pause(2ms));
    EXPECT_EQ(s.index(), 1u);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Empty));
  }());
}

// Deferred wake-ups: a receiver waiting on an empty channel sleeps through sends until their
// count is buffered, wakes for wake_receiver() and for the last sender's drop, and a count above
// the capacity wakes it at the full channel (a sender never waits for room while it sleeps).
TEST(Channel, DeferredWakeUpsWaitForTheirCount) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(4);
    auto taken = std::make_shared<std::atomic<int>>(0);
    auto reader = spawn(ex, [](Receiver<int> rx, std::shared_ptr<std::atomic<int>> taken)
                                -> asio::awaitable<int> {
      int sum = 0;
      while (auto v = co_await rx.recv()) {
        sum += *v;
        ++*taken;
      }
      co_return sum;
    }(std::move(rx), taken));
    co_await pause(2ms);  // the reader waits on the empty channel
    // A wake-up the reader must act on: waited for (a loaded machine may take long to run it).
    const auto reaches = [&taken](int count) -> asio::awaitable<bool> {
      for (int i = 0; i < 5000 && taken->load() < count; ++i) co_await pause(1ms);
      co_return taken->load() == count;
    };
    const auto send_all = [&tx](std::vector<int> values, std::size_t wake_at) {
      return spawn_blocking([&tx, values = std::move(values), wake_at] {
        for (int v : values) EXPECT_TRUE(tx.blocking_send(v, wake_at));
      });
    };
    auto first = send_all({1, 2}, 3);
    (void)co_await std::move(first);
    co_await pause(5ms);
    EXPECT_EQ(taken->load(), 0);  // two of three: still asleep
    auto third = send_all({3}, 3);
    (void)co_await std::move(third);
    auto woke = reaches(3);
    EXPECT_TRUE(co_await std::move(woke)) << taken->load();
    auto short_run = send_all({4}, 3);
    (void)co_await std::move(short_run);
    co_await pause(5ms);
    EXPECT_EQ(taken->load(), 3);
    tx.wake_receiver();
    auto woken = reaches(4);
    EXPECT_TRUE(co_await std::move(woken)) << taken->load();
    // Twice the capacity with a wake-up count past it: the send that fills the channel wakes the
    // reader, so the sender never waits for room in vain and at least four of the eight are taken.
    // What the reader leaves behind when it empties the channel between sends stays deferred, as
    // any short run does, until the next wake-up.
    auto past_capacity = send_all({5, 6, 7, 8, 9, 10, 11, 12}, 100);
    (void)co_await std::move(past_capacity);
    const auto at_least = [&taken](int count) -> asio::awaitable<bool> {
      for (int i = 0; i < 5000 && taken->load() < count; ++i) co_await pause(1ms);
      co_return taken->load() >= count;
    };
    auto through_full = at_least(8);
    EXPECT_TRUE(co_await std::move(through_full)) << taken->load();
    tx.wake_receiver();
    auto drained = reaches(12);
    EXPECT_TRUE(co_await std::move(drained)) << taken->load();
    auto last = send_all({13}, 3);
    (void)co_await std::move(last);
    { auto drop = std::move(tx); }
    EXPECT_EQ(co_await reader.join(), 91);
    EXPECT_EQ(taken->load(), 13);
  }());
}

TEST(Channel, BlockingEndsFromPlainThreads) {
  auto [tx, rx] = make_channel<int>(3);
  constexpr int kPerThread = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([tx = tx, t] {
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(tx.blocking_send(t * kPerThread + i));
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> last(3, -1);
  int total = 0;
  while (auto v = rx.blocking_recv()) {
    int t = *v / kPerThread;
    EXPECT_GT(*v, last[t]);  // each producer's values stay in order
    last[t] = *v;
    ++total;
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(total, 3 * kPerThread);
}

}  // namespace
}  // namespace zinq::runtime
