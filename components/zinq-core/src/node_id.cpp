/*
 * Builds NodeId values, each a did:key text paired with its 32-byte Ed25519 key, from raw bytes,
 * hex, did:key texts and multibase bodies, and reads parts back out. Bytes and hex meet in
 * node_id_from_bytes, did and multibase texts in did_to_node_id, and both refuse a key that is not
 * a curve point before constructing an id. The did is kept in its base58btc spelling whatever the
 * input's base was, so one key has one text.
 */
#include <zinq/core/node_id.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <zinq/core/base58.hpp>
#include <zinq/core/ed25519_point.hpp>
#include <zinq/core/multibase.hpp>

#include <zinq/core/hex_text.hpp>
#include "key_text.hpp"

namespace zinq::core {
namespace {

constexpr std::string_view kKind = "node_id";
constexpr std::string_view kNotAPoint = "not a valid Ed25519 public key (invalid curve point)";
constexpr std::string_view kExpectedHex = "expected 64 lowercase hex characters";
constexpr std::string_view kExpectedPrefix = "expected did:key: prefix";
constexpr std::string_view kMultibaseFailed = "multibase decode failed";
constexpr std::string_view kExpectedPayload =
    "expected 34-byte multicodec payload (2-byte prefix + 32-byte key)";
constexpr std::string_view kExpectedMulticodec = "expected Ed25519 multicodec prefix (0xed 0x01)";
constexpr std::string_view kExpected32Bytes = "expected 32 bytes";

NameError invalid(std::string value, std::string_view message) {
  return NameError::InvalidFormat{kKind, std::move(value), message};
}

bool is_hex_key_text(std::string_view text) {
  return text.size() == kNodeIdHexLength &&
         std::ranges::all_of(text, [](char c) { return hex_digit_value(c) >= 0; });
}

}  // namespace

std::expected<NodeId, NameError> node_id_from_bytes(const Ed25519PublicKey& bytes) {
  if (!is_ed25519_point(bytes)) {
    // Raw bytes have no text of their own to report, so the error carries them as hex.
    return std::unexpected(invalid(lower_hex(bytes), kNotAPoint));
  }
  return NodeId(did_key_from_public_key(bytes), bytes);
}

std::expected<NodeId, NameError> node_id_from_bytes(std::span<const std::uint8_t> bytes) {
  // The size must be settled before the copy below, which would write past the end of the 32-byte
  // key if given more.
  if (bytes.size() != 32) {
    return std::unexpected(invalid(lower_hex(bytes), kExpected32Bytes));
  }
  Ed25519PublicKey key{};
  std::ranges::copy(bytes, key.begin());
  // `key` has the array type, so this picks the overload above and does not call itself.
  return node_id_from_bytes(key);
}

std::expected<NodeId, NameError> parse_node_id_hex(std::string_view text) {
  if (!is_hex_key_text(text)) return std::unexpected(invalid(std::string(text), kExpectedHex));
  Ed25519PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Two digits make one byte, high half first: "ed" gives 14 << 4 | 13 = 237. The check above
    // ruled out negative digit values.
    key[i] = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]) << 4 |
                                       hex_digit_value(text[2 * i + 1]));
  }
  return node_id_from_bytes(key);
}

std::expected<NodeId, NameError> did_to_node_id(std::string_view text) {
  if (!text.starts_with(kDidKeyPrefix)) {
    return std::unexpected(invalid(std::string(text), kExpectedPrefix));
  }
  auto payload = multibase_decode(text.substr(kDidKeyPrefix.size()));
  if (!payload) return std::unexpected(invalid(std::string(text), kMultibaseFailed));
  // Must precede the two steps below: std::equal reads the payload without a bound of its own, and
  // 34 bytes less the 2-byte prefix fill the key exactly.
  if (payload->size() != kMulticodecPayloadLength) {
    return std::unexpected(invalid(std::string(text), kExpectedPayload));
  }
  if (!std::equal(kEd25519Multicodec.begin(), kEd25519Multicodec.end(), payload->begin())) {
    return std::unexpected(invalid(std::string(text), kExpectedMulticodec));
  }
  Ed25519PublicKey key{};
  std::copy(payload->begin() + 2, payload->end(), key.begin());
  if (!is_ed25519_point(key)) return std::unexpected(invalid(lower_hex(key), kNotAPoint));
  // Base58btc has one spelling per payload that starts with a nonzero byte (a leading '1'
  // would have decoded to a zero byte, which the multicodec check refused), so a "z" text is
  // already the id's canonical did and needs no encoding again; other bases are re-spelt.
  if (text[kDidKeyPrefix.size()] == 'z') return NodeId(std::string(text), key);
  return NodeId(did_key_from_public_key(key), key);
}

// Errors quote the text with the did:key prefix added, not the bare body the caller passed.
std::expected<NodeId, NameError> node_id_from_multibase_body(std::string_view body) {
  std::string text(kDidKeyPrefix);
  text += body;
  return did_to_node_id(text);
}

// Without the prefix only hex is accepted, so a bare "z6Mk" body is refused here although
// try_parse_node_id takes it.
std::expected<NodeId, NameError> parse_node_id_text(std::string_view text) {
  if (text.starts_with(kDidKeyPrefix)) return did_to_node_id(text);
  return parse_node_id_hex(text);
}

// Recognizes a bare "z6Mk" body or a hex key; a full did:key text gives nullopt. The reason for a
// failure is dropped.
std::optional<NodeId> try_parse_node_id(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  if (text.starts_with("z6Mk")) {
    auto id = node_id_from_multibase_body(text);
    return id ? std::optional<NodeId>(std::move(*id)) : std::nullopt;
  }
  if (is_hex_key_text(text)) {
    auto id = parse_node_id_hex(text);
    return id ? std::optional<NodeId>(std::move(*id)) : std::nullopt;
  }
  return std::nullopt;
}

// Bytes that are not UTF-8 and text that is not an id both come back as KeyTextError, each
// wrapping its own cause.
std::expected<NodeId, KeyTextError> node_id_from_utf8(std::span<const std::uint8_t> bytes) {
  auto text = detail::utf8_text(bytes);
  if (!text) return std::unexpected(KeyTextError{text.error()});
  auto id = parse_node_id_text(*text);
  if (!id) return std::unexpected(KeyTextError{std::move(id.error())});
  return std::move(*id);
}

NodeId zero_node_id() {
  // Derived once: every defaulted record that names a node makes one.
  static const NodeId zero = [] {
    auto id = node_id_from_bytes(Ed25519PublicKey{});
    if (!id) {
      std::fputs("the all-zero key is a valid Ed25519 point\n", stderr);
      std::abort();
    }
    return std::move(*id);
  }();
  return zero;
}

std::string node_id_to_hex(const NodeId& id) { return lower_hex(id.bytes()); }

// The result is a view, so it must not outlive `id`; calling this on a temporary leaves it
// dangling.
std::string_view node_id_did_body(const NodeId& id) {
  return std::string_view(id.did()).substr(kDidKeyPrefix.size());
}

std::string_view node_id_short_id(const NodeId& id) {
  return std::string_view(id.did()).substr(kDidKeyEd25519Prefix.size());
}

// An empty prefix matches every id. Case matters, as Base58 uses both cases as different digits.
bool node_id_matches_did_prefix(const NodeId& id, std::string_view prefix) {
  return node_id_did_body(id).starts_with(prefix);
}

bool node_id_matches_short_id(const NodeId& id, std::string_view prefix) {
  return node_id_short_id(id).starts_with(prefix);
}

// Makes no point check, so callers must do that first. The 'z' marks the text as base58btc and
// stands outside the encoded payload, which is the multicodec prefix followed by the key.
std::string did_key_from_public_key(const Ed25519PublicKey& key) {
  std::vector<std::uint8_t> payload(kEd25519Multicodec.begin(), kEd25519Multicodec.end());
  payload.insert(payload.end(), key.begin(), key.end());
  std::string out(kDidKeyPrefix);
  out += 'z';
  out += base58btc_encode(payload);
  return out;
}

}  // namespace zinq::core
