// The pool for blocking work (file I/O, fsync, CPU-heavy encoding) and the awaitable that runs
// one job on it.
//
// `co_await spawn_blocking([&] { return read_file(path); })` runs the function on a pool thread
// and resumes the awaiting coroutine on its own executor with the function's value, or with
// "background task failed" when the function threw (the exception's text is the error's
// detail). The awaiting coroutine must keep alive whatever the function refers to; cancelling
// the wait does not stop a job that already started.
//
// Lifetime: the awaiting coroutine's execution context waits, when it is destroyed, for the
// jobs that will post back into it; a job not yet started when that happens is skipped. A job
// drops its function (and what it captured) before it posts its result, and the executor work
// it holds travels with the posted completion, so nothing on the pool thread touches the
// context after the result is handed back.
//
// BlockingPool is safe to share between threads. default_blocking_pool() lives until the end
// of the process.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/system_executor.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "zinq/runtime/error.hpp"

namespace zinq::runtime {

class BlockingPool {
 public:
  // `threads` pool threads; 0 picks twice the processor count, at least 8.
  explicit BlockingPool(std::size_t threads = 0);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  [[nodiscard]] asio::thread_pool::executor_type executor() noexcept { return pool_.get_executor(); }
  [[nodiscard]] std::size_t threads() const noexcept { return threads_; }

  // Waits for the queued jobs and stops the threads.
  void join();

 private:
  std::size_t threads_;
  asio::thread_pool pool_;
};

// The process-wide pool that spawn_blocking uses when given none.
[[nodiscard]] BlockingPool& default_blocking_pool();

namespace detail {
RuntimeError describe_blocking_failure(std::exception_ptr error);

// Per execution context: the pool jobs that still have to post their result into it. The
// context's shutdown (run by its destructor, before its scheduler lets go of queued handlers)
// waits for them, so a job never posts into, or releases work on, a context already gone.
class BlockingJobs final : public asio::execution_context::service {
 public:
  using key_type = BlockingJobs;
  static asio::execution_context::id id;

  explicit BlockingJobs(asio::execution_context& owner);

  void begin();
  // True once the context is shutting down: a job not yet started is skipped.
  [[nodiscard]] bool closing();
  // The job posted its completion; after this call the job must not touch the service.
  void end() noexcept;

 private:
  void shutdown() override;

  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t in_flight_ = 0;
  bool closing_ = false;
};
}  // namespace detail

template <class F>
using BlockingResult = std::expected<std::invoke_result_t<F&>, RuntimeError>;

// Runs `f` on `pool` and resumes on the awaiting coroutine's executor with its result.
template <class F>
[[nodiscard]] asio::awaitable<BlockingResult<F>> spawn_blocking(BlockingPool& pool, F f) {
  using Result = BlockingResult<F>;
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [&pool](auto handler, F fn) {
        auto work = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                 asio::execution::outstanding_work.tracked);
        auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
        auto& jobs = asio::use_service<detail::BlockingJobs>(asio::query(work, asio::execution::context));
        jobs.begin();
        asio::post(pool.executor(), [&jobs, target, handler = std::move(handler),
                                     work = std::move(work),
                                     job = std::optional<F>(std::move(fn))]() mutable {
          std::optional<Result> result;
          if (!jobs.closing()) {
            result = [&]() -> Result {
              try {
                if constexpr (std::is_void_v<R>) {
                  (*job)();
                  return {};
                } else {
                  return (*job)();
                }
              } catch (...) {
                return std::unexpected(detail::describe_blocking_failure(std::current_exception()));
              }
            }();
          }
          // What the function captured dies here, while its caller still waits for the result.
          job.reset();
          {
            // The completion carries the handler and the work: it runs on the context or, if
            // the context is shutting down, is destroyed by it while it still exists. Every
            // executor copy (a strand's holds its state) dies with this scope, before end().
            auto to = std::move(target);
            auto completion = [handler = std::move(handler), work = std::move(work),
                               result = std::move(result)]() mutable {
              auto release = std::move(work);
              if (result) std::move(handler)(std::move(*result));
            };
            asio::post(to, std::move(completion));
          }
          jobs.end();
        });
      },
      asio::use_awaitable, std::move(f));
}

template <class F>
[[nodiscard]] asio::awaitable<BlockingResult<F>> spawn_blocking(F f) {
  return spawn_blocking(default_blocking_pool(), std::move(f));
}

}  // namespace zinq::runtime
