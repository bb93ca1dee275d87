// Feeds arbitrary bytes to the RFC 3339 reader. What it accepts has the RFC 3339 shape, and the
// instant written back in UTC with a six-digit fraction reads as the same instant.

#include <zinq/workspaces/rfc3339.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zinq::workspaces::parse_rfc3339_utc(text);
  if (!parsed) return 0;

  check(text.size() >= 20);
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) check(is_digit(text[i]));
  const char last = text.back();
  check(last == 'Z' || last == 'z' || is_digit(last));

  using namespace std::chrono;
  const auto day = floor<days>(*parsed);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{*parsed - day};
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999) return 0;  // an offset moved it out of four digits
  char again[40];
  std::snprintf(again, sizeof again, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", y,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()));
  auto reread = zinq::workspaces::parse_rfc3339_utc(again);
  check(reread && *reread == *parsed);
  return 0;
}
