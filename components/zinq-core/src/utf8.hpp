// UTF-8 decoding for the validators of this component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <zinq/iri/utf8.hpp>

namespace zinq::core::detail {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the character at `i` (i < t.size()) and sets `len` to its byte length. A malformed
// sequence (stray continuation byte, truncation, overlong form, surrogate, beyond U+10FFFF)
// gives `valid` false with `len` 1.
inline char32_t decode_utf8(std::string_view t, std::size_t i, std::size_t& len, bool& valid) {
  const char32_t c = iri::decode_utf8_char(t, i, len);
  valid = c != iri::kUtf8Invalid;
  return valid ? c : kReplacementCharacter;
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
