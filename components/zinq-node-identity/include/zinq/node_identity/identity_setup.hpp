// The identity set-up of a service (the custody service's `serve` and `init`): finds the node
// secret or makes one, checks it, derives the identity, picks the node name and records them in
// the identity env file, in identities.toml and in the credential store.
//
// Sources of the secret, the first present wins: ZINQ_NODE_SECRET (after the identity env file
// was loaded, and after a look-up in the credential store under the manifest's entry for the
// role), the region-scoped ZINQ_DOZO_KEY_<REGION>_<ROLE> on the hosting platform, a fresh
// random secret (never where the platform's bootstrap table names a key for the region).
//
// Beyond the plain sequence of steps:
// - a ZINQ_NODE_ID present before the set-up (from the operator or the env file) must name the
//   identity the secret derives, else NodeIdEnvMismatch: a stale or foreign env file is
//   reported instead of being silently overwritten;
// - the three variables of the identity env file are written in one atomic replacement, so a
//   failure leaves the old file whole;
// - the secret reaches the environment only through Env::set, which keeps it out of the real
//   process environment (see env.hpp); the caller clears it once start-up is done.
//
// Blocking (file system, credential store): an asynchronous caller runs it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <zinq/core/node_id.hpp>
#include <zinq/node_identity/credential_store.hpp>
#include <zinq/node_identity/env.hpp>
#include <zinq/node_identity/identity.hpp>
#include <zinq/node_identity/identity_error.hpp>
#include <zinq/node_identity/node_secret.hpp>
#include <zinq/security/secret.hpp>

namespace zinq::node_identity {

inline constexpr std::string_view kNodeIdVariable = "ZINQ_NODE_ID";

struct IdentityRequest {
  std::filesystem::path data_dir;                 // where the identity env file lives
  std::optional<std::filesystem::path> config_dir;  // identities.toml to update; none: not written
  std::optional<std::string> env_file_name;       // none: the role's default file name
  std::uint16_t quic_port = 0;
  NodeKind role = NodeKind::Zivurerav;
};

// The identity a service runs with. Holds the secret: keep copies few.
struct ServiceIdentity {
  Identity identity;
  core::NodeId node_id;
  std::string name;  // the slug form of the chosen name
  security::Secret32 secret;
  NodeKind role = NodeKind::Zivurerav;

  [[nodiscard]] const std::string& did() const { return node_id.did(); }
  // The did:key text without "did:key:".
  [[nodiscard]] std::string key_id() const { return did().substr(8); }
};

// One entry of the hosting platform's table of deployed identities.
struct BootstrapKey {
  std::string_view region;       // lower case
  std::string_view role;         // role code
  std::string_view node_id_hex;  // 64 lower-case hex digits
};

// The table compiled into the program. The deployed node ids are deployment values that this
// tree does not hold, so it is empty: no region is bound to a key.
[[nodiscard]] std::span<const BootstrapKey> shipped_bootstrap_keys();

// "FLY_ALLOC_ID" or "FLY_MACHINE_ID" is present in `env`.
[[nodiscard]] bool is_fly_runtime(const Env& env);

// Errors: InvalidHexKey, BootstrapSecretMissing, BootstrapMismatch, NodeIdEnvMismatch,
// EnvFileWrite, Manifest. A credential store that fails, or no age key for the env file, is a
// warning (target "zinq_node_identity").
[[nodiscard]] std::expected<ServiceIdentity, IdentityError> build_node_identity(
    const IdentityRequest& request, Env& env, const CredentialStore& store,
    std::span<const BootstrapKey> bootstrap = shipped_bootstrap_keys());

}  // namespace zinq::node_identity
