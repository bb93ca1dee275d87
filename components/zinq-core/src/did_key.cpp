/*
 * Parses did:key text and extracts the Ed25519 public key it encodes. Both paths go through
 * decode_payload, which checks the multibase body, the exact payload length and the multicodec
 * prefix, in that order. parse_did_key keeps only the checked text, so decode_ed25519_multicodec
 * decodes the body again. Failed checks come back as InvalidDid values.
 */
#include <zinq/core/did_key.hpp>

#include <algorithm>
#include <vector>

#include <zinq/core/multibase.hpp>

#include "utf8.hpp"

namespace zinq::core {
namespace {

SecurityError invalid_did(std::string detail) {
  return SecurityError::InvalidDid{std::move(detail)};
}

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view prefix_on_boundary(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t len = 0;
    bool valid = false;
    // With a limit of 8, seven ASCII bytes and then a two-byte character give 7, since taking the
    // character would make 9. The valid flag is ignored: malformed bytes are stepped over by the
    // length reported for them.
    detail::decode_utf8(text, end, len, valid);
    if (end + len > limit) break;
    end += len;
  }
  return text.substr(0, end);
}

// Decodes the multibase body and checks the multicodec prefix; `length_message` is the
// caller's own text for a payload of the wrong length.
std::expected<std::vector<std::uint8_t>, SecurityError> decode_payload(
    std::string_view body, std::string_view length_message) {
  auto payload = multibase_decode(body);
  if (!payload) return std::unexpected(invalid_did("multibase decode failed: " + payload.error()));
  // The size must be settled first, as the comparison below reads the leading bytes with no bound
  // of its own.
  if (payload->size() != kMulticodecPayloadLength) {
    return std::unexpected(
        invalid_did(std::string(length_message) + std::to_string(payload->size())));
  }
  if (!std::equal(kEd25519Multicodec.begin(), kEd25519Multicodec.end(), payload->begin())) {
    return std::unexpected(invalid_did("not an Ed25519 multicodec prefix"));
  }
  return std::move(*payload);
}

}  // namespace

std::expected<DidKey, SecurityError> parse_did_key(std::string_view text) {
  if (!text.starts_with(kDidKeyPrefix)) {
    const std::string_view shown =
        text.size() <= kDidKeyPrefix.size() ? text : prefix_on_boundary(text, kDidKeyPrefix.size());
    return std::unexpected(invalid_did("expected '" + std::string(kDidKeyPrefix) +
                                       "' prefix, got '" + std::string(shown) + "'"));
  }
  const std::string_view body = text.substr(kDidKeyPrefix.size());
  // multibase_decode accepts other bases too; this check narrows a DID to base58btc.
  if (body.empty() || body.front() != 'z') {
    return std::unexpected(invalid_did("expected 'z' (base58btc) multibase prefix"));
  }
  if (auto payload = decode_payload(body, "expected 34 bytes, got "); !payload) {
    return std::unexpected(std::move(payload.error()));
  }
  return DidKey(std::string(text));
}

std::expected<Ed25519PublicKey, SecurityError> decode_ed25519_multicodec(const DidKey& did) {
  const std::string_view body = std::string_view(did.text()).substr(kDidKeyPrefix.size());
  auto payload = decode_payload(body, "expected 34 bytes (2 prefix + 32 key), got ");
  if (!payload) return std::unexpected(std::move(payload.error()));
  Ed25519PublicKey key{};
  // The payload is 34 bytes here, so skipping the 2 prefix bytes leaves exactly the 32 of the key.
  std::copy(payload->begin() + 2, payload->end(), key.begin());
  return key;
}

// Built directly because this text would not pass parse_did_key; decode_ed25519_multicodec answers
// it with an error, not a key.
DidKey anonymous_did() { return DidKey("did:key:anonymous"); }

}  // namespace zinq::core
