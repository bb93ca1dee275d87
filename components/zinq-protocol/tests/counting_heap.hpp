// The counting allocator of the protocol tests: every allocation of the test program goes
// through it (operator new is replaced once, in bounded_input_test.cpp), and a test reads the
// live and peak bytes the current thread allocated while `tracking` was on.
#pragma once

#include <cstddef>

namespace counting_heap {
extern thread_local bool tracking;
extern thread_local std::size_t live;
extern thread_local std::size_t peak;
}  // namespace counting_heap
