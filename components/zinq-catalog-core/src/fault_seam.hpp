#pragma once
// A named point in opening at which a test can make LMDB fail with a chosen code, to check
// that environmental faults leave the store's files alone. Unset outside tests: one load and a
// branch per point.

#include <atomic>

namespace zinq::catalog_core::detail {

// Returns 0 to go on, or the LMDB (or errno) code the step fails with.
using OpenFault = int (*)(const char* step);

inline std::atomic<OpenFault> open_fault{nullptr};

inline int injected(const char* step) {
  if (OpenFault hook = open_fault.load(std::memory_order_relaxed)) return hook(step);
  return 0;
}

}  // namespace zinq::catalog_core::detail
