// The duration text of the benchmark's console output: the duration in the largest of the
// units s, ms, µs and ns in which its whole part is at least 1, with exactly two decimals, a
// remainder of half a unit of the last decimal or more rounding up (1.5 s gives "1.50s",
// 12.3456 ms gives "12.35ms", zero gives "0.00ns"). The unit is chosen before rounding, so
// 999.996 ms reads "1000.00ms". A negative duration reads as zero.
#pragma once

#include <chrono>
#include <string>

namespace zinq::bench {

[[nodiscard]] std::string format_duration_with_unit(std::chrono::nanoseconds duration);

// The duration in seconds, its whole seconds and its nanoseconds added apart (no rounding of
// the whole part through a double's nanosecond count).
[[nodiscard]] double seconds_of(std::chrono::nanoseconds duration);

}  // namespace zinq::bench
