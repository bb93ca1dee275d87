/*
 * Implements one-way cancellation that spreads from a token to the children it has adopted.
 * Waiters and child links sit behind one mutex, while completions and child cancellations run
 * after it is released, so they can call back into the token without deadlocking.
 */
#include "zinq/runtime/cancellation.hpp"

namespace zinq::runtime::detail {

void TokenState::cancel() {
  WaiterList<> woken;
  std::vector<std::weak_ptr<TokenState>> children;
  {
    std::lock_guard lock(mu_);
    // Only the first call gets past the exchange; later ones return without touching the lists.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    woken = waiters_.take_all();
    children.swap(children_);
  }
  while (Waiter<>* w = woken.pop_front()) w->complete({});
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->cancel();
  }
}

void TokenState::wait(Waiter<>* w) {
  std::unique_lock lock(mu_);
  if (cancelled_.load(std::memory_order_acquire)) {
    lock.unlock();
    w->complete({});
    return;
  }
  waiters_.push_back(w);
}

void TokenState::cancel_waiter(std::uint64_t id) {
  std::unique_lock lock(mu_);
  auto* w = waiters_.take(id);
  if (w == nullptr) return;
  lock.unlock();
  w->complete(asio::error::operation_aborted);
}

void TokenState::adopt(const std::shared_ptr<TokenState>& child) {
  {
    std::lock_guard lock(mu_);
    // Checked under the mutex that cancel() holds while swapping the list, so a child is either
    // part of that swap or cancelled below.
    if (!cancelled_.load(std::memory_order_acquire)) {
      // Drop children that are gone so a long-lived parent does not grow without bound.
      std::erase_if(children_, [](const auto& w) { return w.expired(); });
      children_.push_back(child);
      return;
    }
  }
  child->cancel();
}

}  // namespace zinq::runtime::detail
