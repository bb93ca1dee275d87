// Bounded multi-producer, single-consumer channel.
//
// `auto [tx, rx] = make_channel<T>(256);` gives a copyable Sender and a move-only Receiver.
// A send waits while `capacity` values are buffered; parked senders are served in order. The
// receiver yields values in send order and std::nullopt once the channel is closed and
// drained. The channel closes when the receiver calls close() or is dropped (sends then fail
// with "channel closed"; values already buffered can still be received after close()), or
// when the last Sender is dropped (the receiver drains what is left, then gets nullopt).
//
// A sender that streams many values may send them with a deferred wake-up (`blocking_send(value,
// wake_at)`): a receiver waiting on an empty channel is then woken once `wake_at` values wait
// (at most the capacity, so a full channel always has its receiver awake), by any ordinary send,
// by `wake_receiver()`, or when the last sender goes. The receiver then takes them one after
// another without parking in between, which saves the producer a wake-up (and usually two
// context switches) per value. Ordinary sends wake a waiting receiver at once.
//
// Every operation is safe from any thread. Awaitables resume on the awaiting coroutine's
// executor; a cancelled wait unwinds with operation_aborted and leaves the channel unchanged:
// a cancelled receive takes nothing, a cancelled send sends nothing, even when the wake-up
// was already on its way (so `recv() || timer` never loses a value).
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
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

// Waits are only wake-ups: a woken receiver takes its value, and a woken sender stores its
// value, when its coroutine actually resumes, after checking that it was not cancelled in
// the meantime. So a receive that loses a race leaves the value in the channel, and a send
// that loses one has not sent. A woken sender holds a reserved slot until it resumes, which
// keeps parked senders in order without later senders barging in.
template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  std::size_t capacity() const noexcept { return capacity_; }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }

  void drop_sender() {
    Waiter<>* woken = nullptr;
    {
      std::lock_guard lock(mu_);
      if (--senders_ != 0) return;
      woken = recv_waiters_.pop_front();
    }
    if (woken != nullptr) woken->complete({});
  }

  // Refuses further sends; buffered values stay for the receiver unless `discard`.
  void close(bool discard) {
    WaiterList<bool> senders;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      senders = send_waiters_.take_all();
      if (discard) dropped.swap(buffer_);
    }
    while (Waiter<bool>* w = senders.pop_front()) w->complete({}, false);
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return buffer_.size();
  }

  // `wake_at`: how many buffered values wake a waiting receiver (1: at once).
  std::expected<void, TrySendError> try_send(T& value, std::size_t wake_at = 1) {
    std::unique_lock lock(mu_);
    if (closed_) return std::unexpected(TrySendError::Closed);
    if (!send_waiters_.empty() || buffer_.size() + reserved_ >= capacity_) {
      return std::unexpected(TrySendError::Full);
    }
    push_locked(lock, std::move(value), wake_at);
    return {};
  }

  // Completes `w` with true once a slot is reserved for it, false when the channel closed.
  void park_sender(Waiter<bool>* w) {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      w->complete({}, false);
      return;
    }
    if (send_waiters_.empty() && buffer_.size() + reserved_ < capacity_) {
      ++reserved_;
      lock.unlock();
      w->complete({}, true);
      return;
    }
    send_waiters_.push_back(w);
  }

  // Stores a value into a slot reserved by park_sender. Fails when closed meanwhile.
  bool commit_reserved(T&& value, std::size_t wake_at = 1) {
    std::unique_lock lock(mu_);
    --reserved_;
    if (closed_) return false;
    push_locked(lock, std::move(value), wake_at);
    return true;
  }

  // Wakes a waiting receiver when values are buffered (after deferred sends).
  void wake_receiver() {
    Waiter<>* woken = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!buffer_.empty()) woken = recv_waiters_.pop_front();
    }
    if (woken != nullptr) woken->complete({});
  }

  // Gives back a reserved slot unused (its sender was cancelled).
  void release_reservation() {
    std::unique_lock lock(mu_);
    --reserved_;
    wake_sender_locked(lock);
  }

  // A value, or nullopt with `ended` telling whether the channel is closed and drained.
  std::optional<T> try_take(bool& ended) {
    std::unique_lock lock(mu_);
    ended = false;
    if (!buffer_.empty()) {
      std::optional<T> v(std::move(buffer_.front()));
      buffer_.pop_front();
      wake_sender_locked(lock);
      return v;
    }
    ended = closed_ || senders_ == 0;
    return std::nullopt;
  }

  // Completes `w` once a value is buffered or the channel ended.
  void park_receiver(Waiter<>* w) {
    std::unique_lock lock(mu_);
    if (!buffer_.empty() || closed_ || senders_ == 0) {
      lock.unlock();
      w->complete({});
      return;
    }
    recv_waiters_.push_back(w);
  }

  void cancel_waiter(std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (Waiter<>* r = recv_waiters_.take(id)) {
      lock.unlock();
      r->complete(asio::error::operation_aborted);
      return;
    }
    if (Waiter<bool>* s = send_waiters_.take(id)) {
      lock.unlock();
      s->complete(asio::error::operation_aborted, false);
    }
  }

 private:
  // A receiver only waits on an empty channel, so with `wake_at` at most the capacity the send
  // that fills the channel has woken it before any sender can wait for room.
  void push_locked(std::unique_lock<std::mutex>& lock, T&& value, std::size_t wake_at = 1) {
    buffer_.push_back(std::move(value));
    Waiter<>* r = nullptr;
    if (buffer_.size() >= std::min(wake_at, capacity_)) r = recv_waiters_.pop_front();
    lock.unlock();
    if (r != nullptr) r->complete({});
  }

  // Reserves the free slot (if any) for the oldest parked sender and wakes it.
  void wake_sender_locked(std::unique_lock<std::mutex>& lock) {
    Waiter<bool>* s = nullptr;
    if (!closed_ && buffer_.size() + reserved_ < capacity_) {
      s = send_waiters_.pop_front();
      if (s != nullptr) ++reserved_;
    }
    lock.unlock();
    if (s != nullptr) s->complete({}, true);
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> buffer_;            // guarded by mu_
  std::size_t reserved_ = 0;        // guarded by mu_: slots promised to woken senders
  WaiterList<bool> send_waiters_;   // guarded by mu_
  WaiterList<> recv_waiters_;       // guarded by mu_
  std::size_t senders_ = 0;         // guarded by mu_
  bool closed_ = false;             // guarded by mu_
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

  // Sends `value`, waiting while the channel is full. Fails with "channel closed". When the
  // wait is cancelled the value is not sent.
  [[nodiscard]] asio::awaitable<SendResult> send(T value) const {
    auto r = state_->try_send(value);
    if (r || r.error() == TrySendError::Closed) co_return closed_or_ok(r);
    const bool granted = co_await wait_for_slot();
    if (granted) {
      // Read the state in place: co_await on a nested awaitable would throw first and
      // leak the reserved slot.
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        state_->release_reservation();
        throw std::system_error(asio::error::operation_aborted);
      }
      if (state_->commit_reserved(std::move(value))) co_return SendResult();
    }
    co_return std::unexpected(RuntimeError(RuntimeError::Kind::ChannelClosed));
  }

  // Sends without waiting. On failure `value` is left untouched.
  [[nodiscard]] std::expected<void, TrySendError> try_send(T&& value) const {
    return state_->try_send(value);
  }

  // Sends from a plain thread (not a runtime worker), blocking while the channel is full.
  [[nodiscard]] SendResult blocking_send(T value) const {
    return blocking_send(std::move(value), 1);
  }

  // As blocking_send, but a receiver waiting on an empty channel is woken only once `wake_at`
  // values are buffered (see the top of this file); a later `wake_receiver()` wakes it sooner.
  [[nodiscard]] SendResult blocking_send(T value, std::size_t wake_at) const {
    auto r = state_->try_send(value, wake_at);
    if (r || r.error() == TrySendError::Closed) return closed_or_ok(r);
    auto* w = new detail::SyncWaiter<bool>();
    auto future = w->get_future();
    state_->park_sender(w);
    if (std::get<1>(future.get()) && state_->commit_reserved(std::move(value), wake_at)) return {};
    return std::unexpected(RuntimeError(RuntimeError::Kind::ChannelClosed));
  }

  // Wakes a receiver that waits while values are buffered (the end of a run of deferred sends).
  void wake_receiver() const { state_->wake_receiver(); }

  [[nodiscard]] bool is_closed() const { return state_->is_closed(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return state_->capacity(); }

 private:
  static SendResult closed_or_ok(const std::expected<void, TrySendError>& r) {
    if (r) return {};
    return std::unexpected(RuntimeError(RuntimeError::Kind::ChannelClosed));
  }

  asio::awaitable<bool> wait_for_slot() const {
    auto state = state_;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, bool)>(
        [state](auto handler) {
          state->park_sender(detail::make_waiter<bool>(std::move(handler), state));
        },
        asio::use_awaitable);
  }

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

  // The next value, or nullopt once the channel is closed and drained. One receive at a
  // time. A cancelled receive takes nothing out of the channel.
  [[nodiscard]] asio::awaitable<std::optional<T>> recv() {
    bool ended = false;
    for (;;) {
      if (auto v = state_->try_take(ended)) co_return v;
      if (ended) co_return std::nullopt;
      co_await wait_for_value();
      co_await detail::throw_if_cancelled();
    }
  }

  [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
    bool ended = false;
    if (auto v = state_->try_take(ended)) return std::move(*v);
    return std::unexpected(ended ? TryRecvError::Closed : TryRecvError::Empty);
  }

  // Receives from a plain thread, blocking until a value arrives or the channel ends.
  [[nodiscard]] std::optional<T> blocking_recv() {
    bool ended = false;
    for (;;) {
      if (auto v = state_->try_take(ended)) return v;
      if (ended) return std::nullopt;
      auto* w = new detail::SyncWaiter<>();
      auto future = w->get_future();
      state_->park_receiver(w);
      future.wait();
    }
  }

  // Refuses further sends (parked senders fail); buffered values can still be received.
  void close() { state_->close(false); }

  [[nodiscard]] std::size_t size() const { return state_->size(); }

 private:
  asio::awaitable<void> wait_for_value() {
    auto state = state_;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [state](auto handler) {
          state->park_receiver(detail::make_waiter<>(std::move(handler), state));
        },
        asio::use_awaitable);
  }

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
