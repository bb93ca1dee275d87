// Base58 in the Bitcoin alphabet ("base58btc"): the text of did:key identifiers. Each leading
// zero byte is one leading "1"; the rest is the big-endian number in base 58. Pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zinq::core {

[[nodiscard]] std::string base58btc_encode(std::span<const std::uint8_t> bytes);

// Fails with a short description (the offending character and its offset) when `text` holds a
// character outside the alphabet. Time grows with the square of the length: callers that take
// outside input bound it first (multibase_decode does).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base58btc_decode(
    std::string_view text);

}  // namespace zinq::core
