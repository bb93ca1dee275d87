// Lower-case hexadecimal text of bytes and the value of one hexadecimal digit: node ids, UUIDs,
// user ids, keys given as hexadecimal text.
#pragma once

#include <array>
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

namespace detail {

// The value of each byte as a hexadecimal digit of either case, -1 for any other byte. Read by
// table: ids and keys are parsed for every catalog record a node loads.
inline constexpr std::array<std::int8_t, 256> kHexDigitValue = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int d = 0; d < 10; ++d) t['0' + d] = static_cast<std::int8_t>(d);
  for (int d = 0; d < 6; ++d) {
    t['a' + d] = static_cast<std::int8_t>(10 + d);
    t['A' + d] = static_cast<std::int8_t>(10 + d);
  }
  return t;
}();

}  // namespace detail

// 0-15 for a hexadecimal digit of either case, else -1.
constexpr int hex_digit_value(char c) {
  return detail::kHexDigitValue[static_cast<unsigned char>(c)];
}

}  // namespace zinq::core
