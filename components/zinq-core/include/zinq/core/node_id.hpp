// NodeId: a node's Ed25519 public key, held as its 32 key bytes together with its canonical
// did:key text ("did:key:z6Mk...", 56 bytes). Written as 64 lower-case hexadecimal digits; read
// from that form (either case) or from the did:key form (any multibase base). Every constructor
// checks that the bytes are a curve point, so holding a NodeId proves it; the all-zero key is a
// point and is the default id. Immutable, cheap to copy, safe to share between threads.
//
// Every parser fails with NameError::InvalidFormat of kind "node_id", the rejected text as
// `value`, and one of the fixed messages below.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <zinq/core/name_error.hpp>
#include <zinq/core/utf8_error.hpp>

namespace zinq::core {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kDidKeyPrefix = "did:key:";
inline constexpr std::string_view kDidKeyEd25519Prefix = "did:key:z6Mk";
inline constexpr std::size_t kNodeIdHexLength = 64;
inline constexpr std::size_t kMulticodecPayloadLength = 34;
inline constexpr std::array<std::uint8_t, 2> kEd25519Multicodec = {0xED, 0x01};

class NodeId {
 public:
  // The canonical did:key text.
  [[nodiscard]] const std::string& did() const { return did_; }
  // The 32-byte compressed Ed25519 public key.
  [[nodiscard]] const Ed25519PublicKey& bytes() const { return bytes_; }

  friend bool operator==(const NodeId& a, const NodeId& b) { return a.bytes_ == b.bytes_; }
  // Unsigned byte order of the keys.
  friend std::strong_ordering operator<=>(const NodeId& a, const NodeId& b) {
    return std::memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()) <=> 0;
  }

 private:
  NodeId(std::string did, const Ed25519PublicKey& bytes) : did_(std::move(did)), bytes_(bytes) {}
  friend std::expected<NodeId, NameError> node_id_from_bytes(const Ed25519PublicKey& bytes);
  friend std::expected<NodeId, NameError> did_to_node_id(std::string_view text);

  std::string did_;
  Ed25519PublicKey bytes_;
};

// "not a valid Ed25519 public key (invalid curve point)", value = the bytes in lower-case hex.
[[nodiscard]] std::expected<NodeId, NameError> node_id_from_bytes(const Ed25519PublicKey& bytes);
// As above for a byte span; a span that is not 32 bytes long fails with "expected 32 bytes".
[[nodiscard]] std::expected<NodeId, NameError> node_id_from_bytes(
    std::span<const std::uint8_t> bytes);

// Exactly 64 hexadecimal digits of either case: "expected 64 lowercase hex characters".
[[nodiscard]] std::expected<NodeId, NameError> parse_node_id_hex(std::string_view text);

// "did:key:" + multibase text of 0xED 0x01 + key: "expected did:key: prefix",
// "multibase decode failed", "expected 34-byte multicodec payload (2-byte prefix + 32-byte
// key)", "expected Ed25519 multicodec prefix (0xed 0x01)", or the curve-point message.
[[nodiscard]] std::expected<NodeId, NameError> did_to_node_id(std::string_view text);

// The text after "did:key:" ("z6Mk..."), read as did_to_node_id("did:key:" + body).
[[nodiscard]] std::expected<NodeId, NameError> node_id_from_multibase_body(std::string_view body);

// The did:key form when `text` starts with "did:key:", else the hexadecimal form.
[[nodiscard]] std::expected<NodeId, NameError> parse_node_id_text(std::string_view text);

// For ids found in free text: a "z6Mk" body or 64 hexadecimal digits; absent otherwise or when
// the text does not decode to a curve point.
[[nodiscard]] std::optional<NodeId> try_parse_node_id(std::string_view text);

// The key decoder of stores keyed by node id: UTF-8 text read with parse_node_id_text.
[[nodiscard]] std::expected<NodeId, KeyTextError> node_id_from_utf8(
    std::span<const std::uint8_t> bytes);

// The id of 32 zero bytes.
[[nodiscard]] NodeId zero_node_id();

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string node_id_to_hex(const NodeId& id);
// The did text after "did:key:" (48 bytes, starting "z6Mk"); a view into `id`.
[[nodiscard]] std::string_view node_id_did_body(const NodeId& id);
// The did text after "did:key:z6Mk" (44 bytes); a view into `id`.
[[nodiscard]] std::string_view node_id_short_id(const NodeId& id);
// Whether the did body, or the short id, starts with `prefix` (exact bytes).
[[nodiscard]] bool node_id_matches_did_prefix(const NodeId& id, std::string_view prefix);
[[nodiscard]] bool node_id_matches_short_id(const NodeId& id, std::string_view prefix);

// "did:key:z" + base58btc(0xED 0x01 key), with no curve-point check.
[[nodiscard]] std::string did_key_from_public_key(const Ed25519PublicKey& key);

}  // namespace zinq::core

template <>
struct std::hash<zinq::core::NodeId> {
  std::size_t operator()(const zinq::core::NodeId& id) const noexcept {
    const auto& b = id.bytes();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
