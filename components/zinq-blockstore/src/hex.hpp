// Lower-case hexadecimal text of a byte string, shared by the id types.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zinq::blockstore::detail {

inline std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace zinq::blockstore::detail
