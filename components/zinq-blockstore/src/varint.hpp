// Unsigned LEB128 numbers of the quad-block format: 7 bits per byte, least significant group
// first, the high bit set on every byte but the last, at most 10 bytes for 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zinq::blockstore::detail {

inline void write_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

struct Varint {
  std::uint64_t value;
  std::size_t length;
};

// Reads at `pos`. Fails when the input ends before the last byte, or when a tenth byte would
// carry bits beyond 64. Over-long encodings (0x80 0x00) are accepted.
inline std::optional<Varint> read_varint(std::span<const std::uint8_t> bytes, std::size_t pos) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (pos + i >= bytes.size()) return std::nullopt;
    const std::uint8_t b = bytes[pos + i];
    if (i == 9 && b > 1) return std::nullopt;
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return Varint{value, i + 1};
  }
  return std::nullopt;
}

}  // namespace zinq::blockstore::detail
