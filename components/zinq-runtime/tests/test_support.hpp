// Helpers for driving coroutines in tests: run one coroutine to its end on a fresh
// single-threaded runtime, and sleep inside a coroutine.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include "zinq/runtime/runtime.hpp"

// Coroutine lambdas in these tests take what they use as parameters named like the caller's
// locals (their closure is gone before they run), which is shadowing on purpose.
#pragma GCC diagnostic ignored "-Wshadow=local"
#pragma GCC diagnostic ignored "-Wshadow=compatible-local"

// ASSERT_* cannot leave a coroutine; these end it with co_return instead.
#define CO_ASSERT_TRUE(cond)                  \
  if (!(cond)) {                              \
    ADD_FAILURE() << "expected true: " #cond; \
    co_return;                                \
  }
#define CO_ASSERT_FALSE(cond)                  \
  if (cond) {                                  \
    ADD_FAILURE() << "expected false: " #cond; \
    co_return;                                 \
  }

namespace zinq::runtime::testing {

template <class T>
T run(asio::awaitable<T> task) {
  auto rt = Runtime::current_thread();
  auto result = rt->block_on(std::move(task));
  if (!result) throw std::runtime_error(result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace zinq::runtime::testing
