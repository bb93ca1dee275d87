// Bounded stress runs on a multi-threaded runtime, meant to be run under ThreadSanitizer
// (make check-tsan): they look for lost wake-ups, double grants and deadlocks on close and
// cancel. Each finishes in well under a second; a lost wake-up shows as a hang, which the
// test runner's timeout reports.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <vector>

#include "test_support.hpp"
#include "zinq/runtime/channel.hpp"
#include "zinq/runtime/mutex.hpp"
#include "zinq/runtime/notify.hpp"
#include "zinq/runtime/rwlock.hpp"
#include "zinq/runtime/semaphore.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/runtime/time.hpp"

namespace zinq::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr int kTasks = 8;
constexpr int kRounds = 300;

// Spawns all the tasks before joining the first, so that they contend with each other. The joins
// block the calling thread, and once this returns the tasks have ended, so callers may read plain
// shared variables without a lock.
template <class Make>
void run_all(Runtime& rt, Make make) {
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(spawn(rt.executor(), make(i)));
  for (auto& t : tasks) {
    auto r = t.blocking_join();
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  }
}

TEST(Stress, ChannelManyProducersWithCancelledSendsAndClose) {
  Runtime rt(4);
  auto [tx, rx] = make_channel<int>(4);
  std::atomic<long> sent_sum{0};
  auto consumer = spawn(rt.executor(), [](Receiver<int> rx) -> asio::awaitable<long> {
    long sum = 0;
    int seen = 0;
    while (auto v = co_await rx.recv()) {
      sum += *v;
      // Plain sends alone offer 8 x 257 = 2056 values, so the count does reach 8 x 300 / 2 = 1200.
      // Values accepted before the close still come out of recv and must enter the sum.
      if (++seen == kTasks * kRounds / 2) rx.close();  // close midway; drain the rest
    }
    co_return sum;
  }(std::move(rx)));
  run_all(rt, [&, tx = tx](int id) -> asio::awaitable<void> {
    return [](Sender<int> tx, std::atomic<long>& sum, int id) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        int v = id * kRounds + i;
        if (i % 7 == 0) {
          // A send racing a timer: either delivered or withdrawn, never both.
          auto r = co_await (tx.send(v) || sleep_for(std::chrono::microseconds(50)));
          // Index 0 says the send beat the timer, and the inner result says the channel took the
          // value rather than being closed. Counting on the index alone would add values the
          // consumer never gets.
          if (r.index() == 0 && std::get<0>(r)) sum += v;
          continue;
        }
        if (!co_await tx.send(v)) co_return;  // closed
        sum += v;
      }
    }(tx, sent_sum, id);
  });
  { auto drop = std::move(tx); }
  auto received = consumer.blocking_join();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, sent_sum.load());  // nothing lost, nothing counted twice
}

TEST(Stress, MutexExclusionWithWithdrawnWaiters) {
  Runtime rt(4);
  AsyncMutex m;
  int inside = 0;  // touched only under the lock: TSan flags any overlap
  long total = 0;
  run_all(rt, [&](int) -> asio::awaitable<void> {
    return [](AsyncMutex& m, int& inside, long& total) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        if (i % 5 == 0) {
          // When the lock wins, r owns the guard until the end of this iteration, so the increment
          // of the plain total below is still under the lock.
          auto r = co_await (m.lock() || sleep_for(std::chrono::microseconds(20)));
          if (r.index() == 0) ++total;
          continue;
        }
        auto g = co_await m.lock();
        EXPECT_EQ(++inside, 1);
        ++total;
        --inside;
      }
    }(m, inside, total);
  });
  // Succeeds only if no withdrawn waiter was left holding the lock.
  EXPECT_TRUE(m.try_lock());
  // Each task takes the lock without a timer in 240 of its 300 rounds, which gives 8 x 240 = 1920
  // as the floor; raced locks that win add to it.
  EXPECT_GE(total, kTasks * kRounds * 4 / 5);
}

TEST(Stress, RwLockReadersNeverSeeHalfWrites) {
  Runtime rt(4);
  AsyncRwLock lock;
  std::pair<long, long> pair{0, 0};  // writers keep both halves equal
  run_all(rt, [&](int id) -> asio::awaitable<void> {
    return [](AsyncRwLock& lock, std::pair<long, long>& pair, bool writer) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        if (writer) {
          auto g = co_await lock.write();
          ++pair.first;
          // Suspends between the two increments with the write guard held, giving readers a chance
          // to run. One admitted now would see first ahead of second by one.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          ++pair.second;
        } else {
          auto g = co_await lock.read();
          EXPECT_EQ(pair.first, pair.second);
        }
      }
    }(lock, pair, id % 4 == 0);
  });
  // Ids 0 and 4 are the writers among the 8 tasks, so 2 x 300 = 600 increments; changing kTasks
  // changes this factor.
  EXPECT_EQ(pair.first, 2 * kRounds);
  EXPECT_TRUE(lock.try_write());
}

TEST(Stress, SemaphoreNeverOvercommitsAndCloseWakesAll) {
  Runtime rt(4);
  Semaphore sem(3);
  std::atomic<int> held{0};
  std::atomic<int> closed_seen{0};
  run_all(rt, [&](int id) -> asio::awaitable<void> {
    return [](Semaphore& sem, std::atomic<int>& held, std::atomic<int>& closed_seen,
              int id) -> asio::awaitable<void> {
      // The loop has no bound of its own: tasks leave when acquire fails, which happens once task
      // 0 closes the semaphore at its round 300.
      for (int i = 0;; ++i) {
        if (id == 0 && i == kRounds) sem.close();
        auto p = co_await sem.acquire(1 + (i % 2));
        if (!p) {
          ++closed_seen;
          co_return;
        }
        // The atomic addition returns the new sum, so the check sees this task's own update and
        // not a later value.
        int now = held += static_cast<int>(p->count());
        EXPECT_LE(now, 3);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // Must come before p is destroyed at the end of the iteration. If the permits went back
        // first, another task could add its share and push held above 3 without any overcommit.
        held -= static_cast<int>(p->count());
      }
    }(sem, held, closed_seen, id);
  });
  EXPECT_EQ(closed_seen.load(), kTasks);  // every task saw the close; nobody hung
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST(Stress, NotifyPingPongLosesNoWakeUp) {
  Runtime rt(4);
  Notify ping;
  Notify pong;
  // Both tasks get their own copies of ping and pong, so the exchange works only because copies
  // share state.
  auto a = spawn(rt.executor(), [](Notify ping, Notify pong) -> asio::awaitable<int> {
    int n = 0;
    for (int i = 0; i < kRounds * 4; ++i) {
      // This may run before the other task waits on ping. The notification has to be kept until
      // then, or both tasks would wait forever.
      ping.notify_one();
      co_await pong.notified();
      ++n;
    }
    co_return n;
  }(ping, pong));
  auto b = spawn(rt.executor(), [](Notify ping, Notify pong) -> asio::awaitable<int> {
    int n = 0;
    for (int i = 0; i < kRounds * 4; ++i) {
      co_await ping.notified();
      pong.notify_one();
      ++n;
    }
    co_return n;
  }(ping, pong));
  EXPECT_EQ(a.blocking_join(), kRounds * 4);
  EXPECT_EQ(b.blocking_join(), kRounds * 4);
}

}  // namespace
}  // namespace zinq::runtime
