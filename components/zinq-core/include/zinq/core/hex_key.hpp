// 32-byte keys and secrets that an operator supplies as 64 hexadecimal characters in an
// environment variable. Messages name the variable and the offending offset, never the value.
// Callers should `wipe_key` a decoded key once it has been handed to where it lives.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zinq::core {

inline constexpr std::size_t kHexKeyBytes = 32;
using Key32 = std::array<std::uint8_t, kHexKeyBytes>;

// Trims Unicode white space from both ends of `value`, then decodes exactly 64 hexadecimal
// digits of either case, high nibble first. Errors (as text naming `variable_name`):
//   "{name} has invalid length ({trimmed byte length}, expected 64 hex chars)"
//   "{name} contains invalid hex at offset {even byte offset of the pair}: invalid digit found
//   in string"
[[nodiscard]] std::expected<Key32, std::string> decode_hex_env_value(
    std::string_view value, std::string_view variable_name);

// Overwrites `bytes` with zeros in a way the compiler may not remove.
void wipe_key(std::span<std::uint8_t> bytes);

}  // namespace zinq::core
