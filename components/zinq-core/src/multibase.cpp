/*
 * Decodes multibase text, whose first character selects the base of the rest. multibase_decode
 * hands base58btc to its own decoder and the other bases to decode_rfc4648, one bit-packing loop
 * driven by a constant Rfc4648Base table entry. Failures are returned as text; a bad character is
 * named with its offset in the body, counted after the prefix character.
 */
#include <zinq/core/multibase.hpp>

#include <array>

#include <zinq/core/base58.hpp>

#include "char_text.hpp"

namespace zinq::core {
namespace {

// The order of the alphabet is the encoding: a character's index is its digit value, so the
// alphabet must hold 2^bits characters.
struct Rfc4648Base {
  std::string_view name;
  std::string_view alphabet;
  unsigned bits;          // per character: 4, 5 or 6
  bool case_insensitive;  // base16 and base32 accept either case
  bool padded;            // "=" padding is required to fill the last group
};

constexpr Rfc4648Base kBase16{"base16", "0123456789abcdef", 4, true, false};
constexpr Rfc4648Base kBase32{"base32", "abcdefghijklmnopqrstuvwxyz234567", 5, true, false};
constexpr Rfc4648Base kBase32Pad{"base32pad", "abcdefghijklmnopqrstuvwxyz234567", 5, true, true};
constexpr Rfc4648Base kBase64{
    "base64", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6, false, false};
constexpr Rfc4648Base kBase64Pad{"base64pad",
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                                 6, false, true};
constexpr Rfc4648Base kBase64Url{"base64url",
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                                 6, false, false};
constexpr Rfc4648Base kBase64UrlPad{
    "base64urlpad", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6, false,
    true};

int digit_of(const Rfc4648Base& base, char c) {
  // The case-insensitive alphabets are stored in lower case, so upper case is folded before the
  // lookup.
  if (base.case_insensitive && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto at = base.alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Decodes RFC 4648 text. Leftover bits of the last character must be zero, so every byte
// string has one spelling.
std::expected<std::vector<std::uint8_t>, std::string> decode_rfc4648(const Rfc4648Base& base,
                                                                     std::string_view text) {
  // Characters per full group: 2 (base16), 8 (base32), 4 (base64).
  const std::size_t group = base.bits == 4 ? 2 : base.bits == 5 ? 8 : 4;
  std::size_t end = text.size();
  if (base.padded) {
    if (text.size() % group != 0) {
      return std::unexpected(std::string(base.name) + ": length is not a multiple of " +
                             std::to_string(group));
    }
    while (end > 0 && text[end - 1] == '=') --end;
    // Padding is always shorter than a group, so a body of just "====" is refused. An '=' before
    // the final run stays in the data and fails as an invalid character.
    if (text.size() - end >= group)
      return std::unexpected(std::string(base.name) + ": bad padding");
  }
  std::vector<std::uint8_t> out;
  // Rounding down gives the exact size for valid text: 2 base64 characters carry 12 bits, which is
  // 1 byte.
  out.reserve(end * base.bits / 8);
  std::uint32_t acc = 0;
  unsigned have = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const int digit = digit_of(base, text[i]);
    if (digit < 0) {
      return std::unexpected("invalid " + std::string(base.name) + " character " +
                             detail::describe_char(text[i]) + " at offset " + std::to_string(i));
    }
    // acc holds the bits not yet written and have counts them. Base64 "YQ" has digits 24 and 16:
    // acc becomes 24 * 64 + 16 = 1552 with have = 12, then 1552 >> 4 = 97 is written and 4 zero
    // bits remain. Fewer than 8 bits are carried over, so acc cannot overflow.
    acc = (acc << base.bits) | static_cast<std::uint32_t>(digit);
    have += base.bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> have));
      acc &= (1u << have) - 1;
    }
  }
  // A final partial character must only carry zero bits, and no whole character may be left.
  if (have >= base.bits || acc != 0) {
    // Base64 "Y" alone leaves have = 6, a whole character that produced no byte; "YR" leaves acc =
    // 1, a stray bit.
    return std::unexpected(std::string(base.name) + ": invalid trailing bits");
  }
  if (base.padded) {
    // The padding must be exactly what the data length needs.
    const std::size_t groups_bytes = group * base.bits / 8;
    // Rounds the bytes up to whole groups, then converts to characters: in base64pad, 1 byte gives
    // (1 + 2) / 3 * 4 = 4.
    const std::size_t full = (out.size() + groups_bytes - 1) / groups_bytes * group;
    if (full != text.size()) return std::unexpected(std::string(base.name) + ": bad padding");
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> multibase_decode(std::string_view text) {
  if (text.empty()) return std::unexpected("empty input");
  // The limit counts the prefix character and is applied before any decoding work.
  if (text.size() > kMaxMultibaseTextBytes) {
    return std::unexpected("input longer than " + std::to_string(kMaxMultibaseTextBytes) +
                           " bytes");
  }
  const std::string_view body = text.substr(1);
  switch (text.front()) {
    case 'z':
      return base58btc_decode(body);
    // Both cases of the prefix share a table, as digit_of accepts digits of either case.
    case 'f':
    case 'F':
      return decode_rfc4648(kBase16, body);
    case 'b':
    case 'B':
      return decode_rfc4648(kBase32, body);
    case 'c':
    case 'C':
      return decode_rfc4648(kBase32Pad, body);
    // From here the case of the prefix matters: lower case means unpadded, upper case means
    // padding is required.
    case 'm':
      return decode_rfc4648(kBase64, body);
    case 'M':
      return decode_rfc4648(kBase64Pad, body);
    case 'u':
      return decode_rfc4648(kBase64Url, body);
    case 'U':
      return decode_rfc4648(kBase64UrlPad, body);
    default:
      return std::unexpected("unsupported multibase prefix " + detail::describe_char(text.front()));
  }
}

}  // namespace zinq::core
