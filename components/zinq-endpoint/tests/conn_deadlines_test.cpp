// The connections' deadlines behind one timer wait: a deadline later than the one waited for
// sets no new wait, an earlier one does and comes when due, and a wait that comes early finds
// nothing due and waits on for the next deadline.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "../src/conn_deadlines.hpp"
#include "../src/quic_core.hpp"

namespace zinq::endpoint {
namespace {

using detail::ConnDeadlines;
using detail::now_ns;

constexpr std::uint64_t kHour = std::uint64_t{3600} * 1'000'000'000;
constexpr std::uint64_t kMillisecond = 1'000'000;

struct Owner final : detail::Timed {
  Owner(std::vector<int>& log, int name) : log(log), name(name) {}
  void on_deadline() override { log.push_back(name); }
  std::vector<int>& log;
  int name;
};

struct Rig {
  asio::io_context io;
  detail::Strand strand = asio::make_strand(io.get_executor());
  std::shared_ptr<ConnDeadlines> deadlines = std::make_shared<ConnDeadlines>(strand);
  std::vector<int> log;

  std::shared_ptr<Owner> owner(int name) { return std::make_shared<Owner>(log, name); }
  // Runs the strand's work until `done` holds; a wait that never comes fails here.
  template <class Done>
  void run_until(Done done) {
    while (!done()) {
      if (io.run_one_for(std::chrono::seconds(60)) == 0) break;
    }
  }
};

TEST(ConnDeadlines, ALaterDeadlineSetsNoWaitAnEarlierOneDoesAndComesWhenDue) {
  Rig rig;
  const auto a = rig.owner(1);
  const auto b = rig.owner(2);
  const auto c = rig.owner(3);
  asio::post(rig.strand, [&] {
    const std::uint64_t now = now_ns();
    rig.deadlines->set(a, now + kHour);
    EXPECT_EQ(rig.deadlines->waits_set(), 1u);
    // Later than the wait, for another owner and for the same one moved on: no new wait.
    rig.deadlines->set(b, now + 2 * kHour);
    rig.deadlines->set(a, now + 3 * kHour);
    EXPECT_EQ(rig.deadlines->waits_set(), 1u);
    EXPECT_EQ(rig.deadlines->armed_at(), now + kHour);
    // Earlier: the wait moves to it.
    rig.deadlines->set(c, now + kMillisecond);
    EXPECT_EQ(rig.deadlines->waits_set(), 2u);
    EXPECT_EQ(rig.deadlines->armed_at(), now + kMillisecond);
  });
  rig.run_until([&] { return !rig.log.empty(); });
  EXPECT_EQ(rig.log, (std::vector<int>{3}));
  // The next wait is for the earliest deadline left.
  EXPECT_EQ(rig.deadlines->waits_set(), 3u);
  EXPECT_GT(rig.deadlines->armed_at(), now_ns() + kHour);
  rig.deadlines->cancel();
}

TEST(ConnDeadlines, AWaitForADeadlineThatMovedOnOrWentComesEarlyAndWaitsForTheNext) {
  Rig rig;
  const auto a = rig.owner(1);
  const auto b = rig.owner(2);
  const auto c = rig.owner(3);
  asio::post(rig.strand, [&] {
    const std::uint64_t now = now_ns();
    rig.deadlines->set(a, now + kMillisecond);
    rig.deadlines->set(b, now + 2 * kMillisecond);
    rig.deadlines->set(c, now + 3 * kMillisecond);
    rig.deadlines->set(a, now + 4 * kMillisecond);  // moved on
    rig.deadlines->clear(*b);                       // went
    rig.deadlines->set(c, UINT64_MAX);              // none any more
  });
  rig.run_until([&] { return !rig.log.empty(); });
  EXPECT_EQ(rig.log, (std::vector<int>{1}));
}

}  // namespace
}  // namespace zinq::endpoint
