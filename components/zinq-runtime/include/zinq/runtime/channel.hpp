// Bounded multi-producer, single-consumer channel.
//
// `auto [tx, rx] = make_channel<T>(256);` gives a copyable Sender and a move-only Receiver.
// A send waits while `capacity` values are buffered; parked senders are served in order. The
// receiver yields values in send order and std::nullopt once the channel is closed and
// drained. The channel closes when the receiver calls close() or is dropped (sends then fail
// with "channel closed"; values already buffered can still be received after close()), or
// when the last Sender is dropped (the receiver drains what is left, then gets nullopt).
//
// Every operation is safe from any thread. Awaitables resume on the awaiting coroutine's
// executor; a cancelled wait unwinds with operation_aborted and leaves the channel unchanged
// (a cancelled send's value is dropped, not delivered).
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zinq/runtime/detail/waiter.hpp"
#include "zinq/runtime/error.hpp"

namespace zinq::runtime {

enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
class ChannelState {
 public:
  using RecvWaiter = Waiter<std::optional<T>>;
  using SendWaiter = Waiter<std::expected<void, RuntimeError>>;

  explicit ChannelState(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  ~ChannelState() {
    for (auto& p : pending_sends_) p.waiter->discard();
  }

  std::size_t capacity() const noexcept { return capacity_; }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }

  void drop_sender() {
    WaiterList<std::optional<T>> woken;
    {
      std::lock_guard lock(mu_);
      if (--senders_ != 0) return;
      woken = recv_waiters_.take_all();
    }
    while (RecvWaiter* w = woken.pop_front()) w->complete({}, std::nullopt);
  }

  // Closes the channel for senders; buffered values stay for the receiver unless `discard`.
  void close(bool discard) {
    std::deque<PendingSend> failed;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      failed.swap(pending_sends_);
      if (discard) dropped.swap(buffer_);
    }
    for (auto& p : failed) {
      p.waiter->complete({}, std::unexpected(RuntimeError(RuntimeError::Kind::ChannelClosed)));
    }
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return buffer_.size();
  }

  // Hands `value` to a parked receiver or the buffer, else parks it with `w`. Completes `w`
  // either way except when parked.
  void send(T&& value, SendWaiter* w) {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      w->complete({}, std::unexpected(RuntimeError(RuntimeError::Kind::ChannelClosed)));
      return;
    }
    if (RecvWaiter* r = recv_waiters_.pop_front()) {
      lock.unlock();
      r->complete({}, std::optional<T>(std::move(value)));
      w->complete({}, {});
      return;
    }
    if (buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      lock.unlock();
      w->complete({}, {});
      return;
    }
    pending_sends_.push_back(PendingSend{std::move(value), w});
  }

  std::expected<void, TrySendError> try_send(T& value) {
    std::unique_lock lock(mu_);
    if (closed_) return std::unexpected(TrySendError::Closed);
    if (RecvWaiter* r = recv_waiters_.pop_front()) {
      lock.unlock();
      r->complete({}, std::optional<T>(std::move(value)));
      return {};
    }
    if (buffer_.size() >= capacity_) return std::unexpected(TrySendError::Full);
    buffer_.push_back(std::move(value));
    return {};
  }

  void recv(RecvWaiter* w) {
    std::unique_lock lock(mu_);
    if (auto v = take_locked(lock)) {
      w->complete({}, std::move(v));
      return;
    }
    if (closed_ || senders_ == 0) {
      lock.unlock();
      w->complete({}, std::nullopt);
      return;
    }
    recv_waiters_.push_back(w);
  }

  std::expected<T, TryRecvError> try_recv() {
    std::unique_lock lock(mu_);
    if (auto v = take_locked(lock)) return std::move(*v);
    if (closed_ || senders_ == 0) return std::unexpected(TryRecvError::Closed);
    return std::unexpected(TryRecvError::Empty);
  }

  void cancel_waiter(std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (RecvWaiter* r = recv_waiters_.find(id)) {
      recv_waiters_.unlink(r);
      lock.unlock();
      r->complete(asio::error::operation_aborted, std::nullopt);
      return;
    }
    for (auto it = pending_sends_.begin(); it != pending_sends_.end(); ++it) {
      if (it->waiter->id() == id) {
        SendWaiter* s = it->waiter;
        pending_sends_.erase(it);
        lock.unlock();
        s->complete(asio::error::operation_aborted, {});
        return;
      }
    }
  }

 private:
  struct PendingSend {
    T value;
    SendWaiter* waiter;
  };

  // Takes the oldest buffered value and refills the buffer from the first parked sender.
  // Unlocks `lock` when it returns a value.
  std::optional<T> take_locked(std::unique_lock<std::mutex>& lock) {
    if (buffer_.empty()) return std::nullopt;
    std::optional<T> v(std::move(buffer_.front()));
    buffer_.pop_front();
    SendWaiter* unblocked = nullptr;
    if (!pending_sends_.empty()) {
      buffer_.push_back(std::move(pending_sends_.front().value));
      unblocked = pending_sends_.front().waiter;
      pending_sends_.pop_front();
    }
    lock.unlock();
    if (unblocked != nullptr) unblocked->complete({}, {});
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> buffer_;                    // guarded by mu_
  std::deque<PendingSend> pending_sends_;   // guarded by mu_; only while buffer_ is full
  WaiterList<std::optional<T>> recv_waiters_;  // guarded by mu_; only while buffer_ is empty
  std::size_t senders_ = 0;                 // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
};

}  // namespace detail

template <class T>
class Sender {
 public:
  using SendResult = std::expected<void, RuntimeError>;

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Sends `value`, waiting while the channel is full. Fails with "channel closed".
  [[nodiscard]] asio::awaitable<SendResult> send(T value) const {
    auto state = state_;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, SendResult)>(
        [state](auto handler, T v) {
          state->send(std::move(v), detail::make_waiter<SendResult>(std::move(handler), state));
        },
        asio::use_awaitable, std::move(value));
  }

  // Sends without waiting. On failure `value` is left untouched.
  [[nodiscard]] std::expected<void, TrySendError> try_send(T&& value) const {
    return state_->try_send(value);
  }

  // Sends from a plain thread (not a runtime worker), blocking while the channel is full.
  [[nodiscard]] SendResult blocking_send(T value) const {
    auto* w = new detail::SyncWaiter<SendResult>();
    auto future = w->get_future();
    state_->send(std::move(value), w);
    return std::get<1>(future.get());
  }

  [[nodiscard]] bool is_closed() const { return state_->is_closed(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return state_->capacity(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value, or nullopt once the channel is closed and drained. One receive at a time.
  [[nodiscard]] asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(std::error_code, std::optional<T>)>(
        [state](auto handler) {
          state->recv(detail::make_waiter<std::optional<T>>(std::move(handler), state));
        },
        asio::use_awaitable);
  }

  [[nodiscard]] std::expected<T, TryRecvError> try_recv() { return state_->try_recv(); }

  // Receives from a plain thread, blocking until a value arrives or the channel ends.
  [[nodiscard]] std::optional<T> blocking_recv() {
    auto* w = new detail::SyncWaiter<std::optional<T>>();
    auto future = w->get_future();
    state_->recv(w);
    return std::get<1>(future.get());
  }

  // Refuses further sends (parked senders fail); buffered values can still be received.
  void close() { state_->close(false); }

  [[nodiscard]] std::size_t size() const { return state_->size(); }

 private:
  void release() {
    if (state_) state_->close(true);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that buffers at most `capacity` values (at least 1).
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zinq::runtime
