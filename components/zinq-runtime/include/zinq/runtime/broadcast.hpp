// Broadcast channel with lag: every receiver gets every value sent after it subscribed, in
// order. The channel keeps at most `capacity` values; a receiver that falls further behind
// loses the oldest it has not read, and its next recv() reports how many it missed
// ("lagged by N"), then goes on with the oldest value still kept. Sending never waits; a
// value sent while nobody subscribes is dropped (send reports 0 receivers). Values are kept
// only until every receiver that existed when they were sent has read them. When the last
// sender is gone, receivers read what is left and then get "channel closed".
//
// Senders are copyable, receivers move-only; all operations are safe from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zinq/runtime/detail/waiter.hpp"

namespace zinq::runtime {

struct BroadcastRecvError {
  enum class Kind : std::uint8_t { Closed, Lagged };
  Kind kind;
  std::uint64_t missed = 0;  // Lagged: values lost since the last receive

  [[nodiscard]] std::string to_string() const {
    return kind == Kind::Closed ? std::string("channel closed")
                                : "receiver lagged by " + std::to_string(missed);
  }
  friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

namespace detail {

template <class T>
class BroadcastState {
 public:
  using Result = std::expected<T, BroadcastRecvError>;

  explicit BroadcastState(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    WaiterList<> woken;
    {
      std::lock_guard lock(mu_);
      if (--senders_ != 0) return;
      woken = waiters_.take_all();
    }
    while (Waiter<>* w = woken.pop_front()) w->complete({});
  }

  // A new receiver's cursor: it sees only what is sent from now on.
  std::uint64_t subscribe() {
    std::lock_guard lock(mu_);
    ++receivers_;
    return next_seq_;
  }
  void unsubscribe(std::uint64_t cursor) {
    std::lock_guard lock(mu_);
    --receivers_;
    for (auto& e : entries_) {
      if (e.seq >= cursor) --e.remaining;
    }
    trim_locked();
  }

  std::size_t send(T&& value) {
    WaiterList<> woken;
    std::size_t receivers;
    {
      std::lock_guard lock(mu_);
      receivers = receivers_;
      if (receivers == 0) return 0;
      entries_.push_back(Entry{next_seq_++, std::move(value), receivers});
      if (entries_.size() > capacity_) entries_.pop_front();
      woken = waiters_.take_all();
    }
    while (Waiter<>* w = woken.pop_front()) w->complete({});
    return receivers;
  }

  // The next value for `cursor`, or nullopt when there is none yet.
  std::optional<Result> try_recv(std::uint64_t& cursor) {
    std::lock_guard lock(mu_);
    std::uint64_t oldest = entries_.empty() ? next_seq_ : entries_.front().seq;
    if (cursor < oldest) {
      std::uint64_t missed = oldest - cursor;
      cursor = oldest;
      return Result(std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, missed}));
    }
    if (cursor < next_seq_) {
      Entry& e = entries_[cursor - oldest];
      ++cursor;
      Result r(e.value);
      if (--e.remaining == 0) trim_locked();
      return r;
    }
    if (senders_ == 0) {
      return Result(std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed, 0}));
    }
    return std::nullopt;
  }

  // Parks `w` until something is sent after `cursor` or the senders are gone.
  void wait(Waiter<>* w, std::uint64_t cursor) {
    std::unique_lock lock(mu_);
    if (cursor != next_seq_ || senders_ == 0) {
      lock.unlock();
      w->complete({});
      return;
    }
    waiters_.push_back(w);
  }

  void cancel_waiter(std::uint64_t id) {
    std::unique_lock lock(mu_);
    auto* w = waiters_.take(id);
    if (w == nullptr) return;
    lock.unlock();
    w->complete(asio::error::operation_aborted);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(mu_);
    return receivers_;
  }

 private:
  struct Entry {
    std::uint64_t seq;
    T value;
    std::size_t remaining;  // receivers that have yet to read it
  };

  void trim_locked() {
    while (!entries_.empty() && entries_.front().remaining == 0) entries_.pop_front();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Entry> entries_;   // guarded by mu_; consecutive sequence numbers
  std::uint64_t next_seq_ = 0;  // guarded by mu_
  std::size_t senders_ = 0;     // guarded by mu_
  std::size_t receivers_ = 0;   // guarded by mu_
  WaiterList<> waiters_;        // guarded by mu_
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  using Result = std::expected<T, BroadcastRecvError>;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)), cursor_(state_->subscribe()) {}
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->unsubscribe(cursor_);
      state_ = std::move(other.state_);
      cursor_ = other.cursor_;
    }
    return *this;
  }
  ~BroadcastReceiver() {
    if (state_) state_->unsubscribe(cursor_);
  }

  // The next value, a lag report, or "channel closed". One receive at a time.
  [[nodiscard]] asio::awaitable<Result> recv() {
    for (;;) {
      if (auto r = state_->try_recv(cursor_)) co_return std::move(*r);
      co_await wait_for_more();
      co_await detail::throw_if_cancelled();
    }
  }

  // nullopt when nothing new was sent yet.
  [[nodiscard]] std::optional<Result> try_recv() { return state_->try_recv(cursor_); }

  // A new receiver that starts from now.
  [[nodiscard]] BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

 private:
  // Completes once something was sent after the cursor or the senders are gone. (Kept out of
  // recv's loop body: g++ 12 mishandles locals of a loop body that spans a co_await.)
  asio::awaitable<void> wait_for_more() {
    auto state = state_;
    std::uint64_t cursor = cursor_;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [state, cursor](auto handler) {
          state->wait(detail::make_waiter<>(std::move(handler), state), cursor);
        },
        asio::use_awaitable);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t cursor_;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->add_sender();
  }
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { state_->add_sender(); }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (state_) state_->drop_sender();
  }

  // Publishes a copy to every current receiver; never waits. Returns how many receivers
  // there were (0: the value was dropped).
  std::size_t send(T value) const { return state_->send(std::move(value)); }

  [[nodiscard]] BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
  [[nodiscard]] std::size_t receiver_count() const { return state_->receiver_count(); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace zinq::runtime
