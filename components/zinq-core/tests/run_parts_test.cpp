/*
 * Tests splitting work into numbered parts that run on the calling thread and on pool workers.
 * Atomic counters record how often each index or part ran, and they are read once the call has
 * returned, so the tests also rely on the call waiting for its parts. Further tests cover nesting,
 * several callers at once and exceptions, where a faulty pool could hang or lose work.
 */
#include <zinq/core/run_parts.hpp>

#include <atomic>
#include <cstddef>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zinq::core::run_parts_test {
namespace {

// More parts than the pool has workers on any machine these tests run on.
const std::size_t kManyParts = std::thread::hardware_concurrency() + 5;

struct SplitCase {
  std::size_t n;
  std::size_t parts;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.n << " in " << c.parts; }

class ForEachInPartsTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ForEachInPartsTest, RunsEveryIndexOnce) {
  const SplitCase c = GetParam();
  // The counters start at zero and are atomic, so an index that is wrongly run twice on two
  // threads shows up as 2 instead of a data race.
  std::vector<std::atomic<int>> runs(c.n);
  for_each_in_parts(c.n, c.parts, [&](std::size_t i) { runs[i].fetch_add(1); });
  // No parts is no work at all.
  const int expected = c.parts == 0 ? 0 : 1;
  for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(runs[i].load(), expected) << "index " << i;
}

// The pairs cover zero items, zero parts, fewer items than parts, and even and uneven splits: 1000
// divides evenly by 8 but leaves 6 over for 7 parts and 1 for 9.
INSTANTIATE_TEST_SUITE_P(
    Splits, ForEachInPartsTest,
    ::testing::Values(SplitCase{0, 0}, SplitCase{0, 4}, SplitCase{10, 0}, SplitCase{1, 1},
                    SplitCase{100, 1}, SplitCase{1, 4}, SplitCase{3, 8}, SplitCase{7, 2},
                    SplitCase{1000, 3}, SplitCase{1000, 7}, SplitCase{1000, 8},
                    SplitCase{1000, 9}, SplitCase{kManyParts - 1, kManyParts},
                    SplitCase{10007, kManyParts}, SplitCase{10007, 64}));

TEST(RunPartsTest, RunsEachPartOnceWithPartZeroOnTheCaller) {
  for (const std::size_t parts : {std::size_t{1}, std::size_t{2}, std::size_t{5}, kManyParts}) {
    std::vector<std::atomic<int>> runs(parts);
    std::thread::id part_zero_thread;
    run_parts(parts, [&](std::size_t t) {
      runs[t].fetch_add(1);
      // A plain variable is enough, since only part 0 writes it and the test reads it after
      // run_parts has returned.
      if (t == 0) part_zero_thread = std::this_thread::get_id();
    });
    for (std::size_t t = 0; t < parts; ++t) EXPECT_EQ(runs[t].load(), 1) << parts << " parts";
    EXPECT_EQ(part_zero_thread, std::this_thread::get_id()) << parts << " parts";
  }
}

TEST(RunPartsTest, RunsPartsSideBySide) {
  // hardware_concurrency may also return 0 when the number is unknown, and the test is skipped
  // then too.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread: no workers";
  // Part 0 waits for part 1 to begin, which only a worker can do while part 0 runs.
  std::atomic<bool> part_one_began{false};
  run_parts(2, [&](std::size_t t) {
    if (t == 1) {
      part_one_began = true;
      part_one_began.notify_one();
    } else {
      // Returns at once if part 1 has already set the flag, so either part may start first.
      // Running the parts one after another, beginning with 0, would hang here.
      part_one_began.wait(false);
    }
  });
  EXPECT_TRUE(part_one_began.load());
}

// A part that calls run_parts has to wait for its inner parts. If waiting threads did nothing
// else, all workers could end up waiting for parts that nobody is left to run.
TEST(RunPartsTest, NestedCallsFinish) {
  // Three levels of kManyParts parts each: far more parts waiting at once than workers.
  const std::size_t k = kManyParts;
  std::vector<std::atomic<int>> two_levels(k * k);
  std::vector<std::atomic<int>> three_levels(k * k * k);
  run_parts(k, [&](std::size_t a) {
    run_parts(k, [&](std::size_t b) {
      // a * k + b is different for each pair, so each counter belongs to one inner part; the third
      // level extends it the same way.
      two_levels[a * k + b].fetch_add(1);
      run_parts(k, [&](std::size_t c) { three_levels[(a * k + b) * k + c].fetch_add(1); });
    });
  });
  for (const auto& runs : two_levels) EXPECT_EQ(runs.load(), 1);
  for (const auto& runs : three_levels) EXPECT_EQ(runs.load(), 1);
}

TEST(RunPartsTest, ConcurrentCallersFinish) {
  constexpr std::size_t kCallers = 12;
  constexpr std::size_t kCallsEach = 300;
  std::vector<std::atomic<std::size_t>> sums(kCallers);
  {
    // A jthread joins when it is destroyed, so the closing brace of this block waits for the
    // callers before the sums are read.
    std::vector<std::jthread> callers;
    for (std::size_t caller = 0; caller < kCallers; ++caller) {
      // The caller number is copied because the loop variable changes while the threads run; the
      // rest is captured by reference and outlives them.
      callers.emplace_back([&, caller] {
        for (std::size_t call = 0; call < kCallsEach; ++call) {
          const std::size_t parts = 2 + (caller + call) % 6;
          run_parts(parts, [&](std::size_t t) {
            // Part 1 exists because there are at least 2 parts. On every tenth call it adds 3
            // through a nested call instead of 1.
            if (t == 1 && call % 10 == 0) {
              run_parts(3, [&](std::size_t) { sums[caller].fetch_add(1); });
            } else {
              sums[caller].fetch_add(1);
            }
          });
        }
      });
    }
  }
  for (std::size_t caller = 0; caller < kCallers; ++caller) {
    std::size_t expected = 0;
    for (std::size_t call = 0; call < kCallsEach; ++call) {
      // Mirrors the split above: for caller 0 and call 0 there are 2 parts, part 0 adds 1 and part
      // 1 adds 3, so 2 + 0 + 2 = 4.
      expected += 2 + (caller + call) % 6 + (call % 10 == 0 ? 2 : 0);
    }
    EXPECT_EQ(sums[caller].load(), expected) << "caller " << caller;
  }
}

// The cases throw from part 0 on the caller, from later parts, from the last of many, and from all
// parts at once.
TEST(RunPartsTest, AThrownExceptionReachesTheCallerAfterEveryPartRan) {
  struct ThrowCase {
    std::size_t parts;
    std::set<std::size_t> throwers;
  };
  const std::vector<ThrowCase> cases = {
      {2, {0}}, {2, {1}}, {6, {5}}, {kManyParts, {kManyParts - 1}}, {4, {0, 1, 2, 3}}};
  for (const ThrowCase& c : cases) {
    std::vector<std::atomic<int>> runs(c.parts);
    std::string caught;
    try {
      run_parts(c.parts, [&](std::size_t t) {
        // Counted before the throw, so a throwing part also shows as having run.
        runs[t].fetch_add(1);
        if (c.throwers.contains(t)) throw std::runtime_error(std::to_string(t));
      });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    ASSERT_FALSE(caught.empty()) << c.parts << " parts";
    // When several parts throw, which exception arrives is left open; it only has to come from one
    // of them.
    EXPECT_TRUE(c.throwers.contains(std::stoul(caught))) << "caught part " << caught;
    for (std::size_t t = 0; t < c.parts; ++t) EXPECT_EQ(runs[t].load(), 1) << "part " << t;
  }
  // The pool still serves calls after parts threw on it.
  std::atomic<int> after{0};
  run_parts(kManyParts, [&](std::size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), static_cast<int>(kManyParts));
}

}  // namespace
}  // namespace zinq::core::run_parts_test
