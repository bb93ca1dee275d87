/*
 * Exercises the asynchronous mutex, read-write lock and semaphore, and the poisoning mutex. The
 * asynchronous tests spawn tasks that park on something already held, use short pauses to fix the
 * order in which they queue, then release it and check who got in. Races against a timer play the
 * part of callers that give up waiting.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zinq/runtime/mutex.hpp"
#include "zinq/runtime/poison_mutex.hpp"
#include "zinq/runtime/rwlock.hpp"
#include "zinq/runtime/semaphore.hpp"
#include "zinq/runtime/spawn.hpp"

namespace zinq::runtime {
namespace {

using testing::pause;
using testing::run;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Each waiter appends its name once it holds the lock, then holds it briefly.
asio::awaitable<void> take_mutex(AsyncMutex& m, std::string name, std::vector<std::string>& order) {
  // The guard lives in the coroutine frame, so the lock stays held through the pause and is freed
  // when the task ends, which lets the next waiter in.
  auto guard = co_await m.lock();
  order.push_back(name);
  co_await pause(1ms);
}

TEST(AsyncMutex, WaitersEnterInArrivalOrderAndCancelledWaitIsSkipped) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex m;
    std::vector<std::string> order;
    auto held = co_await m.lock();
    std::vector<JoinHandle<void>> tasks;
    for (std::string name : {"a", "b", "c"}) {
      tasks.push_back(spawn(ex, take_mutex(m, name, order)));
      co_await pause(1ms);  // fix the arrival order
    }
    // A waiter that gives up leaves the queue without taking the lock.
    auto lost = co_await (m.lock() || pause(1ms));
    EXPECT_EQ(lost.index(), 1u);
    // The mutex still belongs to `held`; withdrawing a waiter must not release it.
    EXPECT_FALSE(m.try_lock());
    held.unlock();
    for (auto& t : tasks) EXPECT_TRUE(co_await t.join());
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    // Succeeds only if the last release found an empty queue and cleared the flag, so the
    // withdrawn wait is really gone.
    EXPECT_TRUE(m.try_lock());
  }());
}

TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReaders) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncRwLock lock;
    std::vector<std::string> order;
    auto r1 = co_await lock.read();
    auto r2 = lock.try_read();
    EXPECT_TRUE(r2);  // readers share
    auto writer = spawn(ex, [](AsyncRwLock& l, std::vector<std::string>& o) -> asio::awaitable<void> {
      auto g = co_await l.write();
      o.push_back("writer");
    }(lock, order));
    co_await pause(1ms);
    EXPECT_FALSE(lock.try_read());  // a writer waits: new readers queue behind it
    auto reader = spawn(ex, [](AsyncRwLock& l, std::vector<std::string>& o) -> asio::awaitable<void> {
      auto g = co_await l.read();
      o.push_back("reader");
    }(lock, order));
    co_await pause(1ms);
    // Two readers are inside, so this release only lowers the count to 1; the next one reaches 0
    // and admits the writer.
    r1.unlock();
    r2.reset();
    EXPECT_TRUE(co_await writer.join());
    EXPECT_TRUE(co_await reader.join());
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
  }());
}

TEST(AsyncRwLock, WithdrawnWriterLetsQueuedReadersIn) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncRwLock lock;
    auto r1 = co_await lock.read();
    bool reader_in = false;
    auto writer = spawn(ex, [](AsyncRwLock& l) -> asio::awaitable<void> {
      auto w = co_await (l.write() || pause(3ms));  // gives up while r1 is held
      EXPECT_EQ(w.index(), 1u);
    }(lock));
    co_await pause(1ms);
    // r1 stays held until the test ends, so this reader can enter only by sharing with it once the
    // 3 ms timer withdraws the writer.
    auto reader = spawn(ex, [](AsyncRwLock& l, bool& in) -> asio::awaitable<void> {
      auto g = co_await l.read();
      in = true;
    }(lock, reader_in));
    EXPECT_TRUE(co_await writer.join());
    EXPECT_TRUE(co_await reader.join());  // would hang if the withdrawn writer blocked it
    EXPECT_TRUE(reader_in);
  }());
}

TEST(Semaphore, FifoPermitsCloseAndRelease) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore sem(2);
    auto two = co_await sem.acquire(2);
    CO_ASSERT_TRUE(two);
    EXPECT_EQ(sem.available_permits(), 0u);
    auto big = spawn(ex, [](Semaphore& s) -> asio::awaitable<std::size_t> {
      auto p = co_await s.acquire(2);
      co_return p ? p->count() : 0;
    }(sem));
    co_await pause(1ms);
    two->release();
    EXPECT_EQ(co_await big.join(), 2u);
    EXPECT_EQ(sem.available_permits(), 2u);  // the permit went back with the task

    auto held = co_await sem.acquire(2);
    auto waiter = spawn(ex, [](Semaphore& s) -> asio::awaitable<std::string> {
      auto p = co_await s.acquire();
      co_return p ? std::string("granted") : p.error().to_string();
    }(sem));
    co_await pause(1ms);
    sem.close();
    EXPECT_EQ(co_await waiter.join(), "semaphore closed");
    auto after = sem.try_acquire();
    // The outer optional is set because closing is a definite answer, and the inner result holds
    // the error; nullopt would mean too few permits.
    CO_ASSERT_TRUE(after && !*after);
    // The count is already 0 while `held` owns both permits; forget() must not give them back,
    // whereas release() would raise it to 2.
    held->forget();
    EXPECT_EQ(sem.available_permits(), 0u);
  }());
}

TEST(PoisonMutex, FailingHolderPoisonsLaterLocks) {
  PoisonMutex<std::vector<int>> ring("ring buffer");
  ASSERT_TRUE(ring.lock());
  (**ring.lock()).push_back(1);
  try {
    auto guard = ring.lock();
    (*guard)->push_back(2);
    // The exception unwinds through the live guard, and that is what marks the mutex as poisoned.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto again = ring.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "ring buffer lock poisoned");
  ring.clear_poison();
  // Poisoning does not roll data back: the 1 and the failing holder's 2 are both still there.
  EXPECT_EQ((**ring.lock()).size(), 2u);
}

}  // namespace
}  // namespace zinq::runtime
