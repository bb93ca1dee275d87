#pragma once
// Puts a fault hook into the catalog stores for one scope and takes it out however the test
// ends, so that a failed assertion leaves no hook behind for the tests after it.

#include "fault_seam.hpp"

namespace zinq::catalog_core::test {

class FaultHookScope {
 public:
  explicit FaultHookScope(detail::OpenFault hook) { detail::open_fault.store(hook); }
  ~FaultHookScope() { detail::open_fault.store(nullptr); }
  FaultHookScope(const FaultHookScope&) = delete;
  FaultHookScope& operator=(const FaultHookScope&) = delete;
};

}  // namespace zinq::catalog_core::test
