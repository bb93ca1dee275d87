/*
 * Hashes two byte strings with BLAKE3 and returns the start of the digest as lower-case hex.
 */
#include <zinq/core/rhi_hex.hpp>

#include <zinq/core/blake3.hpp>

namespace zinq::core {

std::string rhi_hex(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::uint8_t kSeparator[] = {0x00};
  Blake3Hasher hasher;
  hasher.update(first);
  // Without a byte between them, "ab" with "c" and "a" with "bc" would hash the same input.
  hasher.update(std::span<const std::uint8_t>(kSeparator));
  hasher.update(second);
  const Blake3Digest digest = hasher.finalize();
  std::string out;
  out.reserve(kRhiHexLength);
  // Each digest byte gives two digits, so half the text length is read.
  for (std::size_t i = 0; i < kRhiHexLength / 2; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string rhi_hex(std::string_view first, std::string_view second) {
  return rhi_hex(std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()),
                 std::span(reinterpret_cast<const std::uint8_t*>(second.data()), second.size()));
}

}  // namespace zinq::core
