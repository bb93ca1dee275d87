// Notify: wake one waiter (storing one permit when nobody waits) or all current waiters.
//
// notify_one() wakes the longest-waiting coroutine; with no waiter it stores a single permit
// that the next notified() consumes at once (permits do not add up). notify_waiters() wakes
// every coroutine waiting now and stores nothing. A cancelled wait leaves the queue and takes
// no permit with it. Safe to share between threads; copies share one state.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

#include "zinq/runtime/detail/waiter.hpp"

namespace zinq::runtime {

namespace detail {

class NotifyState {
 public:
  void notify_one();
  void notify_waiters();
  void wait(Waiter<bool>* w);
  void cancel_waiter(std::uint64_t id);
  bool has_permit() const;

 private:
  mutable std::mutex mu_;
  bool permit_ = false;    // guarded by mu_
  WaiterList<bool> waiters_;  // guarded by mu_
};

}  // namespace detail

class Notify {
 public:
  Notify() : state_(std::make_shared<detail::NotifyState>()) {}

  void notify_one() const { state_->notify_one(); }
  void notify_waiters() const { state_->notify_waiters(); }

  // Completes on the next notification (or at once when a permit is stored). A wait that
  // is cancelled after notify_one picked it passes the notification on, so it is not lost.
  [[nodiscard]] asio::awaitable<void> notified() const {
    const bool by_one = co_await wait();
    // Read the state in place: co_await on a nested awaitable would throw first and lose
    // the notification.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      if (by_one) state_->notify_one();
      throw std::system_error(asio::error::operation_aborted);
    }
  }

  [[nodiscard]] bool has_permit() const { return state_->has_permit(); }

 private:
  // Completes with true when woken by notify_one or a stored permit.
  asio::awaitable<bool> wait() const {
    auto state = state_;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, bool)>(
        [state](auto handler) { state->wait(detail::make_waiter<bool>(std::move(handler), state)); },
        asio::use_awaitable);
  }

  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace zinq::runtime
