// Counting semaphore with close. acquire(n) waits for n permits; waits are served in arrival
// order (a large request at the head holds back smaller ones behind it). close() fails every
// current and later acquire with "semaphore closed"; permits already handed out stay valid.
// A SemaphorePermit returns its permits on destruction unless forgotten. A cancelled acquire
// unwinds with operation_aborted and takes no permits. Safe from any thread.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "zinq/runtime/detail/waiter.hpp"
#include "zinq/runtime/error.hpp"

namespace zinq::runtime {

class SemaphorePermit {
 public:
  struct State;

  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&&) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }

  // Gives the permits back now.
  void release();
  // Keeps the permits out of the semaphore for good.
  void forget() noexcept { state_.reset(); }
  [[nodiscard]] std::size_t count() const noexcept { return state_ ? count_ : 0; }

 private:
  friend struct State;
  SemaphorePermit(std::shared_ptr<State> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}
  std::shared_ptr<State> state_;
  std::size_t count_ = 0;
};

using AcquireResult = std::expected<SemaphorePermit, RuntimeError>;

struct SemaphorePermit::State : std::enable_shared_from_this<SemaphorePermit::State> {
  explicit State(std::size_t permits) : permits_(permits) {}
  void acquire(detail::Waiter<AcquireResult>* w, std::size_t n);
  // nullopt when the permits are not free right now.
  std::optional<AcquireResult> try_acquire(std::size_t n);
  void add_permits(std::size_t n);
  void close();
  void cancel_waiter(std::uint64_t id);
  std::size_t available() const;
  bool is_closed() const;

 private:
  void grant_locked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::size_t permits_;                        // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  detail::WaiterList<AcquireResult> waiters_;  // guarded by mu_; tag holds the count wanted
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits)
      : state_(std::make_shared<SemaphorePermit::State>(permits)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  [[nodiscard]] asio::awaitable<AcquireResult> acquire(std::size_t n = 1) {
    auto state = state_;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, AcquireResult)>(
        [state, n](auto handler) {
          state->acquire(detail::make_waiter<AcquireResult>(std::move(handler), state), n);
        },
        asio::use_awaitable);
  }
  // The permits if free right now (and nobody waits before us), "semaphore closed" once
  // closed, else std::nullopt.
  [[nodiscard]] std::optional<AcquireResult> try_acquire(std::size_t n = 1) {
    return state_->try_acquire(n);
  }
  void add_permits(std::size_t n) { state_->add_permits(n); }
  void close() { state_->close(); }
  [[nodiscard]] std::size_t available_permits() const { return state_->available(); }
  [[nodiscard]] bool is_closed() const { return state_->is_closed(); }

 private:
  std::shared_ptr<SemaphorePermit::State> state_;
};

}  // namespace zinq::runtime
