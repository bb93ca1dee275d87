/*
 * Parses an RFC 3339 timestamp strictly, giving nullopt for whatever does not fit. The text is
 * checked by position first, then rebuilt in one normal form, and that form goes to the date
 * library, which has the last word on the calendar date.
 */
#include "zinq/workspaces/rfc3339.hpp"

#include <sstream>
#include <string>

#include <date/date.h>

namespace zinq::workspaces {
namespace {

// A range that runs past the end gives false, so callers need no length check of their own.
bool digits(std::string_view text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Does no checking: the range must already have passed digits(), as it has at each call here.
int number(std::string_view text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339_utc(std::string_view text) {
  // The shape first: the date library's parser is lenient about widths and separators.
  //   0123456789012345678
  //   YYYY-MM-DDTHH:MM:SS[.F+](Z|+HH:MM)
  if (text.size() < 20 || !digits(text, 0, 4) || text[4] != '-' || !digits(text, 5, 2) ||
      text[7] != '-' || !digits(text, 8, 2) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2) ||
      text[13] != ':' || !digits(text, 14, 2) || text[16] != ':' || !digits(text, 17, 2)) {
    return std::nullopt;
  }
  // Lowercase "t" and the space separator both become "T", so one format string fits every
  // accepted input.
  std::string normal(text.substr(0, 10));
  normal += 'T';
  normal += text.substr(11, 8);
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t end = pos + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // A point with no digit after it is refused.
    if (end == pos + 1) return std::nullopt;
    // Longer fractions are cut, not rounded: ".1234567" becomes ".123456".
    normal += text.substr(pos, std::min<std::size_t>(end - pos, 7));  // "." and 6 digits
    pos = end;
  }
  std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    // Written as a numeric offset because %Ez below reads the +HH:MM form.
    normal += "+00:00";
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) &&
             zone[3] == ':' && digits(zone, 4, 2) && number(zone, 1, 2) <= 23 &&
             number(zone, 4, 2) <= 59) {
    normal += zone;
  } else {
    return std::nullopt;
  }
  // Hours, minutes and seconds within their ranges (no leap second); the date library checks
  // the calendar date.
  if (number(text, 11, 2) > 23 || number(text, 14, 2) > 59 || number(text, 17, 2) > 59) {
    return std::nullopt;
  }

  std::istringstream in(normal);
  // The classic locale keeps the parse independent of the process's global locale.
  in.imbue(std::locale::classic());
  UtcTime value;
  in >> date::parse("%Y-%m-%dT%H:%M:%S%Ez", value);
  if (in.fail()) return std::nullopt;
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return value;
}

}  // namespace zinq::workspaces
