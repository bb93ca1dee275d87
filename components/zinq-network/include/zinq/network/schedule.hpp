#pragma once
// TickSchedule: periodic ticks for the network layer's background loops (the statement
// heartbeat, the session sweep), behind an interface so tests drive them by a clock of their
// own instead of waiting.
//
// `periodic_schedule(period)`: the first tick is due at once, then one every `period` measured
// from the start. Ticks missed while the owner was busy are not dropped: they come back to back
// until the schedule has caught up.
//
// A schedule has one owner and is not for concurrent use. `tick()` runs on the awaiting
// coroutine's executor; cancelling it (a lost race) leaves the schedule as it was, the tick
// still due.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace zinq::network {

using ScheduleClock = std::chrono::steady_clock;

class TickSchedule {
 public:
  virtual ~TickSchedule() = default;
  // Completes when the next tick is due (at once when it is overdue).
  [[nodiscard]] virtual asio::awaitable<void> tick() = 0;
};

// Makes the schedule of a loop with the given period.
using ScheduleFactory = std::function<std::unique_ptr<TickSchedule>(ScheduleClock::duration)>;

[[nodiscard]] std::unique_ptr<TickSchedule> periodic_schedule(ScheduleClock::duration period);

// The factory of `periodic_schedule`.
[[nodiscard]] ScheduleFactory steady_schedules();

}  // namespace zinq::network
