#include "zinq/workspaces/master_key.hpp"

#include <array>
#include <cstdint>

namespace zinq::workspaces {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<WorkspaceMasterKey, std::string> parse_wmk_hex(std::string_view text) {
  if (text.size() != kWmkHexLength) {
    return std::unexpected("invalid WMK hex length: expected " + std::to_string(kWmkHexLength) +
                           ", got " + std::to_string(text.size()));
  }
  WorkspaceMasterKey key;
  auto bytes = key.mutable_view();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      key.wipe();
      return std::unexpected(std::string("invalid hex in WMK: invalid digit found in string"));
    }
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return key;
}

std::string wmk_to_hex(const WorkspaceMasterKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(kWmkHexLength);
  for (std::uint8_t b : key.view()) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0f];
  }
  return text;
}

}  // namespace zinq::workspaces
