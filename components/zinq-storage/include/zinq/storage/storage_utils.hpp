// Small helpers the storage context's users share: an empty dictionary, the UTC timestamp text
// that system-graph writers store in literals, the escaping of a text for a quoted SPARQL
// literal, and the sealing of a workspace master key to the identity that creates the
// workspace. Pure functions; any thread may call them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/core/workspace_id.hpp>
#include <zinq/security/curve25519.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/security/security_error.hpp>
#include <zinq/storage/dictionary.hpp>

namespace zinq::storage {

// A dictionary with no IRIs and no triple terms.
[[nodiscard]] Dictionary new_dictionary();

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; fractions of a second are dropped (towards the past).
[[nodiscard]] std::string format_utc_timestamp(std::chrono::system_clock::time_point instant);

// The text with every byte `b` replaced by the two bytes of `pair`.
[[nodiscard]] std::string replace_byte_with_pair(std::string_view text, char b,
                                                 std::array<char, 2> pair);

// The text made safe between the double quotes of a SPARQL literal: the reverse solidus and
// the double quote get a reverse solidus before them, and line feed, carriage return and tab
// become \n, \r and \t, which a quoted literal may not hold raw.
[[nodiscard]] std::string escape_sparql_literal(std::string_view text);

// One sealed copy of a workspace master key: the NaCl box layout, tag then ciphertext.
struct KeyEnvelope {
  std::string recipient;
  std::array<std::uint8_t, 48> sealed{};
  std::array<std::uint8_t, 24> nonce{};
  security::X25519PublicKey public_key{};
};

struct SealedWorkspaceKey {
  core::WorkspaceId workspace;
  std::string owner;
  std::vector<KeyEnvelope> envelopes;
};

// The identity that creates a workspace: its identifier text and its X25519 key pair.
struct SealingIdentity {
  std::string id;
  const security::Secret32& x25519_secret;
  security::X25519PublicKey x25519_public;
};

// Seals the key to the identity itself (box of its own secret and public key) under a fresh
// random nonce; one envelope. The box key is wiped before returning. `KeyExchange` when the
// box key cannot be computed.
[[nodiscard]] std::expected<SealedWorkspaceKey, security::SecurityError> seal_workspace_master_key(
    const core::WorkspaceId& workspace, const SealingIdentity& identity,
    const security::Secret32& key);

}  // namespace zinq::storage
