/*
 * Wakes parked waits, or remembers a single notification when nobody is parked. A wait completes
 * with true if it consumed a notify_one(), and with false if it was woken by notify_waiters() or
 * cancelled.
 */
#include "zinq/runtime/notify.hpp"

namespace zinq::runtime::detail {

void NotifyState::notify_one() {
  std::unique_lock lock(mu_);
  Waiter<bool>* w = waiters_.pop_front();
  if (w == nullptr) {
    // This is a flag, not a counter: two calls with no waiter let just one later wait through.
    permit_ = true;
    return;
  }
  lock.unlock();
  w->complete({}, true);
}

void NotifyState::notify_waiters() {
  WaiterList<bool> woken;
  {
    std::lock_guard lock(mu_);
    woken = waiters_.take_all();
  }
  while (Waiter<bool>* w = woken.pop_front()) w->complete({}, false);
}

void NotifyState::wait(Waiter<bool>* w) {
  std::unique_lock lock(mu_);
  if (permit_) {
    permit_ = false;
    lock.unlock();
    w->complete({}, true);
    return;
  }
  waiters_.push_back(w);
}

void NotifyState::cancel_waiter(std::uint64_t id) {
  std::unique_lock lock(mu_);
  auto* w = waiters_.take(id);
  if (w == nullptr) return;
  lock.unlock();
  w->complete(asio::error::operation_aborted, false);
}

bool NotifyState::has_permit() const {
  std::lock_guard lock(mu_);
  return permit_;
}

}  // namespace zinq::runtime::detail
