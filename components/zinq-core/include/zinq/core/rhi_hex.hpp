// A short, stable name for a pair of byte strings: 16 lower-case hexadecimal digits, the first
// 8 bytes of BLAKE3(first || 0x00 || second). The graph-store ingest uses it as the scope of a
// document's blank nodes, so the same pair always gives the same scope. The zero byte keeps
// pairs such as ("ab", "c") and ("a", "bc") apart, as long as `first` holds no zero byte.
// Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zinq::core {

inline constexpr std::size_t kRhiHexLength = 16;

[[nodiscard]] std::string rhi_hex(std::span<const std::uint8_t> first,
                                  std::span<const std::uint8_t> second);
[[nodiscard]] std::string rhi_hex(std::string_view first, std::string_view second);

}  // namespace zinq::core
