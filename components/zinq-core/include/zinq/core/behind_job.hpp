// A job run on a thread of its own while its caller goes on. A thread whose job has ended
// waits for the next job instead of exiting: a large write starts a hundred or more such jobs,
// and a new thread for each, with a new stack and allocator heap whose pages all fault in
// afresh, cost more than many of the jobs. Every job still has a thread to itself, never
// queued behind another job, so jobs may wait on one another as they could on threads of
// their own.
#pragma once

#include <exception>
#include <memory>
#include <utility>

namespace zinq::core {

namespace detail {

struct BehindTask {
  virtual ~BehindTask() = default;
  virtual void run() = 0;
};

struct BehindState;

// Runs the task on a kept thread, on a new one when none is idle, or on the caller at once
// when no thread can be had. Ends by marking `state` done.
void start_behind(std::shared_ptr<BehindState> state, std::unique_ptr<BehindTask> task);

}  // namespace detail

class BehindJob {
 public:
  BehindJob() = default;
  BehindJob(const BehindJob&) = delete;
  BehindJob& operator=(const BehindJob&) = delete;
  // Waits for the job; what it threw is dropped (call `wait` to have it).
  ~BehindJob();

  // The job before must have been waited for.
  template <class Job>
  void start(Job job) {
    struct Task final : detail::BehindTask {
      explicit Task(Job&& j) : job(std::move(j)) {}
      void run() override { job(); }
      Job job;
    };
    start_task(std::make_unique<Task>(std::move(job)));
  }

  // Waits for the job started last (if any) and rethrows what it threw.
  void wait();

 private:
  void start_task(std::unique_ptr<detail::BehindTask> task);

  std::shared_ptr<detail::BehindState> state_;
};

}  // namespace zinq::core
