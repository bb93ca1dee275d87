/*
 * Keeps owners in a multimap ordered by due time, with a single timer wait for its front entry.
 * set and clear edit the map, arm waits for the earliest time, and fire hands out what has come
 * due and then arms again. Each owner stores the iterator of its own entry, so an entry and that
 * iterator must go together.
 */
#include "conn_deadlines.hpp"

#include <chrono>

#include "quic_core.hpp"

namespace zinq::endpoint::detail {

std::atomic<std::uint64_t> deadline_waits_set{0};

ConnDeadlines::ConnDeadlines(const Strand& strand) : timer_(strand) {}

void ConnDeadlines::set(const std::shared_ptr<Timed>& owner, std::uint64_t at) {
  if (owner->deadline_ && (*owner->deadline_)->first == at) return;
  clear(*owner);
  if (at == UINT64_MAX) return;
  owner->deadline_ = due_.emplace(at, owner);
  // With a wait armed for 100, a deadline of 150 just joins the map, while one of 40 replaces the
  // wait. When idle, armed_at_ is UINT64_MAX, so the first deadline arms.
  if (at < armed_at_) arm();
}

void ConnDeadlines::clear(Timed& owner) {
  if (!owner.deadline_) return;
  due_.erase(*owner.deadline_);
  owner.deadline_.reset();
}

void ConnDeadlines::cancel() {
  for (auto& [at, weak] : due_) {
    if (auto owner = weak.lock()) owner->deadline_.reset();
  }
  due_.clear();
  armed_at_ = UINT64_MAX;
  ++generation_;
  timer_.cancel();
}

void ConnDeadlines::arm() {
  if (due_.empty()) return;
  const std::uint64_t at = due_.begin()->first;
  const std::uint64_t now = now_ns();
  armed_at_ = at;
  ++waits_set_;
  deadline_waits_set.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t generation = ++generation_;
  timer_.expires_after(std::chrono::nanoseconds(at > now ? at - now : 0));
  timer_.async_wait([weak = weak_from_this(), generation](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->fire(generation);
  });
}

void ConnDeadlines::fire(std::uint64_t generation) {
  // A completion already queued when its wait was replaced can arrive without an error, so the
  // check of ec alone would let it through.
  if (generation != generation_) return;
  armed_at_ = UINT64_MAX;
  const std::uint64_t now = now_ns();
  // The due ones leave the set before any is handled: handling one sets its next deadline.
  std::vector<std::shared_ptr<Timed>> ready;
  while (!due_.empty() && due_.begin()->first <= now) {
    auto owner = due_.begin()->second.lock();
    due_.erase(due_.begin());
    if (!owner) continue;
    owner->deadline_.reset();
    ready.push_back(std::move(owner));
  }
  for (auto& owner : ready) owner->on_deadline();
  // A handler that set a new deadline has already armed the timer for the front entry; this covers
  // the case where none did.
  if (armed_at_ == UINT64_MAX) arm();
}

}  // namespace zinq::endpoint::detail
