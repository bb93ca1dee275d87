/*
 * Shares a lock among readers or gives it to one writer, with a single arrival-order queue for
 * both. Entries are recorded in readers_ and writer_ under mu_, and a guard undoes its own entry
 * on unlock. Release and withdrawal both end in grant_locked(), which admits whoever now fits at
 * the front.
 */
#include "zinq/runtime/rwlock.hpp"

namespace zinq::runtime {

using Mode = RwLockGuard::Mode;

RwLockGuard& RwLockGuard::operator=(RwLockGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    mode_ = other.mode_;
  }
  return *this;
}

void RwLockGuard::unlock() {
  if (auto state = std::move(state_)) state->release(mode_);
}

bool RwLockGuard::State::can_enter_locked(Mode mode) const {
  return mode == Mode::Read ? !writer_ : (!writer_ && readers_ == 0);
}

void RwLockGuard::State::acquire(detail::Waiter<RwLockGuard>* w, Mode mode) {
  std::unique_lock lock(mu_);
  // The queue must be empty as well: with one reader inside and a writer waiting, a new reader
  // queues instead of starving the writer.
  if (waiters_.empty() && can_enter_locked(mode)) {
    (mode == Mode::Read ? void(++readers_) : void(writer_ = true));
    lock.unlock();
    w->complete({}, RwLockGuard(shared_from_this(), mode));
    return;
  }
  // The tag carries the mode so that grant_locked() can tell readers from writers.
  w->tag = static_cast<std::uint64_t>(mode);
  waiters_.push_back(w);
}

std::optional<RwLockGuard> RwLockGuard::State::try_acquire(Mode mode) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || !can_enter_locked(mode)) return std::nullopt;
  (mode == Mode::Read ? void(++readers_) : void(writer_ = true));
  return RwLockGuard(shared_from_this(), mode);
}

void RwLockGuard::State::release(Mode mode) {
  std::unique_lock lock(mu_);
  if (mode == Mode::Read) {
    --readers_;
  } else {
    writer_ = false;
  }
  grant_locked(lock);
}

void RwLockGuard::State::cancel_waiter(std::uint64_t id) {
  std::unique_lock lock(mu_);
  auto* w = waiters_.take(id);
  if (w == nullptr) return;
  grant_locked(lock);  // a withdrawn writer may have held readers back
  w->complete(asio::error::operation_aborted, RwLockGuard());
}

// Entered with mu_ held and left with it unlocked. Admission stops at the first waiter that does
// not fit: for a queue of read, read, write on a free lock, both readers enter and the writer
// stays.
void RwLockGuard::State::grant_locked(std::unique_lock<std::mutex>& lock) {
  detail::WaiterList<RwLockGuard> granted;
  while (detail::Waiter<RwLockGuard>* w = waiters_.front()) {
    auto mode = static_cast<Mode>(w->tag);
    if (!can_enter_locked(mode)) break;
    (mode == Mode::Read ? void(++readers_) : void(writer_ = true));
    waiters_.unlink(w);
    granted.push_back(w);
  }
  lock.unlock();
  auto self = shared_from_this();
  while (detail::Waiter<RwLockGuard>* w = granted.pop_front()) {
    auto mode = static_cast<Mode>(w->tag);
    w->complete({}, RwLockGuard(self, mode));
  }
}

}  // namespace zinq::runtime
