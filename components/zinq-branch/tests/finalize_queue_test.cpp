// The finalize queue: hand-over of a target's slot, ageing priorities on a fake clock,
// back-pressure, the wait limit, withdrawal of abandoned waiters, and mutual exclusion under
// many threads.

#include <zinq/branch/finalize_queue.hpp>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <random>

#include <zinq/core/error/network_error.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>

namespace zinq::branch {
namespace {

using std::chrono::milliseconds;
using Acquired = std::expected<FinalizeSlot, core::SystemError>;

// A monotonic clock that moves only when told to.
class FakeClock {
 public:
  MonotonicNow now() const {
    return [ms = ms_] { return runtime::Clock::time_point(milliseconds(ms->load())); };
  }
  void advance_to(std::int64_t ms) { ms_->store(ms); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ms_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// One acquire running on the test's io_context; `result` is set when it completes.
struct Acquirer {
  std::shared_ptr<std::optional<Acquired>> result = std::make_shared<std::optional<Acquired>>();
  runtime::JoinHandle<void> task;

  [[nodiscard]] bool has_slot() const { return result->has_value() && result->value().has_value(); }
  [[nodiscard]] bool done() const { return result->has_value(); }
  void release() { result->reset(); }
};

// Runs whatever is ready, without waiting for timers.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

Acquirer start(asio::io_context& io, FinalizeQueue& queue, std::string target,
               std::uint64_t priority) {
  Acquirer a;
  a.task = runtime::spawn(io.get_executor(),
                          [](FinalizeQueue& q, std::string t, std::uint64_t p,
                             std::shared_ptr<std::optional<Acquired>> out) -> asio::awaitable<void> {
                            out->emplace(co_await q.acquire(std::move(t), p));
                          }(queue, std::move(target), priority, a.result));
  settle(io);
  return a;
}

TEST(FinalizeQueue, IdleTargetAtOnceSecondWaitsForTheFirst) {
  asio::io_context io;
  FinalizeQueue queue(4096, 100, std::chrono::seconds(300));
  Acquirer first = start(io, queue, "main", 0);
  ASSERT_TRUE(first.has_slot());
  EXPECT_EQ(first.result->value()->target(), "main");
  Acquirer second = start(io, queue, "main", 0);
  EXPECT_FALSE(second.done());
  EXPECT_EQ(queue.waiter_count("main"), 1U);

  // Another target, and another workspace's queue, never wait for "main".
  Acquirer other = start(io, queue, "dev", 0);
  EXPECT_TRUE(other.has_slot());
  FinalizeQueue elsewhere(4096, 100, std::chrono::seconds(300));
  EXPECT_TRUE(start(io, elsewhere, "main", 0).has_slot());

  first.release();
  settle(io);
  EXPECT_TRUE(second.has_slot());
  EXPECT_EQ(queue.waiter_count("main"), 0U);
  second.release();
  EXPECT_FALSE(queue.has_entry("main")) << "an idle target leaves no entry";
}

TEST(FinalizeQueue, AgeingExampleOnAFakeClock) {
  struct Case {
    std::int64_t release_at;
    std::uint64_t b_priority;
    char winner;
  };
  // A: priority 5 admitted at 0 ms; B admitted at 150 ms.
  const Case cases[] = {{300, 3, 'A'}, {200, 3, 'A'}, {300, 1, 'B'}, {200, 1, 'B'},
                        {250, 2, 'B'}, {1000, 3, 'A'}};
  for (const Case& c : cases) {
    asio::io_context io;
    FakeClock clock;
    FinalizeQueue queue(4096, 100, std::chrono::seconds(300), clock.now());
    Acquirer holder = start(io, queue, "main", 0);
    ASSERT_TRUE(holder.has_slot());
    Acquirer a = start(io, queue, "main", 5);
    clock.advance_to(150);
    Acquirer b = start(io, queue, "main", c.b_priority);
    clock.advance_to(c.release_at);
    holder.release();
    settle(io);
    const char winner = a.has_slot() ? 'A' : b.has_slot() ? 'B' : '?';
    EXPECT_EQ(winner, c.winner) << "release at " << c.release_at << ", B priority " << c.b_priority;
    EXPECT_FALSE(a.has_slot() && b.has_slot());
    EXPECT_EQ(queue.waiter_count("main"), 1U);
  }
}

TEST(FinalizeQueue, ChoiceOfTheNextHolder) {
  using detail::WaiterRank;
  const auto t0 = runtime::Clock::time_point(milliseconds(1000));
  const auto at = [&](std::int64_t ms) { return t0 + milliseconds(ms); };
  // Effective priorities never go below 0; ties go to the smaller sequence.
  const std::vector<WaiterRank> floored = {{2, 7, at(0)}, {0, 3, at(500)}, {1, 5, at(400)}};
  EXPECT_EQ(detail::effective_priority(floored[0], at(600), 100), 0U);
  EXPECT_EQ(detail::best_waiter(floored, at(600), 100), 1U);
  // No ageing: strictly priority, then sequence.
  const std::vector<WaiterRank> strict = {{3, 0, at(0)}, {2, 2, at(900)}, {2, 1, at(950)}};
  EXPECT_EQ(detail::best_waiter(strict, at(100'000), 0), 2U);
  // Whole steps only: 199 ms is one step, a clock read before admission counts as zero.
  EXPECT_EQ(detail::effective_priority({5, 0, at(0)}, at(199), 100), 4U);
  EXPECT_EQ(detail::effective_priority({5, 0, at(10)}, at(0), 100), 5U);
}

TEST(FinalizeQueue, FullTargetRefusesAtOnce) {
  asio::io_context io;
  FinalizeQueue queue(4096, 100, std::chrono::seconds(300));
  Acquirer holder = start(io, queue, "main", 0);
  std::vector<Acquirer> waiters;
  for (int i = 0; i < 4095; ++i) waiters.push_back(start(io, queue, "main", 1));
  Acquirer last = start(io, queue, "main", 1);
  EXPECT_FALSE(last.done()) << "the 4096th waiter is admitted";
  ASSERT_EQ(queue.waiter_count("main"), 4096U);

  Acquirer refused = start(io, queue, "main", 1);
  ASSERT_TRUE(refused.done());
  ASSERT_FALSE(refused.result->value());
  const core::SystemError& error = refused.result->value().error();
  EXPECT_EQ(error.category(), core::ErrorCategory::Network);
  EXPECT_EQ(error.to_string(),
            "finalize queue backpressure: queue has 4096/4096 waiting entries and is full");
  EXPECT_EQ(queue.waiter_count("main"), 4096U);
}

TEST(FinalizeQueue, WaitLimitFailsWithTheRealDepthAndLeavesNoWaiter) {
  asio::io_context io;
  FinalizeQueue queue(4096, 100, milliseconds(30));
  Acquirer holder = start(io, queue, "main", 0);
  Acquirer patient = start(io, queue, "main", 0);
  io.restart();
  io.run();  // only the wait's timer is left
  ASSERT_TRUE(patient.done());
  ASSERT_FALSE(patient.result->value());
  EXPECT_EQ(patient.result->value().error().to_string(),
            "finalize queue backpressure: queue has 1/4096 waiting entries and is full");
  EXPECT_EQ(queue.waiter_count("main"), 0U);
  EXPECT_TRUE(holder.has_slot());
}

TEST(FinalizeQueue, AnAbandonedWaiterLeavesNoTrace) {
  asio::io_context io;
  FinalizeQueue queue(4096, 100, std::chrono::seconds(300));
  Acquirer holder = start(io, queue, "main", 0);
  Acquirer quitter = start(io, queue, "main", 0);
  Acquirer stayer = start(io, queue, "main", 5);
  ASSERT_EQ(queue.waiter_count("main"), 2U);
  quitter.task.abort();
  settle(io);
  EXPECT_EQ(queue.waiter_count("main"), 1U);
  EXPECT_FALSE(quitter.done());
  holder.release();
  settle(io);
  EXPECT_TRUE(stayer.has_slot());

  // A withdrawal while the slot is free but not yet taken wakes the rest, and one takes it.
  // Sequences so far: quitter 0, stayer 1; a gets 2, b gets 3.
  Acquirer a = start(io, queue, "main", 0);
  Acquirer b = start(io, queue, "main", 1);
  stayer.release();  // wakes a and b; a would be best
  finalize_queue_cancel_wait(queue, "main", 2);
  settle(io);
  EXPECT_TRUE(b.has_slot());
  EXPECT_FALSE(a.done());
  b.release();
  EXPECT_FALSE(queue.has_entry("main"));
  // `a` lost its waiter to the withdrawal and would wait out its limit; end it here.
  a.task.abort();
  settle(io);
}

TEST(FinalizeQueue, SlotOutlivesItsQueue) {
  asio::io_context io;
  auto queue = finalize_queue_new();
  EXPECT_EQ(queue->max_waiters_per_target(), 4096U);
  EXPECT_EQ(queue->aging_step_ms(), 100U);
  EXPECT_EQ(queue->wait_limit(), std::chrono::seconds(300));
  Acquirer held = start(io, *queue, "main", 0);
  ASSERT_TRUE(held.has_slot());
  queue.reset();
  held.release();
}

TEST(FinalizeQueue, OneHolderPerTargetUnderManyThreads) {
  runtime::Runtime rt(4);
  auto queue = finalize_queue_with_limits(4096, 1, std::chrono::seconds(60));
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  std::atomic<int> done{0};
  constexpr int kTasks = 64;
  constexpr int kRounds = 8;
  auto body = [&](int seed) -> asio::awaitable<void> {
    std::mt19937 rng(static_cast<unsigned>(seed));
    for (int i = 0; i < kRounds; ++i) {
      const std::string target = (rng() % 4 == 0) ? "dev" : "main";
      auto slot = co_await queue->acquire(target, rng() % 8);
      if (!slot) throw std::runtime_error(slot.error().to_string());
      if (target == "main" && inside.fetch_add(1) != 0) overlap.fetch_add(1);
      co_await runtime::sleep_for(std::chrono::microseconds(rng() % 200));
      if (target == "main") inside.fetch_sub(1);
    }
    done.fetch_add(1);
  };
  auto all = [&]() -> asio::awaitable<void> {
    std::vector<runtime::JoinHandle<void>> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back(runtime::spawn(rt.executor(), body(i)));
    for (auto& t : tasks) {
      auto r = co_await t.join();
      EXPECT_TRUE(r) << r.error().to_string();
    }
  };
  ASSERT_TRUE(rt.block_on(all()));
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_FALSE(queue->has_entry("main"));
  EXPECT_FALSE(queue->has_entry("dev"));
}

}  // namespace
}  // namespace zinq::branch
