// One-shot channel: one value, sent once, received once. The usual reply path of an actor.
//
// `auto [tx, rx] = make_oneshot<T>();` The receiver's recv() yields the value, or
// "sender dropped without a value" when the sender went away unsent. send() hands the value
// back when the receiver is already gone. Both ends are move-only; each may live on any thread.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zinq/runtime/detail/waiter.hpp"
#include "zinq/runtime/error.hpp"

namespace zinq::runtime {

namespace detail {

template <class T>
class OneshotState {
 public:
  using Result = std::expected<T, RuntimeError>;

  ~OneshotState() {
    if (waiter_ != nullptr) waiter_->discard();
  }

  // Wake-ups only: the receiver takes the value when it resumes, so a receive that loses a
  // race leaves the value for a later try.

  // Returns the value back when the receiver is gone.
  std::optional<T> send(T&& value) {
    std::unique_lock lock(mu_);
    sender_done_ = true;
    if (receiver_gone_) return std::optional<T>(std::move(value));
    value_.emplace(std::move(value));
    Waiter<>* w = std::exchange(waiter_, nullptr);
    lock.unlock();
    if (w != nullptr) w->complete({});
    return std::nullopt;
  }

  void drop_sender() {
    std::unique_lock lock(mu_);
    if (sender_done_) return;
    sender_done_ = true;
    if (Waiter<>* w = std::exchange(waiter_, nullptr)) {
      lock.unlock();
      w->complete({});
    }
  }

  void drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    value_.reset();
  }

  bool receiver_gone() const {
    std::lock_guard lock(mu_);
    return receiver_gone_;
  }

  // Completes `w` once a value is there or the sender is gone.
  void park(Waiter<>* w) {
    std::unique_lock lock(mu_);
    if (value_ || sender_done_) {
      lock.unlock();
      w->complete({});
      return;
    }
    waiter_ = w;
  }

  // nullopt while the sender is still pending.
  std::optional<Result> try_recv() {
    std::lock_guard lock(mu_);
    if (value_) {
      Result r(std::move(*value_));
      value_.reset();
      return r;
    }
    if (sender_done_) return dropped();
    return std::nullopt;
  }

  void cancel_waiter(std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (waiter_ == nullptr || waiter_->id() != id) return;
    Waiter<>* w = std::exchange(waiter_, nullptr);
    lock.unlock();
    w->complete(asio::error::operation_aborted);
  }

 private:
  static Result dropped() {
    return std::unexpected(RuntimeError(RuntimeError::Kind::OneshotDropped));
  }

  mutable std::mutex mu_;
  std::optional<T> value_;          // guarded by mu_
  Waiter<>* waiter_ = nullptr;      // guarded by mu_
  bool sender_done_ = false;        // guarded by mu_: sent or dropped
  bool receiver_gone_ = false;      // guarded by mu_
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_sender();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() {
    if (state_) state_->drop_sender();
  }

  // Delivers `value`; consumes the sender. Fails with the value itself when the receiver is
  // gone.
  std::expected<void, T> send(T value) && {
    auto state = std::move(state_);
    if (auto back = state->send(std::move(value))) return std::unexpected(std::move(*back));
    return {};
  }

  // True once the receiver was dropped: the work that would answer it may stop.
  [[nodiscard]] bool is_closed() const { return state_->receiver_gone(); }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  using Result = std::expected<T, RuntimeError>;

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_receiver();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() {
    if (state_) state_->drop_receiver();
  }

  // The value, or "sender dropped without a value". A cancelled receive leaves the value
  // for a later try_recv.
  [[nodiscard]] asio::awaitable<Result> recv() {
    for (;;) {
      if (auto r = state_->try_recv()) co_return std::move(*r);
      co_await wait_ready();
      co_await detail::throw_if_cancelled();
    }
  }

  // nullopt while nothing was sent and the sender is alive.
  [[nodiscard]] std::optional<Result> try_recv() { return state_->try_recv(); }

  [[nodiscard]] Result blocking_recv() {
    for (;;) {
      if (auto r = state_->try_recv()) return std::move(*r);
      auto* w = new detail::SyncWaiter<>();
      auto future = w->get_future();
      state_->park(w);
      future.wait();
    }
  }

 private:
  asio::awaitable<void> wait_ready() {
    auto state = state_;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [state](auto handler) { state->park(detail::make_waiter<>(std::move(handler), state)); },
        asio::use_awaitable);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace zinq::runtime
