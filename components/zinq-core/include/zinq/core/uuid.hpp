// Uuid: 16 bytes with the textual forms of RFC 9562, random (version 4) and name-based SHA-1
// (version 5) generation. A plain value, safe to copy and share.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zinq::core {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The 36-character lower-case hyphenated form.
  [[nodiscard]] std::string to_string() const;
  // Appends the same 36 characters to `out`.
  void append_text(std::string& out) const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  // Unsigned byte order, the first byte most significant.
  friend std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) {
    return std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) <=> 0;
  }
};

// Reads 32 hexadecimal digits, the 36-character hyphenated form, that form in braces (38), or
// it after "urn:uuid:" (45); digits of either case. Absent for anything else.
[[nodiscard]] std::optional<Uuid> parse_uuid(std::string_view text);

// A random (version 4) UUID from the operating system's random source.
[[nodiscard]] Uuid uuid_v4();

// The version-5 UUID of `name` under `name_space` (SHA-1 of the namespace bytes and the name).
[[nodiscard]] Uuid uuid_v5(const Uuid& name_space, std::span<const std::uint8_t> name);

}  // namespace zinq::core

template <>
struct std::hash<zinq::core::Uuid> {
  std::size_t operator()(const zinq::core::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (auto b : u.bytes) h = h * 131 + b;
    return h;
  }
};
