// HKDF-SHA256 (RFC 5869) as every symmetric key of the system is derived: no salt (the
// extract step keys HMAC-SHA256 with 32 zero bytes), one ASCII info label, a fixed output
// length (the age format's salted derivations run through the same code). HkdfPrk keeps the
// result of one extract so several keys can be expanded from it.
//
// Pure functions; any thread may call them. An HkdfPrk is a secret value and wipes itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <zinq/security/secret.hpp>

namespace zinq::security {

// HMAC-SHA256 (RFC 2104) of `data` under `key` (any length; a key longer than the 64-byte block
// is hashed first). The age format's header MAC is one.
[[nodiscard]] std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> data);

// The most HKDF-SHA256 can expand: 255 blocks of 32 bytes.
inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * 32;

class HkdfPrk {
 public:
  // PRK = HMAC-SHA256(key = salt, message = ikm); the system's own keys use no salt (32 zero
  // bytes); the age format salts its derivations.
  [[nodiscard]] static HkdfPrk extract(std::span<const std::uint8_t> ikm,
                                       std::span<const std::uint8_t> salt = {});

  // Fills `out` (at most kHkdfSha256MaxOutput bytes; more is a programming error that stops
  // the process) with the expansion under `info`.
  void expand_into(std::string_view info, std::span<std::uint8_t> out) const;

  template <std::size_t N>
  [[nodiscard]] SecretBytes<N> expand(std::string_view info) const {
    static_assert(N > 0 && N <= kHkdfSha256MaxOutput, "HKDF-SHA256 output length out of range");
    SecretBytes<N> out;
    expand_into(info, out.mutable_view());
    return out;
  }

 private:
  HkdfPrk() = default;
  Secret32 prk_;
};

// One extract and one expand.
template <std::size_t N>
[[nodiscard]] SecretBytes<N> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                         std::string_view info) {
  return HkdfPrk::extract(ikm).expand<N>(info);
}

}  // namespace zinq::security
