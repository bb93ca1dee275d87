/*
 * Drives the broadcast channel, cancellation tokens and timer helpers, with each test body a
 * coroutine handed to run on a fresh single-threaded runtime. Spawned tasks therefore make
 * progress only while the test coroutine is suspended, so a short pause before a send or a cancel
 * lets them reach their wait first.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zinq/runtime/broadcast.hpp"
#include "zinq/runtime/cancellation.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/runtime/time.hpp"

namespace zinq::runtime {
namespace {

using testing::pause;
using testing::run;
using namespace std::chrono_literals;
using Lag = BroadcastRecvError;

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
  run([]() -> asio::awaitable<void> {
    BroadcastSender<int> tx(4);
    EXPECT_EQ(tx.send(-1), 0u);  // nobody listens: dropped
    auto fast = tx.subscribe();
    auto slow = tx.subscribe();
    for (int i = 0; i < 6; ++i) {
      // The 2 counts both subscribers, including slow, which is not reading; a full buffer does
      // not hold up the sender.
      EXPECT_EQ(tx.send(i), 2u);
      if (i < 4) {
        EXPECT_EQ(co_await fast.recv(), i);
      }
    }
    EXPECT_EQ(co_await fast.recv(), 4);
    EXPECT_EQ(co_await fast.recv(), 5);
    // slow kept up with nothing: 6 sent, 4 kept, so 2 were lost.
    EXPECT_EQ(co_await slow.recv(), std::unexpected(Lag{Lag::Kind::Lagged, 2}));
    // After the lag report slow resumes at the oldest kept value: 0 and 1 are gone, 2 to 5 follow
    // in order.
    for (int want = 2; want < 6; ++want) EXPECT_EQ(co_await slow.recv(), want);
    auto late = tx.subscribe();
    EXPECT_FALSE(late.try_recv().has_value());  // no replay of earlier values
    { auto gone = std::move(tx); }
    EXPECT_EQ(co_await late.recv(), std::unexpected(Lag{Lag::Kind::Closed, 0}));
  }());
}

TEST(Broadcast, ParkedReceiversWakeOnSend) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BroadcastSender<std::string> tx(8);
    std::vector<JoinHandle<std::string>> followers;
    for (int i = 0; i < 3; ++i) {
      followers.push_back(spawn(ex, [](BroadcastReceiver<std::string> rx) -> asio::awaitable<std::string> {
        auto v = co_await rx.recv();
        co_return v.value_or("error");
      }(tx.subscribe())));
    }
    co_await pause(1ms);
    tx.send("hello");
    for (auto& f : followers) EXPECT_EQ(co_await f.join(), "hello");
  }());
}

TEST(CancellationToken, CopiesShareStateAndChildrenFollowParent) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    CancellationToken parent;
    CancellationToken child = parent.child_token();
    CancellationToken copy = child;
    auto waiter = spawn(ex, [](CancellationToken t) -> asio::awaitable<void> {
      co_await t.cancelled();
    }(copy));
    // A grandchild of parent, used to show that cancellation does not travel upwards.
    CancellationToken unrelated = child.child_token();
    unrelated.cancel();
    EXPECT_FALSE(child.is_cancelled());  // cancelling a child leaves its parent alone
    co_await pause(1ms);
    parent.cancel();
    // The waiter holds a copy of child, so finishing takes both the step from parent to child and
    // the state shared between copies.
    EXPECT_TRUE(co_await waiter.join());
    EXPECT_TRUE(copy.is_cancelled());
    co_await parent.cancelled();  // already cancelled: completes at once
    EXPECT_TRUE(parent.child_token().is_cancelled());
  }());
}

TEST(Time, TimeoutFirstOfAndInterval) {
  run([]() -> asio::awaitable<void> {
    auto fast = co_await timeout(1s, []() -> asio::awaitable<int> { co_return 7; }());
    EXPECT_EQ(fast, 7);
    auto slow = co_await timeout(2ms, sleep_for(1h));
    CO_ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().to_string(), "deadline elapsed");

    // The index is the position in the argument list: 1 means the second awaitable won, without
    // waiting out the one-hour sleep.
    auto winner = co_await first_of(sleep_for(1h), []() -> asio::awaitable<int> { co_return 3; }());
    EXPECT_EQ(winner.index(), 1u);

    Interval every(2ms);
    auto start = Clock::now();
    for (int i = 0; i < 4; ++i) co_await every.tick();
    // Four ticks span three periods, 3 x 2 ms = 6 ms. Only a lower bound is checked, as a busy
    // machine may tick late.
    EXPECT_GE(Clock::now() - start, 6ms);  // first tick at once, then one per period
  }());
}

}  // namespace
}  // namespace zinq::runtime
