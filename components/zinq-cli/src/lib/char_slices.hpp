#pragma once
// Character counts and slices of UTF-8 texts for the shortened cells of views: a character is a
// code point (a continuation byte never starts one), so a slice never splits a character.
// Private to the client library.

#include <cstddef>
#include <string_view>

namespace zinq::cli::chars {

[[nodiscard]] inline bool continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

[[nodiscard]] inline std::size_t count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += continuation_byte(c) ? 0 : 1;
  return n;
}

// The first `n` characters.
[[nodiscard]] inline std::string_view first(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (continuation_byte(text[pos])) continue;
    if (seen == n) return text.substr(0, pos);
    ++seen;
  }
  return text;
}

// The length of the well-formed UTF-8 sequence at `pos` (lead byte at least 0x80), or 0 when the
// bytes there are no such sequence (overlong forms and surrogates included).
[[nodiscard]] inline std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (pos + len > text.size()) return 0;
  const auto b1 = static_cast<unsigned char>(text[pos + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

// The last `n` characters.
[[nodiscard]] inline std::string_view last(std::string_view text, std::size_t n) {
  if (n == 0) return text.substr(text.size());
  std::size_t seen = 0;
  for (std::size_t pos = text.size(); pos > 0; --pos) {
    if (continuation_byte(text[pos - 1])) continue;
    if (++seen == n) return text.substr(pos - 1);
  }
  return text;
}

}  // namespace zinq::cli::chars
