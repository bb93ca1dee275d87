// FinalizeQueue: admits merges into a target branch one at a time. A merge takes the target's
// FinalizeSlot, holds it for the whole merge and destroys it at the end, success or failure.
// While a slot is held, further acquirers of the same target wait in a bounded list; when it
// comes free, the waiter with the best ageing priority takes it (priority minus one point per
// full `aging_step_ms` waited, floored at 0; ties to the earlier arrival). Targets never wait
// for each other, and queues of different workspaces never meet.
//
// Refusals are the Network error FinalizeQueueBackpressure {depth, max}: at once when the
// target already has `max_waiters_per_target` waiters (depth = that count), and when a wait
// outlasts `wait_limit` (depth = the waiters of the target at that moment, the caller
// included). An acquire that is abandoned while it waits (its coroutine cancelled or
// destroyed) withdraws its waiter, and an idle slot is then passed on.
//
// The entry map sits behind one plain lock, never held across a wait; the queue and its slots
// share it, so a slot may be destroyed on any thread and after the queue is gone. A poisoned
// map lock stops the process with "finalize queue map lock poisoned".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <zinq/core/system_error.hpp>
#include <zinq/runtime/notify.hpp>
#include <zinq/runtime/time.hpp>

namespace zinq::branch {

namespace detail {
struct FinalizeShared;
}  // namespace detail

// The monotonic clock the queue reads (admission instants, deadlines, ageing); tests give a
// fake one. Waits themselves run on the runtime's timers.
using MonotonicNow = std::function<runtime::Clock::time_point()>;

class FinalizeSlot {
 public:
  FinalizeSlot(FinalizeSlot&& other) noexcept = default;
  FinalizeSlot& operator=(FinalizeSlot&& other) noexcept;
  FinalizeSlot(const FinalizeSlot&) = delete;
  FinalizeSlot& operator=(const FinalizeSlot&) = delete;
  // Releases the target: every waiter is woken and the best one takes the slot.
  ~FinalizeSlot() { release(); }

  [[nodiscard]] const std::string& target() const { return target_; }

 private:
  friend class FinalizeQueue;
  FinalizeSlot(std::string target, std::shared_ptr<detail::FinalizeShared> shared)
      : target_(std::move(target)), shared_(std::move(shared)) {}
  void release();

  std::string target_;
  std::shared_ptr<detail::FinalizeShared> shared_;
};

class FinalizeQueue {
 public:
  static constexpr std::uint64_t kMaxWaitersPerTarget = 4096;
  static constexpr std::uint64_t kAgingStepMs = 100;
  static constexpr std::chrono::seconds kWaitLimit{300};

  FinalizeQueue(std::uint64_t max_waiters_per_target, std::uint64_t aging_step_ms,
                runtime::Clock::duration wait_limit, MonotonicNow now = {});

  [[nodiscard]] std::uint64_t max_waiters_per_target() const { return max_waiters_; }
  [[nodiscard]] std::uint64_t aging_step_ms() const { return aging_step_ms_; }
  [[nodiscard]] runtime::Clock::duration wait_limit() const { return wait_limit_; }

  // The slot of `target` (exact bytes), or FinalizeQueueBackpressure.
  [[nodiscard]] asio::awaitable<std::expected<FinalizeSlot, core::SystemError>> acquire(
      std::string target, std::uint64_t priority);
  // Withdraws the waiter `sequence` of `target`; an idle slot is passed on to the rest.
  void cancel_wait(std::string_view target, std::uint64_t sequence);

  // Introspection: waiters of `target`, and whether the target has an entry at all.
  [[nodiscard]] std::size_t waiter_count(std::string_view target) const;
  [[nodiscard]] bool has_entry(std::string_view target) const;

 private:
  // True when `notifier` is signalled before `deadline` (on the queue's clock), else false.
  asio::awaitable<bool> signalled_before(const runtime::Notify& notifier,
                                         runtime::Clock::time_point deadline) const;

  std::uint64_t max_waiters_;
  std::uint64_t aging_step_ms_;
  runtime::Clock::duration wait_limit_;
  MonotonicNow now_;
  std::shared_ptr<detail::FinalizeShared> shared_;
};

// The standard queue: 4096 waiters per target, 100 ms ageing step, 300 s wait limit.
[[nodiscard]] std::shared_ptr<FinalizeQueue> finalize_queue_new();
[[nodiscard]] std::shared_ptr<FinalizeQueue> finalize_queue_with_limits(
    std::uint64_t max_waiters_per_target, std::uint64_t aging_step_ms,
    runtime::Clock::duration wait_limit);

[[nodiscard]] inline asio::awaitable<std::expected<FinalizeSlot, core::SystemError>>
finalize_queue_acquire(FinalizeQueue& queue, std::string target, std::uint64_t priority) {
  return queue.acquire(std::move(target), priority);
}
inline void finalize_queue_cancel_wait(FinalizeQueue& queue, std::string_view target,
                                       std::uint64_t sequence) {
  queue.cancel_wait(target, sequence);
}

namespace detail {

// What the choice of the next holder looks at.
struct WaiterRank {
  std::uint64_t priority = 0;
  std::uint64_t sequence = 0;
  runtime::Clock::time_point enqueued_at;
};

// The effective priority after ageing: priority minus whole `aging_step_ms` steps waited,
// floored at 0; no ageing when the step is 0.
[[nodiscard]] std::uint64_t effective_priority(const WaiterRank& w, runtime::Clock::time_point now,
                                               std::uint64_t aging_step_ms);
// The index of the best waiter: smallest effective priority, then smallest sequence. `waiters`
// must not be empty.
[[nodiscard]] std::size_t best_waiter(std::span<const WaiterRank> waiters,
                                      runtime::Clock::time_point now, std::uint64_t aging_step_ms);

}  // namespace detail

}  // namespace zinq::branch
