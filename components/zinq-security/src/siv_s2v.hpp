// S2V of AES-256-SIV (RFC 5297 section 2.4) over one associated-data item and the plaintext.
// OpenSSL's SIV refuses an empty plaintext, which RFC 5297 allows; the block cipher computes
// the synthetic IV of an empty block with this (the IV is then the whole sealed block).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zinq::security::detail {

// `mac_key` is the first half of the 64-byte SIV key. False only if CMAC is unavailable.
[[nodiscard]] bool siv_s2v(std::span<const std::uint8_t, 32> mac_key,
                           std::span<const std::uint8_t> associated_data,
                           std::span<const std::uint8_t> plaintext,
                           std::array<std::uint8_t, 16>& iv);

}  // namespace zinq::security::detail
