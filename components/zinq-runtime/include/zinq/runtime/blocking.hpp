// The pool for blocking work (file I/O, fsync, CPU-heavy encoding) and the awaitable that runs
// one job on it.
//
// `co_await spawn_blocking([&] { return read_file(path); })` runs the function on a pool thread
// and resumes the awaiting coroutine on its own executor with the function's value, or with
// "background task failed" when the function threw (the exception's text is the error's
// detail). The awaiting coroutine must keep alive whatever the function refers to; cancelling
// the wait does not stop a job that already started.
//
// BlockingPool is safe to share between threads. default_blocking_pool() lives until the end
// of the process.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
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
}  // namespace detail

template <class F>
using BlockingResult = std::expected<std::invoke_result_t<F&>, RuntimeError>;

// Runs `f` on `pool` and resumes on the awaiting coroutine's executor with its result.
template <class F>
[[nodiscard]] asio::awaitable<BlockingResult<F>> spawn_blocking(BlockingPool& pool, F f) {
  using Result = BlockingResult<F>;
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [&pool](auto handler, F job) {
        auto work = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool.executor(), [handler = std::move(handler), work = std::move(work),
                                     job = std::move(job)]() mutable {
          Result result = [&]() -> Result {
            try {
              if constexpr (std::is_void_v<R>) {
                job();
                return {};
              } else {
                return job();
              }
            } catch (...) {
              return std::unexpected(detail::describe_blocking_failure(std::current_exception()));
            }
          }();
          asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

template <class F>
[[nodiscard]] asio::awaitable<BlockingResult<F>> spawn_blocking(F f) {
  return spawn_blocking(default_blocking_pool(), std::move(f));
}

}  // namespace zinq::runtime
