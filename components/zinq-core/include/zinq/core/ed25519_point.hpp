// Whether 32 bytes are the compressed form of a point on the Ed25519 curve: the y coordinate
// (little-endian, below the field prime 2^255 - 19) with the sign of x in the top bit, as
// RFC 8032 section 5.1.3 decodes it. Small-order points count: the all-zero key (y = 0) is a
// point and is the default node id. A pure function, safe from any thread.
#pragma once

#include <array>
#include <cstdint>

namespace zinq::core {

[[nodiscard]] bool is_ed25519_point(const std::array<std::uint8_t, 32>& compressed);

}  // namespace zinq::core
