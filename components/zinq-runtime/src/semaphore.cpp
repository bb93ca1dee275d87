/*
 * Hands out counted permits in strict arrival order. A SemaphorePermit carries its count back
 * through add_permits(), which then serves the queue from the front. The counters and the queue
 * are guarded by mu_, and waiters are completed only after it is unlocked. Closing fails queued
 * requests with an error value, while cancelling one reports an error code.
 */
#include "zinq/runtime/semaphore.hpp"

namespace zinq::runtime {

using State = SemaphorePermit::State;

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(other.count_) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = other.count_;
  }
  return *this;
}

void SemaphorePermit::release() {
  // The state pointer is emptied here, so a permit gives its count back at most once.
  if (auto state = std::move(state_)) state->add_permits(count_);
}

namespace {
RuntimeError closed_error() { return RuntimeError(RuntimeError::Kind::SemaphoreClosed); }
}  // namespace

void State::acquire(detail::Waiter<AcquireResult>* w, std::size_t n) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    w->complete({}, std::unexpected(closed_error()));
    return;
  }
  // Requests do not overtake: with 1 permit free and a waiter wanting 2, a new request for 1 still
  // queues.
  if (waiters_.empty() && permits_ >= n) {
    permits_ -= n;
    lock.unlock();
    w->complete({}, SemaphorePermit(shared_from_this(), n));
    return;
  }
  w->tag = n;
  waiters_.push_back(w);
}

std::optional<AcquireResult> State::try_acquire(std::size_t n) {
  std::lock_guard lock(mu_);
  // Callers must tell three outcomes apart: nullopt means not available now, an inner error means
  // closed, otherwise a permit is inside.
  if (closed_) return AcquireResult(std::unexpected(closed_error()));
  if (!waiters_.empty() || permits_ < n) return std::nullopt;
  permits_ -= n;
  return AcquireResult(SemaphorePermit(shared_from_this(), n));
}

void State::add_permits(std::size_t n) {
  std::unique_lock lock(mu_);
  permits_ += n;
  grant_locked(lock);
}

void State::close() {
  detail::WaiterList<AcquireResult> failed;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    failed = waiters_.take_all();
  }
  while (auto* w = failed.pop_front()) w->complete({}, std::unexpected(closed_error()));
}

void State::cancel_waiter(std::uint64_t id) {
  std::unique_lock lock(mu_);
  auto* w = waiters_.take(id);
  if (w == nullptr) return;
  grant_locked(lock);  // a withdrawn large request may have held smaller ones back
  w->complete(asio::error::operation_aborted, std::unexpected(closed_error()));
}

std::size_t State::available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

bool State::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Entered with mu_ held and left with it unlocked. With 3 permits and waiters asking for 2, 2 and
// 1, the first is granted and the loop stops at the second, so the third waits too although 1
// permit is free.
void State::grant_locked(std::unique_lock<std::mutex>& lock) {
  detail::WaiterList<AcquireResult> granted;
  while (auto* w = waiters_.front()) {
    if (closed_ || permits_ < w->tag) break;
    permits_ -= w->tag;
    waiters_.unlink(w);
    granted.push_back(w);
  }
  lock.unlock();
  if (granted.empty()) return;
  auto self = shared_from_this();
  while (auto* w = granted.pop_front()) {
    std::size_t n = w->tag;
    w->complete({}, SemaphorePermit(self, n));
  }
}

}  // namespace zinq::runtime
