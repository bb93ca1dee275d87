// xsd:dateTime values: reading the lexical forms, the field accessors, NOW and ADJUST. The date
// and time of a value are those written; the offset stands beside them and is applied only by
// ADJUST.
#include <zinq/executor/builtin.hpp>

#include <chrono>
#include <cstdio>

#include <date/date.h>

namespace zinq::executor {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
std::optional<unsigned> fixed_digits(std::string_view text, std::size_t& pos, std::size_t n) {
  // `pos` moves only when all `n` digits were read, so a failed call leaves the cursor where it
  // was. Every caller asks for two digits, far from overflowing `value`.
  if (pos + n > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (!digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return value;
}

// Steps over `c` when it stands at `pos`; otherwise the cursor stays put. The end of the text
// counts as a mismatch.
bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The calendar holds years up to 32767 either side of zero; longer years are refused.
constexpr std::size_t kMaxYearDigits = 5;
// Five digits can still spell up to 99999, so the value is checked as well as the length.
constexpr std::int64_t kMaxYear = 32767;

// The remainder keeps the result at exactly two digits whatever `v` is.
std::string two(unsigned v) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02u", v % 100);
  return buffer;
}

// Pads to four digits and adds a sign outside 0 to 9999: 44 gives "0044", -44 gives "-0044" and
// 12345 gives "+12345".
std::string year_text(std::int64_t year) {
  char buffer[32];
  if (year >= 0 && year <= 9999) {
    std::snprintf(buffer, sizeof buffer, "%04lld", static_cast<long long>(year));
  } else {
    std::snprintf(buffer, sizeof buffer, "%c%04lld", year < 0 ? '-' : '+',
                  static_cast<long long>(year < 0 ? -year : year));
  }
  return buffer;
}

// Takes hours, minutes and seconds out of the one count: 49530 gives 13:45:30. Neither the
// fraction nor the offset is included; `format_rfc3339` appends them.
std::string local_text(const ParsedDateTime& v) {
  const unsigned s = v.seconds_of_day;
  return year_text(v.year) + "-" + two(v.month) + "-" + two(v.day) + "T" + two(s / 3600) + ":" +
         two(s / 60 % 60) + ":" + two(s % 60);
}

// Uses the shortest of three, six or nine digits that loses nothing: 500000000 gives ".500",
// 250000 gives ".000250" and 1500 gives ".000001500". Zero gives no point at all.
std::string fraction_text(std::uint32_t nanoseconds) {
  if (nanoseconds == 0) return {};
  char buffer[16];
  if (nanoseconds % 1'000'000 == 0) {
    std::snprintf(buffer, sizeof buffer, ".%03u", nanoseconds / 1'000'000);
  } else if (nanoseconds % 1'000 == 0) {
    std::snprintf(buffer, sizeof buffer, ".%06u", nanoseconds / 1'000);
  } else {
    std::snprintf(buffer, sizeof buffer, ".%09u", nanoseconds);
  }
  return buffer;
}

// The sign is split off first so that the divisions work on a positive number: -19800 gives
// "-05:30". Zero is written "+00:00".
std::string offset_text(std::int32_t offset) {
  const std::int32_t magnitude = offset < 0 ? -offset : offset;
  return std::string(offset < 0 ? "-" : "+") + two(static_cast<unsigned>(magnitude / 3600)) + ":" +
         two(static_cast<unsigned>(magnitude / 60 % 60));
}

TermPattern datetime_literal(std::string text) {
  return typed_literal(std::move(text), vocab::kXsdDateTime);
}

}  // namespace

// A single cursor, `pos`, moves through the text from left to right and the first piece that does
// not fit ends the call. Spaces are not skipped; `xsd_cast` trims before calling.
std::optional<ParsedDateTime> parse_xsd_datetime_text(std::string_view text) {
  // One reader for the accepted forms: date "T" time, an optional fraction, and an optional
  // zone ("Z" or a signed hours:minutes offset). Anything before or after is refused.
  ParsedDateTime out;
  std::size_t pos = 0;
  bool negative_year = false;
  if (pos < text.size() && text[pos] == '-') {
    negative_year = true;
    ++pos;
  }
  const std::size_t year_start = pos;
  while (pos < text.size() && digit(text[pos])) ++pos;
  const std::size_t year_digits = pos - year_start;
  // The lower limit refuses short years such as "44", which must be written "0044". The upper one
  // also keeps the sum below small.
  if (year_digits < 4 || year_digits > kMaxYearDigits) return std::nullopt;
  std::int64_t year = 0;
  for (std::size_t i = year_start; i < pos; ++i) year = year * 10 + (text[i] - '0');
  if (year > kMaxYear) return std::nullopt;
  out.year = negative_year ? -year : year;
  if (!expect(text, pos, '-')) return std::nullopt;
  const auto month = fixed_digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  const auto day = fixed_digits(text, pos, 2);
  if (!day || !expect(text, pos, 'T')) return std::nullopt;
  const auto hour = fixed_digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = fixed_digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  const auto second = fixed_digits(text, pos, 2);
  if (!second) return std::nullopt;
  // Hour 24 and second 60 are refused, which keeps `seconds_of_day` below 86400.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // Lets the calendar check the month and the length of the month, leap years included: 2024-02-29
  // passes, 2023-02-29 does not.
  const date::year_month_day ymd{date::year{static_cast<int>(out.year)}, date::month{*month},
                                 date::day{*day}};
  if (!ymd.ok()) return std::nullopt;
  out.month = *month;
  out.day = *day;
  out.seconds_of_day = *hour * 3600 + *minute * 60 + *second;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::uint32_t nanos = 0;
    while (pos < text.size() && digit(text[pos])) {
      // Digits past the ninth are below a nanosecond and dropped.
      if (pos - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
    }
    const std::size_t n = pos - start;
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" leaves 25 after two digits, and seven
    // multiplications by ten make it 250000000. With nine digits or more the loop does not run.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    out.nanoseconds = nanos;
  }
  // A value without a zone is complete here, and `has_offset` is not set. The accessors and
  // `datetime_adjust` treat that differently from an offset of zero. Past this line `text[pos]` is
  // within the text.
  if (pos == text.size()) return out;
  if (text[pos] == 'Z') {
    ++pos;
    out.has_offset = true;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const bool negative = text[pos] == '-';
    ++pos;
    const auto oh = fixed_digits(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    const auto om = fixed_digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // Seconds east of UTC: "+05:30" gives 19800 and "-05:30" gives -19800.
    const auto magnitude = static_cast<std::int32_t>(*oh * 3600 + *om * 60);
    out.has_offset = true;
    out.offset = negative ? -magnitude : magnitude;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;
  return out;
}

// The datatype must be xsd:dateTime itself; a plain string that looks like a date-time gives no
// value. The text is read untrimmed.
std::optional<ParsedDateTime> parse_xsd_datetime(const TermPattern& t) {
  const auto* literal = as_literal(t);
  if (!literal || !has_datatype(*literal, vocab::kXsdDateTime)) return std::nullopt;
  return parse_xsd_datetime_text(literal->value);
}

// Writes `offset` without looking at `has_offset`, so it suits only values that have a zone; both
// callers in this file set the flag first.
std::string format_rfc3339(const ParsedDateTime& value) {
  return local_text(value) + fraction_text(value.nanoseconds) + offset_text(value.offset);
}

// A null `zone` removes the offset and shifts nothing. Otherwise `zone` is any literal whose text
// is "Z", "z" or a six-character offset such as "+02:00"; its datatype is not looked at.
std::optional<TermPattern> datetime_adjust(const TermPattern& value, const TermPattern* zone) {
  auto v = parse_xsd_datetime(value);
  if (!v) return std::nullopt;
  if (!zone) return datetime_literal(local_text(*v));
  const auto* literal = as_literal(*zone);
  if (!literal) return std::nullopt;
  const std::string_view z = literal->value;
  std::int32_t target = 0;
  if (z == "Z" || z == "z") {
    target = 0;
  } else {
    if (z.size() != 6 || (z[0] != '+' && z[0] != '-')) return std::nullopt;
    std::size_t pos = 1;
    const auto h = fixed_digits(z, pos, 2);
    pos = 4;  // the separator is not examined
    const auto m = fixed_digits(z, pos, 2);
    if (!h || !m) return std::nullopt;
    const auto magnitude = static_cast<std::int32_t>(*h * 3600 + *m * 60);
    // An offset must stay below one full day, so "+24:00" gives no value.
    if (magnitude > 86399) return std::nullopt;
    target = z[0] == '-' ? -magnitude : magnitude;
  }
  if (v->has_offset) {
    // Same instant, shown at the new offset.
    const date::sys_days days{date::year_month_day{date::year{static_cast<int>(v->year)},
                                                   date::month{v->month}, date::day{v->day}}};
    // Subtracting the old offset gives UTC and adding the target gives the new local time.
    // 2024-01-01T01:00:00+02:00 moved to -05:00 goes back seven hours, to 2023-12-31T18:00:00.
    const std::int64_t local = static_cast<std::int64_t>(days.time_since_epoch().count()) * 86400 +
                               v->seconds_of_day;
    const std::int64_t shifted = local - v->offset + target;
    std::int64_t day_count = shifted / 86400;
    std::int64_t second = shifted % 86400;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. A
    // `shifted` of -1 gives day 0 and second -1, corrected here to day -1 and second 86399.
    if (second < 0) {
      second += 86400;
      --day_count;
    }
    const date::year_month_day ymd{date::sys_days{date::days{day_count}}};
    if (!ymd.ok()) return std::nullopt;
    v->year = static_cast<int>(ymd.year());
    v->month = static_cast<unsigned>(ymd.month());
    v->day = static_cast<unsigned>(ymd.day());
    v->seconds_of_day = static_cast<std::uint32_t>(second);
  }
  // A value that had no offset skips the shift above: its date and time stay as written and only
  // gain the target offset.
  v->has_offset = true;
  v->offset = target;
  return datetime_literal(format_rfc3339(*v));
}

// The field accessors and NOW, called from the dispatcher.
std::optional<TermPattern> datetime_field(algebra::BuiltinFunction function, const TermPattern& t) {
  using algebra::BuiltinFunction;
  // Fields come from the date and time as written, not from UTC: the hours of 01:00:00+02:00 are
  // 1.
  const auto v = parse_xsd_datetime(t);
  if (!v) return std::nullopt;
  switch (function) {
    case BuiltinFunction::Year: return integer_literal(v->year);
    case BuiltinFunction::Month: return integer_literal(v->month);
    case BuiltinFunction::Day: return integer_literal(v->day);
    case BuiltinFunction::Hours: return integer_literal(v->seconds_of_day / 3600);
    case BuiltinFunction::Minutes: return integer_literal(v->seconds_of_day / 60 % 60);
    case BuiltinFunction::Seconds: {
      const unsigned whole = v->seconds_of_day % 60;
      // `decimal_text` writes integral values without a fraction, so whole seconds get their ".0"
      // here: 5 gives "5.0". With 250000000 nanoseconds the line below gives "5.25".
      if (v->nanoseconds == 0) {
        return typed_literal(integer_text(whole) + ".0", vocab::kXsdDecimal);
      }
      return typed_literal(decimal_text(whole + v->nanoseconds / 1e9), vocab::kXsdDecimal);
    }
    case BuiltinFunction::Timezone: {
      // No zone means no value here, while `Tz` answers the same case with an empty string.
      if (!v->has_offset) return std::nullopt;
      // Parts that are zero are left out: -19800 gives "-PT5H30M" and 3600 gives "PT1H". An offset
      // of zero would leave nothing after "PT", so "0S" is added.
      const std::int32_t s = v->offset < 0 ? -v->offset : v->offset;
      const std::int32_t h = s / 3600;
      const std::int32_t m = s % 3600 / 60;
      std::string text = v->offset < 0 ? "-PT" : "PT";
      if (h > 0) text += std::to_string(h) + "H";
      if (m > 0) text += std::to_string(m) + "M";
      if (h == 0 && m == 0) text += "0S";
      return typed_literal(std::move(text), vocab::kXsdDayTimeDuration);
    }
    case BuiltinFunction::Tz:
      if (!v->has_offset) return string_literal("");
      // The text does not record how a zero offset was spelled, so "+00:00" also comes back as
      // "Z".
      if (v->offset == 0) return string_literal("Z");
      return string_literal(offset_text(v->offset));
    default:
      return std::nullopt;
  }
}

// Reads the clock on every call, so two calls can give different values.
TermPattern now_datetime() {
  const auto now = std::chrono::system_clock::now();
  // Rounds down to midnight rather than toward zero, so the time since midnight is never negative,
  // even for a clock set before 1970.
  const auto days = date::floor<date::days>(now);
  const date::year_month_day ymd{days};
  const auto since_midnight =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - date::sys_time<date::days>(days));
  ParsedDateTime v;
  v.year = static_cast<int>(ymd.year());
  v.month = static_cast<unsigned>(ymd.month());
  v.day = static_cast<unsigned>(ymd.day());
  const auto nanos = since_midnight.count();
  // Splits the nanoseconds since midnight into whole seconds, below 86400, and the rest, below one
  // second; both fit 32 bits.
  v.seconds_of_day = static_cast<std::uint32_t>(nanos / 1'000'000'000);
  v.nanoseconds = static_cast<std::uint32_t>(nanos % 1'000'000'000);
  // The system clock counts in UTC, so the result is marked as having a zone.
  v.has_offset = true;
  return datetime_literal(format_rfc3339(v));
}

}  // namespace zinq::executor
