// Strict UTF-8 decoding of one character and encoding of one: the one codec of the bottom layers
// (IRIs, names, commit records, lexical forms).
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zinq::iri {

// What a malformed sequence decodes as; no Unicode scalar value has it.
inline constexpr char32_t kUtf8Invalid = 0xFFFFFFFF;

// Decodes the character at `i` (i < t.size()) and sets `len` to its byte length. A malformed
// sequence (stray continuation byte, truncation, overlong form, surrogate, beyond U+10FFFF)
// decodes as kUtf8Invalid with `len` 1.
inline char32_t decode_utf8_char(std::string_view t, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<std::uint8_t>(t[i]);
  len = 1;
  if (b0 < 0x80) return b0;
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
    return kUtf8Invalid;
  }
  if (i + n > t.size()) return kUtf8Invalid;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<std::uint8_t>(t[i + k]);
    if ((b & 0xC0) != 0x80) return kUtf8Invalid;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kUtf8Invalid;
  len = n;
  return c;
}

// Appends the UTF-8 form of a Unicode scalar value.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace zinq::iri
