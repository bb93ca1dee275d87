// The node secret: the 32-byte Ed25519 seed of a node's identity and of its peer endpoint. No
// file of the node holds it in clear; it comes from the environment (ZINQ_NODE_SECRET, or on
// the hosting platform a region-scoped variable) or from the credential store, and it is taken
// only when it derives exactly the identity the caller expects.
//
// Every operation is synchronous, keeps no state and may block on the file system. Events go
// to the target "zinq_node_identity"; none of them carries the secret in any form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <zinq/core/node_id.hpp>
#include <zinq/node_identity/credential_store.hpp>
#include <zinq/node_identity/env.hpp>
#include <zinq/node_identity/identity_error.hpp>
#include <zinq/security/secret.hpp>

namespace zinq::node_identity {

enum class NodeKind : std::uint8_t { Host, Gateway, Zivurerav };

// "HOST", "GTWY", "CUST".
[[nodiscard]] std::string_view role_code(NodeKind kind);

// The did:key of the secret's Ed25519 public key. The temporary identity is wiped at once.
[[nodiscard]] core::NodeId node_identity_from_secret(const security::Secret32& secret);

// SecretMismatch {origin, derived, expected} unless the secret derives `expected` (both the key
// bytes and the did:key text).
[[nodiscard]] std::expected<void, IdentityError> verify_node_secret(
    const security::Secret32& secret, const core::NodeId& expected, std::string_view origin);

// Trims white space, then exactly 64 hex digits of either case; CredentialStore with
// "credential store value has invalid length ({}, expected 64 hex chars)" or
// "credential store value contains invalid hex at offset {}: invalid digit found in string".
[[nodiscard]] std::expected<security::Secret32, IdentityError> parse_credential_value(
    std::string_view text);

// The current entry (service "zinq", user the did:key text), else the legacy entries of the
// node and then the gateway role (read only). Absent when no entry has a value.
[[nodiscard]] std::expected<std::optional<security::Secret32>, IdentityError>
credential_store_load_secret(const core::NodeId& identity, const CredentialStore& store);

// Writes the current entry: the secret as 64 lower-case hex digits.
[[nodiscard]] std::expected<void, IdentityError> credential_store_save_secret(
    const core::NodeId& identity, const security::Secret32& secret, const CredentialStore& store);

// A decoder failure: the variable to name and the decoder's text.
struct EnvSecretError {
  std::string env_var;
  std::string reason;
};

// ZINQ_NODE_SECRET: absent when unset, empty or not UTF-8; else decoded as 64 hex digits.
[[nodiscard]] std::expected<std::optional<security::Secret32>, EnvSecretError>
node_secret_from_env(const Env& env);

struct RegionSecret {
  security::Secret32 secret;
  std::string var_name;  // "ZINQ_DOZO_KEY_<REGION>_<ROLE>"
};

// With FLY_REGION set (and UTF-8): ZINQ_DOZO_KEY_ + upper-cased region + "_" + role code.
// That variable unset: absent. Set (even empty): decoded; on success ZINQ_NODE_SECRET is set in
// `env` to its text unchanged (a secret name, so a process env keeps it in its overlay).
[[nodiscard]] std::expected<std::optional<RegionSecret>, EnvSecretError>
region_scoped_secret_from_env(Env& env, std::string_view role_code);

// ZINQ_NODE_SECRET, then (with FLY_REGION) the region-scoped variable, then the credential
// store; the first source present decides. A source that does not decode or that derives
// another node ends the resolution with its error. A store that fails to read is a warning.
// Nothing found: SecretNotFound {did text, "ZINQ_NODE_SECRET"}.
[[nodiscard]] std::expected<security::Secret32, IdentityError> resolve_node_secret(
    const core::NodeId& expected, NodeKind role, Env& env, const CredentialStore& store);

}  // namespace zinq::node_identity
