#include <zinq/core/behind_job.hpp>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zinq::core {
namespace detail {

// Shared by the handle and the thread, so that neither outlives what it signals through.
struct BehindState {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::exception_ptr error;
};

namespace {

// Runs the task and lets its captures go, on this thread, before anyone learns it ended: a
// thread of its own would have had them go before it could be joined.
std::exception_ptr run_task(std::unique_ptr<BehindTask>& task) {
  std::exception_ptr error;
  try {
    task->run();
  } catch (...) {
    error = std::current_exception();
  }
  task.reset();
  return error;
}

void finish(BehindState& state, std::exception_ptr error) {
  std::lock_guard lock(state.mutex);
  state.error = std::move(error);
  state.done = true;
  state.ended.notify_all();
}

// The kept threads. Never destroyed, like the run_parts pool: a thread idle at exit waits on
// memory that outlives it, and nothing at exit waits for one.
class KeptThreads {
 public:
  static KeptThreads& instance() {
    static KeptThreads* const threads = new KeptThreads;
    return *threads;
  }

  void start(std::shared_ptr<BehindState> state, std::unique_ptr<BehindTask> task) {
    {
      std::unique_lock lock(mutex_);
      if (!idle_.empty()) {
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->state = std::move(state);
        worker->task = std::move(task);
        worker->wake.notify_one();
        return;
      }
    }
    auto worker = std::make_unique<Worker>();
    worker->state = state;
    worker->task = std::move(task);
    try {
      std::thread([this, worker = worker.get()] { serve(worker); }).detach();
      worker.release();  // the thread owns it now
    } catch (const std::system_error&) {
      finish(*state, run_task(worker->task));
    }
  }

 private:
  // Idle threads beyond these end: a burst of jobs leaves no crowd behind.
  static constexpr std::size_t kKeptIdle = 32;

  struct Worker {
    std::condition_variable wake;
    // Guarded by the mutex while the worker is idle; its own while it runs.
    std::shared_ptr<BehindState> state;
    std::unique_ptr<BehindTask> task;
  };

  KeptThreads() = default;

  void serve(Worker* worker) {
    for (;;) {
      std::exception_ptr error = run_task(worker->task);
      const std::shared_ptr<BehindState> finished = std::move(worker->state);
      // Idle before the job is seen to end: a caller that waits for one job and starts the
      // next at once then finds this thread instead of starting another.
      bool kept = false;
      {
        std::lock_guard lock(mutex_);
        kept = idle_.size() < kKeptIdle;
        if (kept) idle_.push_back(worker);
      }
      finish(*finished, std::move(error));
      if (!kept) break;
      std::unique_lock lock(mutex_);
      worker->wake.wait(lock, [worker] { return worker->task != nullptr; });
    }
    delete worker;
  }

  std::mutex mutex_;
  std::vector<Worker*> idle_;
};

}  // namespace

void start_behind(std::shared_ptr<BehindState> state, std::unique_ptr<BehindTask> task) {
  KeptThreads::instance().start(std::move(state), std::move(task));
}

}  // namespace detail

BehindJob::~BehindJob() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [this] { return state_->done; });
}

void BehindJob::start_task(std::unique_ptr<detail::BehindTask> task) {
  state_ = std::make_shared<detail::BehindState>();
  detail::start_behind(state_, std::move(task));
}

void BehindJob::wait() {
  if (!state_) return;
  std::exception_ptr error;
  {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [this] { return state_->done; });
    error = std::move(state_->error);
  }
  state_.reset();
  if (error) std::rethrow_exception(error);
}

}  // namespace zinq::core
