#include "zinq/runtime/notify.hpp"

namespace zinq::runtime::detail {

void NotifyState::notify_one() {
  std::unique_lock lock(mu_);
  Waiter<>* w = waiters_.pop_front();
  if (w == nullptr) {
    permit_ = true;
    return;
  }
  lock.unlock();
  w->complete({});
}

void NotifyState::notify_waiters() {
  WaiterList<> woken;
  {
    std::lock_guard lock(mu_);
    woken = waiters_.take_all();
  }
  while (Waiter<>* w = woken.pop_front()) w->complete({});
}

void NotifyState::wait(Waiter<>* w) {
  std::unique_lock lock(mu_);
  if (permit_) {
    permit_ = false;
    lock.unlock();
    w->complete({});
    return;
  }
  waiters_.push_back(w);
}

void NotifyState::cancel_waiter(std::uint64_t id) {
  std::unique_lock lock(mu_);
  Waiter<>* w = waiters_.find(id);
  if (w == nullptr) return;
  waiters_.unlink(w);
  lock.unlock();
  w->complete(asio::error::operation_aborted);
}

bool NotifyState::has_permit() const {
  std::lock_guard lock(mu_);
  return permit_;
}

}  // namespace zinq::runtime::detail
