#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include "test_support.hpp"
#include "zinq/runtime/notify.hpp"
#include "zinq/runtime/oneshot.hpp"
#include "zinq/runtime/spawn.hpp"

namespace zinq::runtime {
namespace {

using testing::pause;
using testing::run;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(Oneshot, ValueDroppedOrReceiverGone) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto [tx, rx] = make_oneshot<std::string>();
      spawn_detached(ex, [](OneshotSender<std::string> tx) -> asio::awaitable<void> {
        co_await pause(1ms);
        EXPECT_TRUE(std::move(tx).send("reply"));
      }(std::move(tx)));
      EXPECT_EQ(co_await rx.recv(), "reply");
    }
    {
      auto [tx, rx] = make_oneshot<int>();
      spawn_detached(ex, [](OneshotSender<int> unsent) -> asio::awaitable<void> {
        co_await pause(1ms);  // ends without sending: `unsent` is dropped with the frame
        (void)unsent;
      }(std::move(tx)));
      auto r = co_await rx.recv();
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "sender dropped without a value");
    }
    {
      auto [tx, rx] = make_oneshot<int>();
      EXPECT_FALSE(tx.is_closed());
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_EQ(std::move(tx).send(5), std::unexpected(5));
    }
  }());
}

TEST(Notify, StoredPermitIsSingleAndWaitersAllWake) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify n;
    n.notify_one();
    n.notify_one();  // permits do not add up
    co_await n.notified();
    auto second = co_await (n.notified() || pause(3ms));
    EXPECT_EQ(second.index(), 1u);
    EXPECT_FALSE(n.has_permit());  // the abandoned wait took nothing with it

    int woken = 0;
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(spawn(ex, [](Notify n, int& woken) -> asio::awaitable<void> {
        co_await n.notified();
        ++woken;
      }(n, woken)));
    }
    co_await pause(2ms);
    n.notify_waiters();
    for (auto& w : waiters) EXPECT_TRUE(co_await w.join());
    EXPECT_EQ(woken, 3);
    EXPECT_FALSE(n.has_permit());  // notify_waiters stores nothing
  }());
}

// A wait that notify_one has already picked, cancelled before its task resumes: the
// notification must go on to the next wait instead of vanishing with the cancelled one. Both
// happen in one handler of a one-thread context, so the order is fixed: the pick posts the
// waiter's resumption, the cancellation lands before it runs.
TEST(Notify, PickedWaitCancelledBeforeResumingPassesTheNotificationOn) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify n;
    asio::cancellation_signal cancel;
    bool finished = false;
    bool aborted = false;
    asio::co_spawn(ex, n.notified(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     finished = true;
                     try {
                       if (e) std::rethrow_exception(e);
                     } catch (const std::system_error& err) {
                       aborted = err.code() == asio::error::operation_aborted;
                     }
                   }));
    co_await pause(1ms);  // the wait is parked
    CO_ASSERT_FALSE(finished);
    asio::post(ex, [&] {
      n.notify_one();
      cancel.emit(asio::cancellation_type::terminal);
    });
    co_await pause(1ms);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(aborted) << "the cancelled wait reports the cancellation";
    EXPECT_TRUE(n.has_permit()) << "the picked notification was lost";
    // The next wait completes at once on the passed-on permit.
    auto next = co_await (n.notified() || pause(50ms));
    EXPECT_EQ(next.index(), 0u);
  }());
}

}  // namespace
}  // namespace zinq::runtime
