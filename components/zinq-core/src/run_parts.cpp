#include <zinq/core/run_parts.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace zinq::core::detail {
namespace {

// One run_parts call. It lives on its caller's stack: a worker reaches it only while it is
// queued or while one of its parts runs on that worker, and the caller returns only after
// both have ended.
struct Batch {
  // Constant after construction.
  void (*call)(void*, std::size_t);
  void* context;
  std::size_t parts;

  // Guarded by the pool's mutex.
  std::size_t next = 1;        // the first part nobody has begun; part 0 is the caller's
  std::size_t on_workers = 0;  // parts begun on workers and not yet ended
  std::exception_ptr error;    // the first exception a part threw
  std::condition_variable workers_done;  // on_workers dropped to zero with no part left

  void record(std::exception_ptr thrown) {
    if (!error) error = std::move(thrown);
  }
};

// The process's worker threads and the batches they take parts from, oldest first. Threads
// start when queued parts outnumber idle workers, up to one fewer than the hardware threads,
// and are never joined: the pool is never destroyed, so a worker idle at exit waits on memory
// that outlives it, and nothing at exit waits for a worker.
class Pool {
 public:
  static Pool& instance() {
    static Pool* const pool = new Pool;
    return *pool;
  }

  void run(Batch& batch) {
    std::size_t to_wake = 0;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(&batch);
      queued_parts_ += batch.parts - 1;
      start_workers();
      to_wake = std::min(idle_, batch.parts - 1);
    }
    for (std::size_t i = 0; i < to_wake; ++i) work_ready_.notify_one();

    run_here(batch, 0);
    // Parts no worker has begun are run here rather than waited for: a caller then waits only
    // on parts already running, which never wait on it, so nested and concurrent calls cannot
    // deadlock, and with no worker at all every part still runs.
    std::unique_lock lock(mutex_);
    while (batch.next < batch.parts) {
      const std::size_t part = claim(batch);
      lock.unlock();
      run_here(batch, part);
      lock.lock();
    }
    batch.workers_done.wait(lock, [&] { return batch.on_workers == 0; });
    if (batch.error) std::rethrow_exception(batch.error);
  }

 private:
  Pool() = default;

  // One fewer than the hardware threads, as the caller runs a part too; one when the count is
  // unknown.
  static std::size_t worker_limit() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware - 1;
  }

  // Starts workers while queued parts outnumber idle ones. A thread that cannot be started
  // (no thread, or no memory for one) leaves its parts to the callers; nothing may escape
  // from here, as the caller's batch is already queued. Needs mutex_.
  void start_workers() noexcept {
    while (idle_ < queued_parts_ && workers_ < max_workers_) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (...) {
        return;
      }
      ++workers_;
      ++idle_;
    }
  }

  // Takes the next part of `batch`, unqueuing it once none is left. Needs mutex_.
  std::size_t claim(Batch& batch) {
    const std::size_t part = batch.next++;
    --queued_parts_;
    if (batch.next == batch.parts) queue_.erase(std::find(queue_.begin(), queue_.end(), &batch));
    return part;
  }

  void run_here(Batch& batch, std::size_t part) {
    try {
      batch.call(batch.context, part);
    } catch (...) {
      std::lock_guard lock(mutex_);
      batch.record(std::current_exception());
    }
  }

  [[noreturn]] void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [&] { return !queue_.empty(); });
      Batch& batch = *queue_.front();
      const std::size_t part = claim(batch);
      ++batch.on_workers;
      --idle_;
      lock.unlock();
      std::exception_ptr thrown;
      try {
        batch.call(batch.context, part);
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      if (thrown) batch.record(std::move(thrown));
      ++idle_;
      // The last touch of the batch: its caller may return as soon as the lock is let go.
      if (--batch.on_workers == 0 && batch.next == batch.parts) batch.workers_done.notify_one();
    }
  }

  // Constant after construction.
  const std::size_t max_workers_ = worker_limit();

  std::mutex mutex_;
  std::condition_variable work_ready_;  // a batch was queued
  // Guarded by mutex_.
  std::deque<Batch*> queue_;        // batches with a part nobody has begun, oldest first
  std::size_t queued_parts_ = 0;    // parts of queued batches nobody has begun
  std::size_t workers_ = 0;         // threads started
  std::size_t idle_ = 0;            // workers waiting for a part, or about to
};

}  // namespace

void run_parts_shared(std::size_t parts, void (*call)(void* context, std::size_t part),
                      void* context) {
  if (parts <= 1) {
    if (parts == 1) call(context, 0);
    return;
  }
  Batch batch{.call = call, .context = context, .parts = parts};
  Pool::instance().run(batch);
}

}  // namespace zinq::core::detail
