// Spawned tasks and their join handles.
//
// `spawn(ex, coro())` starts a coroutine as an independent task on its own strand of `ex`, with
// its own TaskContext (a copy of the spawner's), and returns a JoinHandle. Awaiting
// `handle.join()` yields the task's value, or a RuntimeError: "task failed: <what>" when the
// coroutine ended with an exception, "task cancelled" when it was aborted. Dropping a handle
// detaches the task; it runs on. `abort()` asks the task to stop at its next suspension point.
//
// A JoinHandle is a move-only value owned by one caller; `abort` and `is_finished` may be
// called from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <system_error>
#include <utility>

#include "zinq/runtime/context_executor.hpp"
#include "zinq/runtime/detail/waiter.hpp"
#include "zinq/runtime/error.hpp"
#include "zinq/runtime/task_context.hpp"

namespace zinq::runtime {

// The executor every spawned task runs on: a strand of the spawner's executor carrying the
// task's context.
using TaskExecutor = ContextExecutor<asio::strand<asio::any_io_executor>>;

namespace detail {

// Turns whatever escaped a task into the error its joiner sees.
RuntimeError describe_task_failure(std::exception_ptr error, bool aborted);

template <class T>
class JoinState : public std::enable_shared_from_this<JoinState<T>> {
 public:
  using Result = std::expected<T, RuntimeError>;

  explicit JoinState(TaskExecutor ex) : executor_(std::move(ex)) {}

  const TaskExecutor& executor() const noexcept { return executor_; }
  asio::cancellation_slot slot() noexcept { return signal_.slot(); }

  void finish(Result result) {
    std::unique_lock lock(mu_);
    if (finished_) return;
    finished_ = true;
    result_.emplace(std::move(result));
    Waiter<>* joiner = joiners_.pop_front();
    lock.unlock();
    if (joiner != nullptr) joiner->complete({});
  }

  // The result once the task ended (at most once), else nullopt.
  std::optional<Result> take_result() {
    std::lock_guard lock(mu_);
    if (!finished_) return std::nullopt;
    if (!result_) {
      return Result(std::unexpected(RuntimeError(RuntimeError::Kind::TaskFailed,
                                                 "join handle awaited twice")));
    }
    std::optional<Result> r = std::move(result_);
    result_.reset();
    return r;
  }

  bool is_finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

  bool aborted() const {
    std::lock_guard lock(mu_);
    return aborted_;
  }

  void abort() {
    {
      std::lock_guard lock(mu_);
      if (finished_ || aborted_) return;
      aborted_ = true;
    }
    // The signal belongs to the task's strand; emit it there.
    asio::post(executor_, [self = this->shared_from_this()] {
      self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  // Completes `w` once the task has finished.
  void park(Waiter<>* w) {
    std::unique_lock lock(mu_);
    if (!finished_) {
      joiners_.push_back(w);
      return;
    }
    lock.unlock();
    w->complete({});
  }

  void cancel_waiter(std::uint64_t id) {
    std::unique_lock lock(mu_);
    auto* w = joiners_.take(id);
    if (w == nullptr) return;
    lock.unlock();
    w->complete(asio::error::operation_aborted);
  }

 private:
  TaskExecutor executor_;
  asio::cancellation_signal signal_;  // used only on the task's strand
  mutable std::mutex mu_;
  bool finished_ = false;             // guarded by mu_
  bool aborted_ = false;              // guarded by mu_
  std::optional<Result> result_;      // guarded by mu_
  WaiterList<> joiners_;              // guarded by mu_
};

// Finishes the task's state as cancelled if its coroutine frame is destroyed before it ran
// to the end (its executor shut down), so a joiner never waits forever.
template <class T>
struct FinishGuard {
  std::shared_ptr<JoinState<T>> state;
  ~FinishGuard() {
    state->finish(std::unexpected(RuntimeError(RuntimeError::Kind::TaskCancelled)));
  }
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<JoinState<T>> state, asio::awaitable<T> task) {
  FinishGuard<T> guard{state};
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->finish({});
    } else {
      state->finish(co_await std::move(task));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) state->finish(std::unexpected(describe_task_failure(failure, state->aborted())));
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  using Result = std::expected<T, RuntimeError>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() = default;  // detaches

  [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }

  // Waits for the task and yields its value or failure; the handle is then empty. Runs on
  // the awaiting coroutine's executor. A cancelled join leaves the task running and the
  // handle usable.
  [[nodiscard]] asio::awaitable<Result> join() {
    for (;;) {
      if (auto r = state_->take_result()) {
        state_.reset();
        co_return std::move(*r);
      }
      co_await wait_finished();
      co_await detail::throw_if_cancelled();
    }
  }

  // Blocks the calling thread until the task ends. Never call it from a thread that the
  // task's executor needs in order to make progress.
  [[nodiscard]] Result blocking_join() {
    for (;;) {
      if (auto r = state_->take_result()) {
        state_.reset();
        return std::move(*r);
      }
      auto* w = new detail::SyncWaiter<>();
      auto future = w->get_future();
      state_->park(w);
      future.wait();
    }
  }

  // Asks the task to stop: its current and next waits end with operation_aborted, and its
  // joiner sees "task cancelled". Does nothing once the task finished.
  void abort() {
    if (state_) state_->abort();
  }

  [[nodiscard]] bool is_finished() const { return state_ && state_->is_finished(); }

  // Lets the task run on without anyone waiting for it.
  void detach() noexcept { state_.reset(); }

 private:
  asio::awaitable<void> wait_finished() {
    auto state = state_;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [state](auto handler) { state->park(detail::make_waiter<>(std::move(handler), state)); },
        asio::use_awaitable);
  }

  std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts `task` on a new strand of `ex`. The task's context starts as a copy of the calling
// thread's current context (its span and task id), so spans follow the work.
template <class T>
[[nodiscard]] JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  auto ctx = std::make_shared<TaskContext>(current_context());
  TaskExecutor task_ex(asio::make_strand(ex), std::move(ctx));
  auto state = std::make_shared<detail::JoinState<T>>(task_ex);
  asio::co_spawn(task_ex, detail::run_task<T>(state, std::move(task)),
                 asio::bind_cancellation_slot(state->slot(), asio::detached));
  return JoinHandle<T>(std::move(state));
}

// Starts a task nobody joins. A failure is lost, so long-lived tasks should catch and log
// their own errors.
template <class T>
void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  spawn(ex, std::move(task)).detach();
}

}  // namespace zinq::runtime
