/*
 * Hands out one slot per target, so that a single caller at a time holds it while the others wait
 * by priority and age. A free slot is taken at once; otherwise the caller joins the target's
 * waiters and sleeps until signalled or out of time. Giving a slot up only marks the entry idle
 * and wakes the waiters, who then work out under the map lock which of them goes next. All state
 * is in one locked map, which slots and queue own jointly, so a slot may outlive its queue.
 */
#include <zinq/branch/finalize_queue.hpp>

#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include <zinq/core/error/network_error.hpp>
#include <zinq/runtime/notify.hpp>
#include <zinq/runtime/poison_mutex.hpp>

namespace zinq::branch {
namespace detail {

struct FinalizeWaiter {
  WaiterRank rank;
  runtime::Notify notifier;  // shared with the waiting caller; holds one pending signal
};

struct FinalizeQueueEntry {
  std::vector<FinalizeWaiter> waiters;  // order carries no meaning
  // Taken under the map lock, so it is unique among the waiters of an entry; it serves both as
  // their identity and to break ties. It starts at 0 again when the entry is dropped and made
  // anew.
  std::uint64_t next_sequence = 0;
  bool busy = false;

  void signal_all() const {
    for (const FinalizeWaiter& w : waiters) w.notifier.notify_one();
  }
};

using EntryMap = std::unordered_map<std::string, FinalizeQueueEntry>;

// The map shared by a queue and its slots. Invariant: an entry exists only while it is busy or
// has waiters.
struct FinalizeShared {
  runtime::PoisonMutex<EntryMap> entries{"finalize queue map"};

  // A poisoned lock ends the process, so callers have no error to handle. The guard must be gone
  // before a coroutine suspends, or every other target would be blocked too; acquire scopes its
  // guards for this.
  runtime::PoisonMutex<EntryMap>::Guard lock() {
    auto guard = entries.lock();
    if (!guard) {
      std::fputs("finalize queue map lock poisoned\n", stderr);
      std::abort();
    }
    return std::move(*guard);
  }
};

// A lower number goes first, and each full ageing step waited takes one off, down to 0. With
// priority 10 and a step of 1000 ms, a wait of 3500 ms gives 10 - 3 = 7 and one of 12 s gives 0. A
// step of 0 turns ageing off.
std::uint64_t effective_priority(const WaiterRank& w, runtime::Clock::time_point now,
                                 std::uint64_t aging_step_ms) {
  auto waited = now - w.enqueued_at;
  // If `now` lies before the time of enqueuing, a negative wait cast to unsigned would become a
  // huge boost.
  if (waited < runtime::Clock::duration::zero()) waited = runtime::Clock::duration::zero();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(waited);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(waited - secs);
  const std::uint64_t waited_ms = static_cast<std::uint64_t>(secs.count()) * 1000 +
                                  static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
  const std::uint64_t boost = aging_step_ms == 0 ? 0 : waited_ms / aging_step_ms;
  return w.priority > boost ? w.priority - boost : 0;
}

namespace {

// Needs at least one item, as the first is read unchecked. Equal priorities go to the lower
// sequence, so the earlier arrival wins whatever the order of the items.
template <class Rank>
std::size_t best_of(std::span<const Rank> items, auto rank_of, runtime::Clock::time_point now,
                    std::uint64_t aging_step_ms) {
  std::size_t best = 0;
  std::uint64_t best_priority = effective_priority(rank_of(items[0]), now, aging_step_ms);
  for (std::size_t i = 1; i < items.size(); ++i) {
    const WaiterRank& r = rank_of(items[i]);
    const std::uint64_t p = effective_priority(r, now, aging_step_ms);
    if (p < best_priority || (p == best_priority && r.sequence < rank_of(items[best]).sequence)) {
      best = i;
      best_priority = p;
    }
  }
  return best;
}

// Takes the waiter `sequence` out of the entry of `target`; returns how many waiters the
// entry had before. An idle entry left with waiters has them all woken, so the slot is passed
// on; one left with neither holder nor waiters goes away.
std::size_t withdraw(FinalizeShared& shared, std::string_view target, std::uint64_t sequence) {
  auto map = shared.lock();
  auto it = map->find(std::string(target));
  if (it == map->end()) return 0;
  FinalizeQueueEntry& entry = it->second;
  const std::size_t before = entry.waiters.size();
  std::erase_if(entry.waiters,
                [&](const FinalizeWaiter& w) { return w.rank.sequence == sequence; });
  // A busy entry is left alone: its holder will wake the waiters or erase it on release.
  if (!entry.busy) {
    if (entry.waiters.empty()) {
      map->erase(it);
    } else {
      // The waiter leaving may have used up the signal that announced the free slot; without a new
      // one the others could sleep on until their time runs out.
      entry.signal_all();
    }
  }
  return before;
}

// Withdraws the caller's waiter when its acquire ends without the slot, however it ends.
class WaitGuard {
 public:
  WaitGuard(std::shared_ptr<FinalizeShared> shared, std::string_view target,
            std::uint64_t sequence)
      : shared_(std::move(shared)), target_(target), sequence_(sequence) {}
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;
  ~WaitGuard() {
    if (armed_) withdraw(*shared_, target_, sequence_);
  }
  void disarm() { armed_ = false; }
  // Withdraws now; the target's waiter count before.
  std::size_t withdraw_now() {
    armed_ = false;
    return withdraw(*shared_, target_, sequence_);
  }

 private:
  std::shared_ptr<FinalizeShared> shared_;
  // Only a view, so the string must outlive the guard. In acquire it is the coroutine's own
  // parameter, which is destroyed after the locals.
  std::string_view target_;
  std::uint64_t sequence_;
  bool armed_ = true;
};

}  // namespace

std::size_t best_waiter(std::span<const WaiterRank> waiters, runtime::Clock::time_point now,
                        std::uint64_t aging_step_ms) {
  return best_of(waiters, [](const WaiterRank& w) -> const WaiterRank& { return w; }, now,
                 aging_step_ms);
}

}  // namespace detail

using detail::FinalizeQueueEntry;
using detail::FinalizeWaiter;

FinalizeSlot& FinalizeSlot::operator=(FinalizeSlot&& other) noexcept {
  if (this != &other) {
    // The slot held so far is given up before the other is taken over; otherwise its target would
    // stay busy for good.
    release();
    target_ = std::move(other.target_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

void FinalizeSlot::release() {
  // Emptying the member first makes a second release do nothing. The local also keeps the mutex
  // alive until `map`, declared later and so destroyed earlier, has unlocked it.
  auto shared = std::move(shared_);
  if (!shared) return;
  auto map = shared->lock();
  auto it = map->find(target_);
  if (it == map->end()) return;
  it->second.busy = false;
  if (it->second.waiters.empty()) {
    map->erase(it);
  } else {
    it->second.signal_all();
  }
}

FinalizeQueue::FinalizeQueue(std::uint64_t max_waiters_per_target, std::uint64_t aging_step_ms,
                             runtime::Clock::duration wait_limit, MonotonicNow now)
    : max_waiters_(max_waiters_per_target),
      aging_step_ms_(aging_step_ms),
      wait_limit_(wait_limit),
      now_(now ? std::move(now) : MonotonicNow([] { return runtime::Clock::now(); })),
      shared_(std::make_shared<detail::FinalizeShared>()) {}

// Yields the slot, or a backpressure error when the waiters are at their limit or the wait runs
// out. Each wake-up is only a hint: the caller looks at the entry again under the lock and takes
// the slot only if it is idle and the caller ranks best at that moment.
asio::awaitable<std::expected<FinalizeSlot, core::SystemError>> FinalizeQueue::acquire(
    std::string target, std::uint64_t priority) {
  using Result = std::expected<FinalizeSlot, core::SystemError>;
  auto backpressure = [this](std::uint64_t depth) -> Result {
    return std::unexpected(core::NetworkError::FinalizeQueueBackpressure{depth, max_waiters_});
  };
  runtime::Notify notifier;
  std::uint64_t sequence = 0;
  {
    auto map = shared_->lock();
    FinalizeQueueEntry& entry = (*map)[target];
    // An idle entry that still has waiters is between holders, and a newcomer must queue rather
    // than overtake them. An entry just created passes this test, so it is never left idle and
    // empty.
    if (!entry.busy && entry.waiters.empty()) {
      entry.busy = true;
      co_return FinalizeSlot(target, shared_);
    }
    // The holder is not counted: a limit of 2 allows one holder and two waiters.
    if (entry.waiters.size() >= max_waiters_) co_return backpressure(entry.waiters.size());
    sequence = entry.next_sequence++;
    entry.waiters.push_back({{priority, sequence, now_()}, notifier});
  }
  detail::WaitGuard guard(shared_, target, sequence);
  // Fixed once, so wake-ups that lead to nothing do not lengthen the wait.
  const auto deadline = now_() + wait_limit_;
  for (;;) {
    if (!co_await signalled_before(notifier, deadline)) break;
    auto map = shared_->lock();
    auto it = map->find(target);
    if (it == map->end()) {
      // Our own waiter keeps the entry alive, so this cannot happen; take the slot anyway.
      (*map)[target].busy = true;
      guard.disarm();
      co_return FinalizeSlot(target, shared_);
    }
    FinalizeQueueEntry& entry = it->second;
    if (entry.busy) continue;
    const std::size_t best = detail::best_of(
        std::span<const FinalizeWaiter>(entry.waiters),
        [](const FinalizeWaiter& w) -> const detail::WaiterRank& { return w.rank; }, now_(),
        aging_step_ms_);
    if (entry.waiters[best].rank.sequence == sequence) {
      entry.waiters.erase(entry.waiters.begin() + static_cast<std::ptrdiff_t>(best));
      entry.busy = true;
      guard.disarm();
      co_return FinalizeSlot(target, shared_);
    }
    // This caller has used its own signal without taking the slot, so it passes the news to the
    // one who should. If that one has a signal pending already, the two merge into one.
    entry.waiters[best].notifier.notify_one();
  }
  // The depth reported still includes this caller, as it is counted before the removal.
  co_return backpressure(guard.withdraw_now());
}

asio::awaitable<bool> FinalizeQueue::signalled_before(const runtime::Notify& notifier,
                                                      runtime::Clock::time_point deadline) const {
  // Kept out of acquire's loop, so no local of that loop lives across a suspension.
  const auto remaining = deadline - now_();
  // A deadline already reached counts as a time-out even if a signal is pending; the withdrawal
  // that follows wakes the remaining waiters of an idle entry.
  if (remaining <= runtime::Clock::duration::zero()) co_return false;
  auto woke = co_await runtime::first_of(notifier.notified(), runtime::sleep_for(remaining));
  co_return woke.index() == 0;
}

void FinalizeQueue::cancel_wait(std::string_view target, std::uint64_t sequence) {
  detail::withdraw(*shared_, target, sequence);
}

std::size_t FinalizeQueue::waiter_count(std::string_view target) const {
  auto map = shared_->lock();
  auto it = map->find(std::string(target));
  return it == map->end() ? 0 : it->second.waiters.size();
}

bool FinalizeQueue::has_entry(std::string_view target) const {
  auto map = shared_->lock();
  return map->contains(std::string(target));
}

std::shared_ptr<FinalizeQueue> finalize_queue_new() {
  return finalize_queue_with_limits(FinalizeQueue::kMaxWaitersPerTarget,
                                    FinalizeQueue::kAgingStepMs, FinalizeQueue::kWaitLimit);
}

std::shared_ptr<FinalizeQueue> finalize_queue_with_limits(std::uint64_t max_waiters_per_target,
                                                          std::uint64_t aging_step_ms,
                                                          runtime::Clock::duration wait_limit) {
  return std::make_shared<FinalizeQueue>(max_waiters_per_target, aging_step_ms, wait_limit);
}

}  // namespace zinq::branch
