// Timers and races: sleeping, periodic ticks, deadlines and "first of two".
//
// All of these run on the awaiting coroutine's executor. In a race the loser is cancelled:
// its pending wait ends with operation_aborted and its coroutine unwinds (the primitives of
// this component withdraw such waits cleanly).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <expected>
#include <type_traits>
#include <variant>

#include "zinq/runtime/error.hpp"

namespace zinq::runtime {

using Clock = std::chrono::steady_clock;

[[nodiscard]] inline asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

[[nodiscard]] inline asio::awaitable<void> sleep_for(Clock::duration d) {
  return sleep_until(Clock::now() + d);
}

// The value of whichever finishes first; the other is cancelled. A void side yields
// std::monostate.
template <class A, class B>
[[nodiscard]] auto first_of(asio::awaitable<A> a, asio::awaitable<B> b) {
  using namespace asio::experimental::awaitable_operators;
  return std::move(a) || std::move(b);
}

// The task's value, or "deadline elapsed" (and the task cancelled) when `d` passes first.
template <class T>
[[nodiscard]] asio::awaitable<std::expected<T, RuntimeError>> timeout(Clock::duration d,
                                                                      asio::awaitable<T> task) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (std::move(task) || sleep_for(d));
  if (winner.index() == 1) co_return std::unexpected(RuntimeError(RuntimeError::Kind::Timeout));
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, RuntimeError>();
  } else {
    co_return std::move(std::get<0>(winner));
  }
}

// Periodic ticks: the first tick() completes at once, then one per period measured from the
// start. Ticks missed while the owner was busy are skipped, not delivered in a burst. One
// owner; not for concurrent use.
class Interval {
 public:
  explicit Interval(Clock::duration period) : period_(period), next_(Clock::now()) {}

  [[nodiscard]] asio::awaitable<void> tick() {
    auto now = Clock::now();
    if (next_ > now) co_await sleep_until(next_);
    now = Clock::now();
    next_ += period_;
    if (next_ <= now) {
      auto behind = (now - next_) / period_ + 1;
      next_ += behind * period_;
    }
  }

  [[nodiscard]] Clock::duration period() const noexcept { return period_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace zinq::runtime
