#include <zinq/core/behind_job.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zinq::core {
namespace {

TEST(BehindJob, RunsBesideTheCallerAndWaitRethrows) {
  BehindJob job;
  job.wait();  // nothing started: nothing to wait for

  // The job blocks until the caller lets it go: it cannot be running on the caller.
  std::promise<void> go;
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  job.start([&, released = go.get_future().share()] {
    released.wait();
    ran_on = std::this_thread::get_id();
    ran = true;
  });
  EXPECT_FALSE(ran.load());
  go.set_value();
  job.wait();
  EXPECT_TRUE(ran.load());
  EXPECT_NE(ran_on, std::this_thread::get_id());

  job.start([] { throw std::runtime_error("job failed"); });
  EXPECT_THROW(job.wait(), std::runtime_error);
  // The error was handed over once; the handle is free for the next job.
  job.wait();
  job.start([] {});
  EXPECT_NO_THROW(job.wait());
}

TEST(BehindJob, TheEndOfAJobIncludesItsCaptures) {
  // Whoever waits may free what the job's captures refer to: they must be gone by then.
  struct Flag {
    explicit Flag(std::atomic<bool>* g) : gone(g) {}
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;
    ~Flag() { gone->store(true); }
    std::atomic<bool>* gone;
  };
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> gone{false};
    {
      BehindJob job;
      job.start([flag = std::make_shared<Flag>(&gone)] {});
      job.wait();
      EXPECT_TRUE(gone.load()) << "round " << round;
    }
    gone = false;
    {
      BehindJob job;
      job.start([flag = std::make_shared<Flag>(&gone)] {});
    }  // the destructor waits as well
    EXPECT_TRUE(gone.load()) << "round " << round;
  }
}

TEST(BehindJob, JobsInTurnReuseThreadsAndJobsAtOnceEachHaveOne) {
  // One job after another: the threads are kept, so a few serve them all.
  std::set<std::thread::id> threads;
  for (int i = 0; i < 200; ++i) {
    BehindJob job;
    std::thread::id id;
    job.start([&id] { id = std::this_thread::get_id(); });
    job.wait();
    threads.insert(id);
  }
  EXPECT_LE(threads.size(), 4U);

  // Jobs running at once each have a thread: each waits for all the others to have started,
  // which jobs queued behind one another would never see.
  constexpr int kAtOnce = 40;
  std::atomic<int> started{0};
  std::vector<BehindJob> jobs(kAtOnce);
  for (BehindJob& job : jobs) {
    job.start([&started] {
      started.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (started.load() < kAtOnce && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      if (started.load() < kAtOnce) throw std::runtime_error("a job never started");
    });
  }
  for (BehindJob& job : jobs) EXPECT_NO_THROW(job.wait());

  // A job may start jobs of its own and wait for them.
  std::atomic<int> leaves{0};
  BehindJob outer;
  outer.start([&leaves] {
    std::vector<BehindJob> inner(8);
    for (BehindJob& job : inner) job.start([&leaves] { leaves.fetch_add(1); });
    for (BehindJob& job : inner) job.wait();
  });
  outer.wait();
  EXPECT_EQ(leaves.load(), 8);
}

}  // namespace
}  // namespace zinq::core
