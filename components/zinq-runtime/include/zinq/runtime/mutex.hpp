// Fair asynchronous mutex: waiters get the lock strictly in arrival order, handed over
// directly on release, so no waiter starves. The guard releases on destruction, including
// when a granted lock is dropped unseen because its coroutine was destroyed. A cancelled
// lock() unwinds with operation_aborted and takes nothing with it. Safe from any thread; the
// mutex's state lives as long as any guard or wait refers to it.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "zinq/runtime/detail/waiter.hpp"

namespace zinq::runtime {

class AsyncMutex;

class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&& other) noexcept = default;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  ~MutexGuard() { unlock(); }

  // Releases early; the guard is then empty.
  void unlock();
  [[nodiscard]] bool owns_lock() const noexcept { return state_ != nullptr; }

 private:
  friend class AsyncMutex;
  struct State;
  explicit MutexGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct MutexGuard::State : std::enable_shared_from_this<MutexGuard::State> {
  void release();
  void acquire(detail::Waiter<MutexGuard>* w);
  std::optional<MutexGuard> try_acquire();
  void cancel_waiter(std::uint64_t id);

  std::mutex mu;
  bool locked = false;                       // guarded by mu
  detail::WaiterList<MutexGuard> waiters;    // guarded by mu
};

class AsyncMutex {
 public:
  AsyncMutex() : state_(std::make_shared<MutexGuard::State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  [[nodiscard]] asio::awaitable<MutexGuard> lock() {
    auto state = state_;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, MutexGuard)>(
        [state](auto handler) {
          state->acquire(detail::make_waiter<MutexGuard>(std::move(handler), state));
        },
        asio::use_awaitable);
  }

  [[nodiscard]] std::optional<MutexGuard> try_lock() { return state_->try_acquire(); }

 private:
  std::shared_ptr<MutexGuard::State> state_;
};

}  // namespace zinq::runtime
