/*
 * Decodes a key from the hex text of an environment variable, and wipes key bytes from memory.
 * White space around the value is trimmed first, then the length is checked, then the digit pairs
 * are decoded. Error texts carry the variable's name with a length or an offset, but not the
 * value, which is secret.
 */
#include <zinq/core/hex_key.hpp>

#include <openssl/crypto.h>

#include <zinq/core/hex_text.hpp>

#include "utf8.hpp"

namespace zinq::core {
namespace {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = 0;
    bool valid = false;
    const char32_t c = detail::decode_utf8(s, 0, len, valid);
    // Malformed UTF-8 ends the trim and is left for the length and digit checks of the caller.
    if (!valid || !is_unicode_white_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the first byte of the last character (at most three continuation bytes).
    std::size_t start = s.size() - 1;
    // U+3000 is E3 80 80: start moves back over both 80 bytes and stops at E3, from where the
    // three bytes decode as one character.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t len = 0;
    bool valid = false;
    const char32_t c = detail::decode_utf8(s, start, len, valid);
    // The character must reach the end of the text, or remove_suffix would cut bytes that are not
    // its own.
    if (!valid || start + len != s.size() || !is_unicode_white_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

std::expected<Key32, std::string> decode_hex_env_value(std::string_view value,
                                                       std::string_view variable_name) {
  const std::string_view hex = trim_white_space(value);
  if (hex.size() != 2 * kHexKeyBytes) {
    return std::unexpected(std::string(variable_name) + " has invalid length (" +
                           std::to_string(hex.size()) + ", expected 64 hex chars)");
  }
  Key32 key{};
  for (std::size_t i = 0; i < kHexKeyBytes; ++i) {
    const int high = hex_digit_value(hex[2 * i]);
    const int low = hex_digit_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      // Earlier pairs are already in key, so the partial secret is wiped before returning.
      wipe_key(key);
      return std::unexpected(std::string(variable_name) + " contains invalid hex at offset " +
                             std::to_string(2 * i) + ": invalid digit found in string");
    }
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

// A plain memset of memory that is not read again may be optimised away; OPENSSL_cleanse is not.
void wipe_key(std::span<std::uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace zinq::core
