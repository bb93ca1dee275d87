#include <gtest/gtest.h>

#include <chrono>

#include "zinq/bench/duration_text.hpp"

namespace zinq::bench {
namespace {

using std::chrono::nanoseconds;

TEST(DurationText, LargestWholeUnitTwoDecimalsRoundedHalfUp) {
  struct Case {
    long long ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.00ns"},
      {1, "1.00ns"},
      {999, "999.00ns"},
      {1'000, "1.00\xC2\xB5s"},
      {1'005, "1.01\xC2\xB5s"},  // half of the last decimal rounds up
      {1'004, "1.00\xC2\xB5s"},
      {12'345'600, "12.35ms"},        // 12.3456 ms
      {999'999, "1000.00\xC2\xB5s"},  // the unit is chosen before rounding
      {1'234'000'000, "1.23s"},
      {1'500'000'000, "1.50s"},
      {1'995'000'000, "2.00s"},
      {3'725'000'000'000, "3725.00s"},
      {-5, "0.00ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration_with_unit(nanoseconds(c.ns)), c.text) << c.ns << " ns";
  }
  // The largest duration stays exact (ns * 100 passes 64 bits).
  EXPECT_EQ(format_duration_with_unit(nanoseconds::max()), "9223372036.85s");
}

}  // namespace
}  // namespace zinq::bench
