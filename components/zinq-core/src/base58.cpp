#include <zinq/core/base58.hpp>

#include <array>

#include "char_text.hpp"

namespace zinq::core {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 256> make_digits() {
  std::array<std::int8_t, 256> digits{};
  digits.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    digits[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return digits;
}
constexpr auto kDigits = make_digits();

}  // namespace

// The number is held in 32-bit limbs and digits move five at a time (58^5 < 2^32), so each
// limb is touched once per five digits rather than once per digit.
constexpr std::uint32_t kBase58Chunk = 58u * 58u * 58u * 58u * 58u;

std::string base58btc_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // The remaining bytes as big-endian limbs, the first one short when the count is not a
  // multiple of four.
  const std::size_t n = bytes.size() - zeros;
  std::vector<std::uint32_t> limbs((n + 3) / 4);
  const std::size_t pad = limbs.size() * 4 - n;
  for (std::size_t j = 0; j < n; ++j) {
    auto& limb = limbs[(j + pad) / 4];
    limb = limb << 8 | bytes[zeros + j];
  }
  // Base-58 digits, least significant first: divide by 58^5 until nothing is left.
  std::string digits;
  digits.reserve(n * 138 / 100 + 5);
  std::size_t top = 0;
  while (top < limbs.size()) {
    std::uint64_t rem = 0;
    for (std::size_t i = top; i < limbs.size(); ++i) {
      const std::uint64_t cur = rem << 32 | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(cur / kBase58Chunk);
      rem = cur % kBase58Chunk;
    }
    for (int k = 0; k < 5; ++k) {
      digits += kAlphabet[rem % 58];
      rem /= 58;
    }
    while (top < limbs.size() && limbs[top] == 0) ++top;
  }
  while (!digits.empty() && digits.back() == '1') digits.pop_back();  // the last chunk's padding
  std::string out(zeros, '1');
  out.append(digits.rbegin(), digits.rend());
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base58btc_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // The number in limbs, least significant first.
  std::vector<std::uint32_t> limbs;
  limbs.reserve((text.size() - ones) * 733 / 4000 + 2);
  for (std::size_t i = ones; i < text.size();) {
    std::uint64_t carry = 0;
    std::uint64_t scale = 1;
    for (int k = 0; k < 5 && i < text.size(); ++k, ++i) {
      const int digit = kDigits[static_cast<unsigned char>(text[i])];
      if (digit < 0) {
        return std::unexpected("invalid base58btc character " + detail::describe_char(text[i]) +
                               " at offset " + std::to_string(i));
      }
      carry = carry * 58 + static_cast<unsigned>(digit);
      scale *= 58;
    }
    for (auto& limb : limbs) {
      const std::uint64_t t = limb * scale + carry;
      limb = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    while (carry > 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry));
      carry >>= 32;
    }
  }
  // Leading zero bytes, then the number's bytes big-endian without leading zeros (the top limb
  // is never zero: a limb is only added for a nonzero carry).
  std::vector<std::uint8_t> out(ones, 0);
  out.reserve(ones + limbs.size() * 4);
  for (std::size_t i = limbs.size(); i-- > 0;) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      if (i + 1 == limbs.size() && (limbs[i] >> shift) == 0) continue;
      out.push_back(static_cast<std::uint8_t>(limbs[i] >> shift));
    }
  }
  return out;
}

}  // namespace zinq::core
