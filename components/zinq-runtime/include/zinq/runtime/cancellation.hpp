// Cancellation token: copies share one state. cancel() is idempotent and wakes every
// coroutine awaiting cancelled(); child tokens are cancelled with their parent (not the other
// way round). Long loops poll is_cancelled(), which is one atomic load. Safe from any thread.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "zinq/runtime/detail/waiter.hpp"

namespace zinq::runtime {

namespace detail {

class TokenState {
 public:
  void cancel();
  [[nodiscard]] bool is_cancelled() const noexcept {
    return cancelled_.load(std::memory_order_acquire);
  }
  void wait(Waiter<>* w);
  void cancel_waiter(std::uint64_t id);
  // Registers `child` to be cancelled with this token (at once when already cancelled).
  void adopt(const std::shared_ptr<TokenState>& child);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  WaiterList<> waiters_;                          // guarded by mu_
  std::vector<std::weak_ptr<TokenState>> children_;  // guarded by mu_
};

}  // namespace detail

class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

  void cancel() const { state_->cancel(); }
  [[nodiscard]] bool is_cancelled() const noexcept { return state_->is_cancelled(); }

  // Completes once the token is cancelled (at once if it already is).
  [[nodiscard]] asio::awaitable<void> cancelled() const {
    auto state = state_;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [state](auto handler) { state->wait(detail::make_waiter<>(std::move(handler), state)); },
        asio::use_awaitable);
  }

  // A new token cancelled when this one is; cancelling it leaves this one alone.
  [[nodiscard]] CancellationToken child_token() const {
    CancellationToken child;
    state_->adopt(child.state_);
    return child;
  }

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace zinq::runtime
