/*
 * Converts a workspace master key between its bytes and hex text, two digits per byte with the
 * high one first; parse errors report lengths or a fixed message, not the input, which may be a
 * key.
 */
#include "zinq/workspaces/master_key.hpp"

#include <array>
#include <cstdint>

#include <zinq/core/hex_text.hpp>

namespace zinq::workspaces {

std::expected<WorkspaceMasterKey, std::string> parse_wmk_hex(std::string_view text) {
  if (text.size() != kWmkHexLength) {
    return std::unexpected("invalid WMK hex length: expected " + std::to_string(kWmkHexLength) +
                           ", got " + std::to_string(text.size()));
  }
  WorkspaceMasterKey key;
  auto bytes = key.mutable_view();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = core::hex_digit_value(text[2 * i]);
    const int low = core::hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      // Clears the bytes already decoded before the half-filled key is dropped.
      key.wipe();
      return std::unexpected(std::string("invalid hex in WMK: invalid digit found in string"));
    }
    // For example, the digits "a3" give 10 * 16 + 3 = 163.
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return key;
}

std::string wmk_to_hex(const WorkspaceMasterKey& key) {
  return core::lower_hex(key.view());
}

}  // namespace zinq::workspaces
