/*
 * Hands out consecutive numbers and lets their holders go ahead in that order: issue() draws a
 * number, turn() suspends until it is next, and release() passes the turn on. One mutex guards the
 * counters, the released set and the waiter map, and it is dropped before turn() suspends.
 */
#include <zinq/branch/pending_batch.hpp>

namespace zinq::branch {

std::uint64_t FlushOrder::issue() {
  std::lock_guard lock(mutex_);
  return issued_++;
}

asio::awaitable<void> FlushOrder::turn(std::uint64_t number) {
  runtime::Notify notify;
  {
    std::lock_guard lock(mutex_);
    if (number == next_) co_return;
    notify = turns_[number];
  }
  // release() signals exactly when `number` becomes next_; the stored permit covers a signal
  // sent before this wait begins.
  co_await notify.notified();
}

void FlushOrder::release(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  turns_.erase(number);
  if (number < next_) return;
  // Numbers may come back out of order: with next_ at 3, releasing 4 just parks it, and releasing
  // 3 then moves next_ on to 5.
  released_.insert(number);
  while (!released_.empty() && *released_.begin() == next_) {
    released_.erase(released_.begin());
    ++next_;
  }
  if (auto it = turns_.find(next_); it != turns_.end()) it->second.notify_one();
}

FlushTicket& FlushTicket::operator=(FlushTicket&& other) noexcept {
  if (this != &other) {
    // The number held so far must be given up before it is overwritten, or later numbers would
    // wait for it forever.
    release();
    order_ = std::move(other.order_);
    number_ = other.number_;
  }
  return *this;
}

asio::awaitable<void> FlushTicket::turn() const {
  if (order_) co_await order_->turn(number_);
}

void FlushTicket::release() {
  if (auto order = std::move(order_)) order->release(number_);
}

}  // namespace zinq::branch
