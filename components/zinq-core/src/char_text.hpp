// How decoders of identifiers name an offending byte in their error texts.
#pragma once

#include <string>

namespace zinq::core::detail {

// 'c' for a printable ASCII character, else the byte's value as 0xNN.
inline std::string describe_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string{'\'', c, '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'0', 'x', kHex[u >> 4], kHex[u & 0xF]};
}

}  // namespace zinq::core::detail
