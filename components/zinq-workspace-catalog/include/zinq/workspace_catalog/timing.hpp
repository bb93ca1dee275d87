#pragma once
// What the catalog's background tasks take their time from: a sleep, the steady clock their
// schedules are measured on and the UTC clock of the records. The real ones by default; tests
// step all three.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include <zinq/workspace_catalog/actor.hpp>

namespace zinq::workspace_catalog {

using SteadyClock = std::chrono::steady_clock;
using Sleep = std::function<asio::awaitable<void>(SteadyClock::duration)>;

[[nodiscard]] Sleep real_sleep();

struct LoopTiming {
  Sleep sleep = real_sleep();
  std::function<SteadyClock::time_point()> steady = [] { return SteadyClock::now(); };
  UtcClock utc = system_utc_clock();
};

// Ticks at a fixed rate from its creation: the first tick() comes one period after it, each
// later one a period after the one before. Ticks that fell due while the owner was busy come
// at once, one per call, until it has caught up.
class FixedRateTimer {
 public:
  FixedRateTimer(SteadyClock::duration period, const LoopTiming& timing)
      : period_(period), timing_(timing), next_(timing.steady() + period) {}

  [[nodiscard]] asio::awaitable<void> tick() {
    const auto now = timing_.steady();
    if (next_ > now) {
      auto nap = timing_.sleep(next_ - now);
      co_await std::move(nap);
    }
    next_ += period_;
  }

 private:
  SteadyClock::duration period_;
  const LoopTiming& timing_;
  SteadyClock::time_point next_;
};

}  // namespace zinq::workspace_catalog
