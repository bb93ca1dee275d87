// Multibase: text whose first character names its base. Decoded here: "z" base58btc, "f"/"F"
// base16, "b"/"B" base32, "c"/"C" base32 with padding, "m"/"M" base64 without/with padding,
// "u"/"U" base64url without/with padding. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zinq::core {

// Longest multibase text accepted; identifiers are far shorter, and the bound keeps the
// quadratic base58 decoding cheap on hostile input.
inline constexpr std::size_t kMaxMultibaseTextBytes = 4096;

// The decoded bytes, or the decoder's own error text ("empty input", "unsupported multibase
// prefix 'x'", "invalid base58btc character '0' at offset 3", ...).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> multibase_decode(
    std::string_view text);

}  // namespace zinq::core
