// Scanners shared by all three token sets: runs, numbers, quoted bodies and block comments.
// Each takes the text and a start offset and returns an end offset; none reads past the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <zinq/tokenizer/token.hpp>

#include "char_class.hpp"

namespace zinq::tokenizer::detail {

inline std::size_t skip_class(std::string_view text, std::size_t pos, std::uint16_t classes) {
  while (pos < text.size() && has_class(byte_at(text, pos), classes)) ++pos;
  return pos;
}

inline bool is_at(std::string_view text, std::size_t pos, char c) {
  return pos < text.size() && text[pos] == c;
}

inline bool digit_at(std::string_view text, std::size_t pos) {
  return pos < text.size() && has_class(byte_at(text, pos), kDigit);
}

// The end of the line that `pos` is in: the next line feed, or the end of the text.
inline std::size_t line_end(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  const void* lf = std::memchr(text.data() + pos, '\n', text.size() - pos);
  return lf == nullptr ? text.size()
                       : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
}

enum class NumberForm { kInteger, kDecimal, kDouble };

struct NumberScan {
  NumberForm form = NumberForm::kInteger;
  std::size_t end = 0;
};

// An integer, decimal or double from `start`, which holds a digit, or "." followed by a digit.
// A "." belongs to the number only before a digit, an exponent only with at least one digit;
// no sign.
inline NumberScan scan_number(std::string_view text, std::size_t start) {
  NumberScan scan;
  std::size_t pos = skip_class(text, start, kDigit);
  if (is_at(text, pos, '.') && digit_at(text, pos + 1)) {
    pos = skip_class(text, pos + 1, kDigit);
    scan.form = NumberForm::kDecimal;
  }
  if (is_at(text, pos, 'e') || is_at(text, pos, 'E')) {
    std::size_t exp = pos + 1;
    if (is_at(text, exp, '+') || is_at(text, exp, '-')) ++exp;
    if (digit_at(text, exp)) {
      pos = skip_class(text, exp, kDigit);
      scan.form = NumberForm::kDouble;
    }
  }
  scan.end = pos;
  return scan;
}

// The kind of a scanned number in a token set.
template <class Kind>
Kind number_kind(NumberForm form, Kind integer, Kind decimal, Kind double_kind) {
  switch (form) {
    case NumberForm::kInteger:
      return integer;
    case NumberForm::kDecimal:
      return decimal;
    case NumberForm::kDouble:
      break;
  }
  return double_kind;
}

// Characters from `pos` to the end of their run: ASCII ones by `ascii_classes`, others decoded
// and tested with `accepts`.
template <class Accepts>
std::size_t scan_chars(std::string_view text, std::size_t pos, std::uint16_t ascii_classes,
                       Accepts accepts) {
  const std::size_t n = text.size();
  while (pos < n) {
    const unsigned char b = byte_at(text, pos);
    if (b < 0x80) {
      if (!has_class(b, ascii_classes)) break;
      ++pos;
      continue;
    }
    const Decoded d = decode(text, pos);
    if (d.length == 0 || !accepts(d.code_point)) break;
    pos += d.length;
  }
  return pos;
}

// A quoted text from `start` (the opening quote): returns the end just past the closing quote,
// or 0 with `bad_end` set when the text never closes (`bad_end` = end of text) or a backslash
// stands before a line feed (`bad_end` = just past that backslash). A backslash takes the next
// byte along, so an escaped quote stays inside.
inline std::size_t scan_quoted(std::string_view text, std::size_t start, char quote,
                               std::size_t& bad_end) {
  const std::size_t n = text.size();
  std::size_t pos = start + 1;
  while (pos < n) {
    const char c = text[pos];
    if (c == quote) return pos + 1;
    if (c == '\\') {
      if (pos + 1 >= n) break;
      if (text[pos + 1] == '\n') {
        bad_end = pos + 1;
        return 0;
      }
      pos += 2;
    } else {
      ++pos;
    }
  }
  bad_end = n;
  return 0;
}

// A block comment opened by "/*" at `open`: returns its end, or 0 when it never closes.
//
// The body is a sequence of units, each one character other than "*", or a "*" with the
// character after it unless that is "/"; the first "*/" at a unit boundary closes. So a "/"
// closes exactly when the run of stars before it, counted from the body's start, is odd.
//
// A search that fails reads to the end of the text; repeating it for every later "/*" would be
// quadratic. It need not be repeated: every closing candidate of a later opening whose star run
// lies wholly in its body was a candidate of the failed opening too, with the same count, and
// failed. Only the star run that directly follows the later opening can differ (the failed
// opening counted the later opening's own "*" into it), so that run is all a later opening has
// to check. `hints.unclosed_comment_at` remembers the earliest opening known to fail.
inline std::size_t scan_block_comment(LexCursor& cursor, std::size_t open) {
  const std::string_view text = cursor.text;
  const std::size_t n = text.size();
  const std::size_t body = open + 2;
  std::size_t& failed = cursor.hints.unclosed_comment_at;
  if (failed != LexCursor::Hints::kNone && open > failed) {
    std::size_t pos = body;
    while (pos < n && text[pos] == '*') ++pos;
    return is_at(text, pos, '/') && (pos - body) % 2 == 1 ? pos + 1 : 0;
  }
  std::size_t pos = body;
  while (pos < n) {
    const void* star = std::memchr(text.data() + pos, '*', n - pos);
    if (star == nullptr) break;
    pos = static_cast<std::size_t>(static_cast<const char*>(star) - text.data());
    if (is_at(text, pos + 1, '/')) return pos + 2;
    pos += 2;  // the star and the character after it are one unit
  }
  if (failed == LexCursor::Hints::kNone || open < failed) failed = open;
  return 0;
}

}  // namespace zinq::tokenizer::detail
