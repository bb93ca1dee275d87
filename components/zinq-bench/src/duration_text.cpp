/*
 * Renders durations for people and as plain seconds, doing the unit choice and the rounding in
 * integers so that no floating-point error reaches the printed decimals.
 */
#include "zinq/bench/duration_text.hpp"

#include <cstdint>
#include <cstdio>

namespace zinq::bench {

std::string format_duration_with_unit(std::chrono::nanoseconds duration) {
  const auto count = duration.count();
  const std::uint64_t ns = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  struct Unit {
    std::uint64_t nanos;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\xC2\xB5s"}, {1, "ns"}};
  // Zero reaches no unit's threshold in the loop, so this starting value is what makes it print in
  // ns.
  Unit unit = kUnits[3];
  for (const Unit& u : kUnits) {
    if (ns >= u.nanos) {
      unit = u;
      break;
    }
  }
  // Hundredths of the unit, rounded half up; 128 bits, as ns * 100 can pass 2^64.
  const unsigned __int128 hundredths =
      (static_cast<unsigned __int128>(ns) * 100 + unit.nanos / 2) / unit.nanos;
  // 12,345,600 ns in ms makes (1,234,560,000 + 500,000) / 1,000,000 = 1235 hundredths, split here
  // into 12 and 35.
  const auto whole = static_cast<std::uint64_t>(hundredths / 100);
  const auto fraction = static_cast<unsigned>(hundredths % 100);
  char text[48];
  const int n = std::snprintf(text, sizeof text, "%llu.%02u%s",
                              static_cast<unsigned long long>(whole), fraction, unit.name);
  return std::string(text, static_cast<std::size_t>(n));
}

double seconds_of(std::chrono::nanoseconds duration) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return static_cast<double>(whole.count()) +
         static_cast<double>((duration - whole).count()) / 1'000'000'000.0;
}

}  // namespace zinq::bench
