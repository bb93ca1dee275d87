// Small text helpers shared by the sources of this component.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <utf8proc.h>

namespace zinq::node_identity::detail {

// Walks the text one code point at a time; empty text is valid. Stopping on n <= 0 covers
// utf8proc's negative error codes and also keeps the loop from standing still.
inline bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// Upper-cases every code point (the Unicode simple case mapping). Text that is not UTF-8 is
// returned unchanged.
inline std::string unicode_upper(std::string_view text) {
  // This check is what lets the loop below use n unchecked: a negative n would move p backwards
  // and make left grow.
  if (!is_valid_utf8(text)) return std::string(text);
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    p += n;
    left -= n;
    // Four bytes hold any UTF-8 code point. The upper-case form may take a different number of
    // bytes than the input, so m, not n, gives the length to append.
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_toupper(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
  }
  return out;
}

// High nibble first, two digits a byte: 0xaf gives "af" and 0x05 gives "05".
inline std::string lower_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace zinq::node_identity::detail
