// Named points inside put and compaction at which a test can stop the process, to check that
// whatever a crash leaves behind reopens consistently. Unset outside tests: one load and a
// branch per point.
#pragma once

#include <atomic>
#include <cstddef>

namespace zinq::zivurerav::detail {

using StepHook = void (*)(const char* step);

inline std::atomic<StepHook> step_hook{nullptr};

inline void step(const char* name) {
  if (StepHook hook = step_hook.load(std::memory_order_relaxed)) hook(name);
}

// Points inside a batch's preparing, with the run of puts they concern, at which a test can
// throw or stall a thread: "put preparing" before each put of a run is checked and compressed,
// on the thread preparing the run; "put awaits run" when the thread placing the puts is about
// to wait for a run that another thread is still preparing.
using RunStepHook = void (*)(const char* step, std::size_t run);

inline std::atomic<RunStepHook> run_step_hook{nullptr};

inline void run_step(const char* name, std::size_t run) {
  if (RunStepHook hook = run_step_hook.load(std::memory_order_relaxed)) hook(name, run);
}

}  // namespace zinq::zivurerav::detail
