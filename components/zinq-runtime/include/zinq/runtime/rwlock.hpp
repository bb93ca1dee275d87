// Writer-preferring asynchronous read-write lock. Any number of readers or one writer hold
// it. Waits are served in arrival order: once a writer waits, readers arriving later queue
// behind it, so a stream of readers cannot starve writers; consecutive readers at the head of
// the queue enter together. Guards release on destruction. A cancelled wait unwinds with
// operation_aborted and, if it blocked the head of the queue, lets the waits behind it in.
// Safe from any thread.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "zinq/runtime/detail/waiter.hpp"

namespace zinq::runtime {

class RwLockGuard {
 public:
  enum class Mode : std::uint8_t { Read, Write };

  RwLockGuard() = default;
  RwLockGuard(RwLockGuard&&) noexcept = default;
  RwLockGuard& operator=(RwLockGuard&& other) noexcept;
  ~RwLockGuard() { unlock(); }

  void unlock();
  [[nodiscard]] bool owns_lock() const noexcept { return state_ != nullptr; }
  [[nodiscard]] Mode mode() const noexcept { return mode_; }

  struct State;

 private:
  friend struct State;
  RwLockGuard(std::shared_ptr<State> state, Mode mode) : state_(std::move(state)), mode_(mode) {}
  std::shared_ptr<State> state_;
  Mode mode_ = Mode::Read;
};

struct RwLockGuard::State : std::enable_shared_from_this<RwLockGuard::State> {
  void acquire(detail::Waiter<RwLockGuard>* w, Mode mode);
  std::optional<RwLockGuard> try_acquire(Mode mode);
  void release(Mode mode);
  void cancel_waiter(std::uint64_t id);

 private:
  // Grants what the head of the queue allows; completes the grants after unlocking.
  void grant_locked(std::unique_lock<std::mutex>& lock);
  bool can_enter_locked(Mode mode) const;

  std::mutex mu_;
  std::size_t readers_ = 0;                   // guarded by mu_
  bool writer_ = false;                       // guarded by mu_
  detail::WaiterList<RwLockGuard> waiters_;   // guarded by mu_; tag holds the Mode
};

class AsyncRwLock {
 public:
  AsyncRwLock() : state_(std::make_shared<RwLockGuard::State>()) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  [[nodiscard]] asio::awaitable<RwLockGuard> read() { return acquire(RwLockGuard::Mode::Read); }
  [[nodiscard]] asio::awaitable<RwLockGuard> write() { return acquire(RwLockGuard::Mode::Write); }
  [[nodiscard]] std::optional<RwLockGuard> try_read() { return state_->try_acquire(RwLockGuard::Mode::Read); }
  [[nodiscard]] std::optional<RwLockGuard> try_write() { return state_->try_acquire(RwLockGuard::Mode::Write); }

 private:
  asio::awaitable<RwLockGuard> acquire(RwLockGuard::Mode mode) {
    auto state = state_;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, RwLockGuard)>(
        [state, mode](auto handler) {
          state->acquire(detail::make_waiter<RwLockGuard>(std::move(handler), state), mode);
        },
        asio::use_awaitable);
  }

  std::shared_ptr<RwLockGuard::State> state_;
};

}  // namespace zinq::runtime
