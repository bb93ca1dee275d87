/*
 * Converts a session id between 16 raw bytes and its URN text, a prefix followed by 32 hex digits.
 * parse_session_id decodes the digits and rebuilds the text through session_id_from_bytes, so the
 * stored URN is in lower case even when the input used capitals.
 */
#include <zinq/core/session_id.hpp>

namespace zinq::core {
namespace {

constexpr std::string_view kKind = "session_id";
constexpr std::string_view kHex = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

NameError format_error(std::string_view text, std::string_view message) {
  return NameError::InvalidFormat{kKind, std::string(text), message};
}

}  // namespace

SessionId session_id_from_bytes(const std::array<std::uint8_t, 16>& bytes) {
  std::string urn(kSessionIdPrefix);
  for (auto b : bytes) {
    urn += kHex[b >> 4];
    urn += kHex[b & 0x0F];
  }
  return SessionId(bytes, std::move(urn));
}

std::string SessionId::debug_string() const {
  std::string out = "SessionId { bytes: [";
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i != 0) out += ", ";
    // Bytes print in decimal, so 0xff appears as 255.
    out += std::to_string(bytes_[i]);
  }
  out += "], urn: \"" + urn_ + "\" }";
  return out;
}

std::expected<SessionId, NameError> parse_session_id(std::string_view text) {
  if (!text.starts_with(kSessionIdPrefix)) {
    return std::unexpected(format_error(text, "expected urn:zinq:session:<hex>"));
  }
  constexpr std::string_view kDigits = "expected 32 lowercase hex characters after prefix";
  // An exact length keeps the reads below in range: the last one is at offset 2 * 15 + 1 = 31
  // after the prefix.
  if (text.size() != kSessionIdPrefix.size() + 32) {
    return std::unexpected(format_error(text, kDigits));
  }
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(text[kSessionIdPrefix.size() + 2 * i]);
    int lo = hex_value(text[kSessionIdPrefix.size() + 2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(format_error(text, kDigits));
    // "af" gives 10 << 4 | 15 = 175.
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return session_id_from_bytes(bytes);
}

}  // namespace zinq::core
