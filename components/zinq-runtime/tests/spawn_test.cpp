#include "zinq/runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"
#include "zinq/runtime/blocking.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/task_context.hpp"

namespace zinq::runtime {
namespace {

using testing::pause;
using testing::run;
using namespace std::chrono_literals;

asio::awaitable<int> answer() {
  co_await pause(1ms);
  co_return 42;
}

asio::awaitable<int> boom() {
  co_await pause(1ms);
  throw std::out_of_range("index 7");
}

asio::awaitable<void> forever() {
  for (;;) co_await pause(1h);
}

TEST(Spawn, JoinYieldsValueFailureOrCancellation) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ok = co_await spawn(ex, answer()).join();
    EXPECT_EQ(ok, 42);

    auto failed = co_await spawn(ex, boom()).join();
    CO_ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "task failed: index 7");

    auto handle = spawn(ex, forever());
    co_await pause(2ms);
    handle.abort();
    auto cancelled = co_await handle.join();
    CO_ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), RuntimeError::Kind::TaskCancelled);
    EXPECT_EQ(cancelled.error().to_string(), "task cancelled");
  }());
}

TEST(Spawn, DetachedTaskRunsOn) {
  std::atomic<bool> ran{false};
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      // Coroutine lambdas take what they use as parameters: the closure dies first.
      auto handle = spawn(ex, [](std::atomic<bool>& ran) -> asio::awaitable<void> {
        co_await pause(2ms);
        ran = true;
      }(ran));
    }  // dropped: detached
    co_await pause(20ms);
  }());
  EXPECT_TRUE(ran);
}

TEST(Spawn, BlockOnMultiThreadedAndContextFollowsTask) {
  Runtime rt(4);
  auto result = rt.block_on([]() -> asio::awaitable<std::string> {
    TaskIdScope scope("urn:zinq:task:00000000000000aa");
    // Hop threads a few times; the task id must follow the task, not the thread.
    for (int i = 0; i < 20; ++i) {
      co_await pause(1ms);
      if (current_task_id() != "urn:zinq:task:00000000000000aa") co_return "lost";
    }
    auto child = co_await spawn(co_await asio::this_coro::executor,
                                []() -> asio::awaitable<std::string> {
                                  co_await pause(1ms);
                                  co_return current_task_id();
                                }())
                     .join();
    co_return child.value_or("child failed");
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "urn:zinq:task:00000000000000aa");
  EXPECT_EQ(current_task_id(), "");  // never leaked into the calling thread
}

TEST(SpawnBlocking, ReturnsValueOrBackgroundFailure) {
  run([]() -> asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    auto v = co_await spawn_blocking([&] {
      EXPECT_NE(std::this_thread::get_id(), caller);
      return std::string("done");
    });
    EXPECT_EQ(v, "done");
    EXPECT_EQ(std::this_thread::get_id(), caller);  // resumed on the caller's executor

    auto failed = co_await spawn_blocking([]() -> int { throw std::runtime_error("disk full"); });
    CO_ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "background task failed");
    EXPECT_EQ(failed.error().detail(), "disk full");

    BlockingPool own(2);
    auto unit = co_await spawn_blocking(own, [] {});
    EXPECT_TRUE(unit);
  }());
}

}  // namespace
}  // namespace zinq::runtime
