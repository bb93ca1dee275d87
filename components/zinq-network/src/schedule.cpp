/*
 * Deals out ticks on a fixed time grid: each due time is the previous one plus the period, so
 * lateness does not accumulate.
 */
#include "zinq/network/schedule.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zinq::network {

namespace {

class PeriodicSchedule final : public TickSchedule {
 public:
  explicit PeriodicSchedule(ScheduleClock::duration period)
      : period_(period), next_(ScheduleClock::now()) {}

  // Late callers catch up without waiting. With a 10 ms period and a stall until 35 after the tick
  // at 0, the ticks due at 10, 20 and 30 return at once and the next waits until 40.
  asio::awaitable<void> tick() override {
    if (next_ > ScheduleClock::now()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, next_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Advanced only once the tick is delivered, so a cancelled wait leaves it due.
    next_ += period_;
  }

 private:
  ScheduleClock::duration period_;
  ScheduleClock::time_point next_;
};

}  // namespace

std::unique_ptr<TickSchedule> periodic_schedule(ScheduleClock::duration period) {
  return std::make_unique<PeriodicSchedule>(period);
}

ScheduleFactory steady_schedules() {
  return [](ScheduleClock::duration period) { return periodic_schedule(period); };
}

}  // namespace zinq::network
