/*
 * Passes an asynchronous lock from guard to guard in arrival order. Unlocking a guard reaches
 * State::release(), which either clears the flag or gives the still-locked mutex to the oldest
 * waiter. Completions run once the internal std::mutex is free.
 */
#include "zinq/runtime/mutex.hpp"

namespace zinq::runtime {

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void MutexGuard::unlock() {
  // Moving the pointer out first empties the guard, so a second unlock() does nothing.
  if (auto state = std::move(state_)) state->release();
}

void MutexGuard::State::release() {
  std::unique_lock lock(mu);
  detail::Waiter<MutexGuard>* next = waiters.pop_front();
  if (next == nullptr) {
    locked = false;
    return;
  }
  lock.unlock();
  // Stays locked: ownership passes straight to the oldest waiter. The release runs from a
  // guard whose state pointer keeps this object alive.
  next->complete({}, MutexGuard(shared_from_this()));
}

void MutexGuard::State::acquire(detail::Waiter<MutexGuard>* w) {
  std::unique_lock lock(mu);
  if (locked) {
    waiters.push_back(w);
    return;
  }
  locked = true;
  lock.unlock();
  w->complete({}, MutexGuard(shared_from_this()));
}

std::optional<MutexGuard> MutexGuard::State::try_acquire() {
  std::lock_guard lock(mu);
  if (locked) return std::nullopt;
  locked = true;
  return MutexGuard(shared_from_this());
}

void MutexGuard::State::cancel_waiter(std::uint64_t id) {
  std::unique_lock lock(mu);
  auto* w = waiters.take(id);
  // Null means the waiter has already left the queue, for example because release() picked it, and
  // it must not be completed twice.
  if (w == nullptr) return;
  lock.unlock();
  w->complete(asio::error::operation_aborted, MutexGuard());
}

}  // namespace zinq::runtime
