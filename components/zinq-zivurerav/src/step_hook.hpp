// Named points inside put and compaction at which a test can stop the process, to check that
// whatever a crash leaves behind reopens consistently. Unset outside tests: one load and a
// branch per point.
#pragma once

#include <atomic>

namespace zinq::zivurerav::detail {

using StepHook = void (*)(const char* step);

inline std::atomic<StepHook> step_hook{nullptr};

inline void step(const char* name) {
  if (StepHook hook = step_hook.load(std::memory_order_relaxed)) hook(name);
}

}  // namespace zinq::zivurerav::detail
