#include "zinq/runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

// A runtime destroyed the moment block_on returns: the pool job must not release executor
// work or drop its captured state after the result was handed back (AddressSanitizer sees
// the freed context otherwise).
TEST(SpawnBlocking, RuntimeDestroyedRightAfterBlockOn) {
  for (int i = 0; i < 200; ++i) {
    auto owned = std::make_shared<int>(i);
    {
      std::unique_ptr<Runtime> rt = (i % 2 == 0) ? Runtime::current_thread()
                                                 : std::make_unique<Runtime>(2);
      auto r = rt->block_on([](std::shared_ptr<int> owned) -> asio::awaitable<int> {
        auto job = [owned] { return *owned + 1; };
        auto v = co_await spawn_blocking(std::move(job));
        co_return v.value_or(-1);
      }(owned));
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, i + 1);
    }
    // The job's copy of the pointer died before the result reached the caller.
    EXPECT_EQ(owned.use_count(), 1);
  }
}

// A runtime destroyed while a task waits on a running job: destruction waits for the job, and
// the abandoned task is torn down with the context rather than resumed into freed memory.
TEST(SpawnBlocking, RuntimeDestroyedWhileJobRuns) {
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    {
      auto rt = std::make_unique<Runtime>(2);
      auto handle = spawn(rt->executor(), [](std::atomic<bool>& started,
                                             std::atomic<bool>& finished) -> asio::awaitable<void> {
        auto job = [&] {
          started = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          finished = true;
        };
        co_await spawn_blocking(std::move(job));
      }(started, finished));
      while (!started) std::this_thread::yield();
    }
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace zinq::runtime
