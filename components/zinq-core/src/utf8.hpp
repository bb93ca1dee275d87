// UTF-8 decoding for the validators of this component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zinq::core::detail {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the character at `i` (i < t.size()) and sets `len` to its byte length. A malformed
// sequence (stray continuation byte, truncation, overlong form, surrogate, beyond U+10FFFF)
// gives `valid` false with `len` 1.
inline char32_t decode_utf8(std::string_view t, std::size_t i, std::size_t& len, bool& valid) {
  const auto b0 = static_cast<std::uint8_t>(t[i]);
  len = 1;
  valid = true;
  if (b0 < 0x80) return b0;
  valid = false;
  std::size_t n = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2; c = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3; c = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4; c = b0 & 0x07; min = 0x10000;
  } else {
    return kReplacementCharacter;
  }
  if (i + n > t.size()) return kReplacementCharacter;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<std::uint8_t>(t[i + k]);
    if ((b & 0xC0) != 0x80) return kReplacementCharacter;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacementCharacter;
  len = n;
  valid = true;
  return c;
}

inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace zinq::core::detail
