/*
 * Converts instants to and from RFC 3339 style text. format_instant writes UTC with a final Z and
 * as few fraction groups as keep the value exact. parse_instant moves a Cursor once from left to
 * right, stops at the first error, and then turns the local time and its offset into UTC
 * nanoseconds.
 */
#include "zinq/protocol/instant.hpp"

#include <cstdint>
#include <limits>

namespace zinq::protocol {

namespace {

using namespace std::chrono;

// Pads with zeros up to width but never shortens a longer number. The value must not be negative,
// since the minus sign would count as a digit.
void append_digits(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// peek does not check bounds, so done must be tested first. number and expect step past the
// character they reject, so a cursor is of no further use after a failure.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  [[nodiscard]] bool done() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }
  // Exactly `width` decimal digits.
  std::expected<int, std::string> number(int width) {
    int value = 0;
    for (int i = 0; i < width; ++i) {
      if (done()) return std::unexpected("premature end of input");
      char c = text_[pos_++];
      if (c < '0' || c > '9') return std::unexpected("input contains invalid characters");
      value = value * 10 + (c - '0');
    }
    return value;
  }
  std::expected<void, std::string> expect(std::string_view allowed) {
    if (done()) return std::unexpected("premature end of input");
    if (allowed.find(text_[pos_++]) == std::string_view::npos) {
      return std::unexpected("input contains invalid characters");
    }
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string format_instant(Instant instant) {
  // floor rounds towards the past, which keeps the time of day non-negative before 1970: one
  // nanosecond before the epoch is 1969-12-31T23:59:59.999999999Z.
  auto day = floor<days>(instant);
  year_month_day date{day};
  hh_mm_ss<nanoseconds> time{instant - day};
  std::string out;
  int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999) out += y < 0 ? '-' : '+';
  append_digits(out, y < 0 ? -static_cast<std::int64_t>(y) : y, 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_digits(out, time.hours().count(), 2);
  out += ':';
  append_digits(out, time.minutes().count(), 2);
  out += ':';
  append_digits(out, time.seconds().count(), 2);
  std::int64_t nanos = time.subseconds().count();
  // The fraction takes 3, 6 or 9 digits, the fewest that lose nothing: 500,000,000 ns gives .500
  // and 1,500 ns gives .000001500. A whole second has no fraction at all.
  if (nanos != 0) {
    out += '.';
    if (nanos % 1'000'000 == 0) {
      append_digits(out, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      append_digits(out, nanos / 1'000, 6);
    } else {
      append_digits(out, nanos, 9);
    }
  }
  out += 'Z';
  return out;
}

std::expected<Instant, std::string> parse_instant(std::string_view text) {
  Cursor c(text);
  auto year = c.number(4);
  if (!year) return std::unexpected(year.error());
  if (auto r = c.expect("-"); !r) return std::unexpected(r.error());
  auto month = c.number(2);
  if (!month) return std::unexpected(month.error());
  if (auto r = c.expect("-"); !r) return std::unexpected(r.error());
  auto day = c.number(2);
  if (!day) return std::unexpected(day.error());
  if (auto r = c.expect("Tt "); !r) return std::unexpected(r.error());
  auto hour = c.number(2);
  if (!hour) return std::unexpected(hour.error());
  if (auto r = c.expect(":"); !r) return std::unexpected(r.error());
  auto minute = c.number(2);
  if (!minute) return std::unexpected(minute.error());
  if (auto r = c.expect(":"); !r) return std::unexpected(r.error());
  auto second = c.number(2);
  if (!second) return std::unexpected(second.error());
  std::int64_t nanos = 0;
  if (!c.done() && c.peek() == '.') {
    c.skip();
    int digits = 0;
    while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
      // Digits after the ninth are read but dropped, so finer fractions are cut, not rounded.
      if (digits < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++digits;
      c.skip();
    }
    if (digits == 0) {
      return std::unexpected(c.done() ? "premature end of input"
                                      : "input contains invalid characters");
    }
    // Scales a short fraction up to nanoseconds: for .5 the 5 is multiplied by ten eight times,
    // giving 500,000,000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  if (c.done()) return std::unexpected("premature end of input");
  int offset_minutes = 0;
  char sign = c.peek();
  c.skip();
  if (sign == '+' || sign == '-') {
    auto oh = c.number(2);
    if (!oh) return std::unexpected(oh.error());
    if (auto r = c.expect(":"); !r) return std::unexpected(r.error());
    auto om = c.number(2);
    if (!om) return std::unexpected(om.error());
    if (*oh > 23 || *om > 59) return std::unexpected("input is out of range");
    // Minutes ahead of UTC, positive for a plus sign. They are subtracted below, so 12:00+02:00
    // becomes 10:00 UTC.
    offset_minutes = (*oh * 60 + *om) * (sign == '-' ? -1 : 1);
  } else if (sign != 'Z' && sign != 'z') {
    return std::unexpected("input contains invalid characters");
  }
  if (!c.done()) return std::unexpected("trailing input");

  // Building the date does not validate it; ok() then catches days such as 30 February before
  // sys_days turns the date into a day count.
  year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                      std::chrono::day(*day)};
  // A leap second (60) is not representable; refuse it like any other impossible time.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) {
    return std::unexpected("input is out of range");
  }
  std::int64_t seconds = static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) *
                             86'400 +
                         *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  // The limit is one second short of what int64_t nanoseconds can hold, leaving room for the
  // fraction so that the final multiplication and addition cannot overflow. Many four-digit years
  // lie beyond it, and a date in the year 3000 is refused.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds > kLimit || seconds < -kLimit) return std::unexpected("input is out of range");
  return Instant(nanoseconds(seconds * 1'000'000'000 + nanos));
}

}  // namespace zinq::protocol
