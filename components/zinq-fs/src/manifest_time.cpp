// RFC 3339 text of the manifest's `created` fields.
#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "zinq/fs/identity_manifest.hpp"

namespace zinq::fs {
namespace {

// Reads exactly `width` decimal digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  // On failure `pos` stays where it was, but `out` may hold a partial number, so callers must
  // check the result before using it.
  if (pos + width > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string format_manifest_time(ManifestTime time) {
  using namespace std::chrono;
  // Rounding down instead of towards zero keeps the time of day non-negative for dates before
  // 1970.
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const hh_mm_ss clock{floor<seconds>(time - day)};
  const auto nanos = (time - floor<seconds>(time)).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), clock.hours().count(),
                                clock.minutes().count(), clock.seconds().count());
  // The fraction takes the shortest of three, six or nine digits that loses nothing: 120,000,000
  // ns gives .120, 1,500 ns gives .000001500, and a whole second gives none.
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

std::expected<ManifestTime, std::string> parse_manifest_time(std::string_view text) {
  using namespace std::chrono;
  const auto fail = [&] {
    return std::unexpected("invalid RFC 3339 date-time '" + std::string(text) + "'");
  };
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d)) {
    return fail();
  }
  // A lower-case t or a space is accepted here, though the formatter writes T.
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return fail();
  }
  ++pos;
  if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, s)) {
    return fail();
  }
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped without rounding, which also keeps the
      // number inside 64 bits however long the fraction is.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail();
    // Scales a short fraction up to nanoseconds: .5 is read as 5 and becomes 500,000,000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, om) || oh > 23 || om > 59) {
      return fail();
    }
    offset_minutes = sign * (oh * 60 + om);
  } else {
    // A time without Z or an offset is refused, as it would name no definite instant.
    return fail();
  }
  // Text left over after the offset is an error, and so is a leap second written as 60.
  if (pos != text.size() || h > 23 || mi > 59 || s > 59) return fail();
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Catches what the digit checks let through, such as month 13 or 30 February.
  if (!ymd.ok()) return fail();
  // Nanoseconds in 64 bits reach from 1677 to 2262; keep well inside that.
  if (y < 1678 || y > 2261) return fail();
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
  // The offset is subtracted to reach UTC: 12:00:00+02:00 has 120 minutes and becomes 10:00:00Z.
  return ManifestTime{local - minutes{offset_minutes}} + nanoseconds{nanos};
}

}  // namespace zinq::fs
