// DidKey: a user's or node's did:key identifier, kept as the text it was parsed from. Parsing
// checks the prefix, the base58btc multibase form and the Ed25519 multicodec prefix; it does not
// check that the key is a curve point. The reserved text "did:key:anonymous" marks an anonymous
// caller: anonymous_did makes it, parse_did_key refuses it. Immutable, safe to share.
#pragma once

#include <compare>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <zinq/core/error/security_error.hpp>
#include <zinq/core/node_id.hpp>

namespace zinq::core {

class DidKey {
 public:
  [[nodiscard]] const std::string& text() const { return text_; }

  friend bool operator==(const DidKey&, const DidKey&) = default;
  friend std::strong_ordering operator<=>(const DidKey& a, const DidKey& b) {
    return a.text_ <=> b.text_;
  }

 private:
  explicit DidKey(std::string text) : text_(std::move(text)) {}
  friend std::expected<DidKey, SecurityError> parse_did_key(std::string_view text);
  friend DidKey anonymous_did();

  std::string text_;
};

// Fails with SecurityError::InvalidDid: "expected 'did:key:' prefix, got '{}'", "expected 'z'
// (base58btc) multibase prefix", "multibase decode failed: {}", "expected 34 bytes, got {}",
// "not an Ed25519 multicodec prefix".
[[nodiscard]] std::expected<DidKey, SecurityError> parse_did_key(std::string_view text);

// The 32 key bytes of `did`. Fails with SecurityError::InvalidDid: "multibase decode failed:
// {}", "expected 34 bytes (2 prefix + 32 key), got {}", "not an Ed25519 multicodec prefix".
[[nodiscard]] std::expected<Ed25519PublicKey, SecurityError> decode_ed25519_multicodec(
    const DidKey& did);

// "did:key:anonymous".
[[nodiscard]] DidKey anonymous_did();

}  // namespace zinq::core

template <>
struct std::hash<zinq::core::DidKey> {
  std::size_t operator()(const zinq::core::DidKey& d) const noexcept {
    return std::hash<std::string>{}(d.text());
  }
};
