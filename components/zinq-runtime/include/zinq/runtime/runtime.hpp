// The executor that runs the system's coroutines: one asio::io_context run by a thread per
// core (the multi-threaded flavour), or by the calling thread inside `block_on` (the
// single-threaded flavour, for short command-line programs and tests).
//
// A Runtime owns its threads; destroying it stops the loop and joins them, abandoning any task
// still suspended. `executor()` may be used from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "zinq/runtime/error.hpp"
#include "zinq/runtime/spawn.hpp"

namespace zinq::runtime {

class Runtime {
 public:
  enum class Flavour { MultiThread, CurrentThread };

  // Multi-threaded: `worker_threads` threads (0 = one per processor) run the loop from now
  // until shutdown.
  explicit Runtime(std::size_t worker_threads = 0);
  // Single-threaded: no threads of its own; the loop runs inside block_on.
  [[nodiscard]] static std::unique_ptr<Runtime> current_thread();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor executor() noexcept { return ctx_.get_executor(); }
  [[nodiscard]] asio::io_context& context() noexcept { return ctx_; }
  [[nodiscard]] Flavour flavour() const noexcept { return flavour_; }
  [[nodiscard]] std::size_t worker_threads() const noexcept { return threads_.size(); }

  // Runs `task` as a spawned task and blocks the calling thread until it ends. Must not be
  // called from one of this runtime's own threads.
  template <class T>
  [[nodiscard]] std::expected<T, RuntimeError> block_on(asio::awaitable<T> task) {
    JoinHandle<T> handle = spawn(executor(), std::move(task));
    if (flavour_ == Flavour::MultiThread) return handle.blocking_join();
    run_until([&handle] { return handle.is_finished(); });
    return handle.blocking_join();
  }

  // Stops the loop and joins the worker threads. Idempotent.
  void shutdown();

 private:
  struct CurrentThreadTag {};
  explicit Runtime(CurrentThreadTag);
  template <class Done>
  void run_until(Done done) {
    ctx_.restart();
    while (!done()) {
      if (ctx_.run_one() == 0) break;
    }
  }

  Flavour flavour_;
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace zinq::runtime
