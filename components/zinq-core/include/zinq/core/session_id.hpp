// SessionId: a client session named in task records, "urn:zinq:session:" and 32 lower-case
// hexadecimal digits. Only obtained by parsing its text or from 16 bytes; the text is always
// derived from the bytes. A plain value.
#pragma once

#include <array>
#include <cstring>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <zinq/core/name_error.hpp>

namespace zinq::core {

class SessionId {
 public:
  [[nodiscard]] const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  [[nodiscard]] const std::string& urn() const { return urn_; }
  // The display text: the urn.
  [[nodiscard]] const std::string& to_string() const { return urn_; }
  // "SessionId { bytes: [..], urn: "..." }"
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const SessionId& a, const SessionId& b) { return a.bytes_ == b.bytes_; }
  // By bytes (libc++ 16 gives std::array no three-way comparison).
  friend std::strong_ordering operator<=>(const SessionId& a, const SessionId& b) {
    return std::memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()) <=> 0;
  }

 private:
  friend SessionId session_id_from_bytes(const std::array<std::uint8_t, 16>& bytes);
  SessionId(const std::array<std::uint8_t, 16>& bytes, std::string urn)
      : bytes_(bytes), urn_(std::move(urn)) {}

  std::array<std::uint8_t, 16> bytes_;
  std::string urn_;
};

inline constexpr std::string_view kSessionIdPrefix = "urn:zinq:session:";

[[nodiscard]] SessionId session_id_from_bytes(const std::array<std::uint8_t, 16>& bytes);
// InvalidFormat of kind "session_id": "expected urn:zinq:session:<hex>" without the prefix,
// "expected 32 lowercase hex characters after prefix" for anything else but the prefix and 32
// hexadecimal digits of either case.
[[nodiscard]] std::expected<SessionId, NameError> parse_session_id(std::string_view text);

}  // namespace zinq::core
