// Lower-case hexadecimal text of bytes and the value of one hexadecimal digit: node ids, UUIDs,
// user ids, keys given as hexadecimal text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zinq::core {

inline void append_lower_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

inline std::string lower_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_lower_hex(out, bytes);
  return out;
}

// 0-15 for a hexadecimal digit of either case, else -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zinq::core
