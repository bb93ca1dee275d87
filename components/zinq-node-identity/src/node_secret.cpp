/*
 * Finds, checks and stores the 32-byte node secret. resolve_node_secret looks for the secret of an
 * already known node id in ZINQ_NODE_SECRET, then in the region-scoped variable, then in the
 * credential store; the first source that holds one decides, and it must derive that id. The
 * lookup helpers return an empty optional for an absent secret and an error for a bad one, and
 * their callers rely on that difference. Local copies of the secret's text are wiped once decoded
 * or written.
 */
#include <zinq/node_identity/node_secret.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>

#include <zinq/core/hex_key.hpp>
#include <zinq/node_identity/identity.hpp>
#include <zinq/telemetry/log.hpp>

#include "text_util.hpp"

namespace zinq::node_identity {
namespace {

constexpr const char* kTarget = "zinq_node_identity";

security::Secret32 secret_from_key(core::Key32& key) {
  security::Secret32 secret{std::span<const std::uint8_t, 32>(key)};
  // The copy is taken first; the wipe then clears the caller's key, which is passed by reference
  // for that purpose.
  core::wipe_key(key);
  return secret;
}

std::expected<security::Secret32, std::string> decode_secret(std::string_view value,
                                                             std::string_view name) {
  auto key = core::decode_hex_env_value(value, name);
  if (!key) return std::unexpected(key.error());
  return secret_from_key(*key);
}

}  // namespace

// These codes are part of the region-scoped variable names and are matched against the role in the
// bootstrap table, so changing one changes which secret is found.
std::string_view role_code(NodeKind kind) {
  switch (kind) {
    case NodeKind::Host:
      return "HOST";
    case NodeKind::Gateway:
      return "GTWY";
    case NodeKind::Zivurerav:
      return "CUST";
  }
  // Reached only with a value outside the enumeration.
  return "HOST";
}

core::NodeId node_identity_from_secret(const security::Secret32& secret) {
  // Only the public key is needed; the identity with its derived secrets dies in this scope.
  const Identity identity = identity_from_secret_key(secret);
  return identity.node_id();
}

std::expected<void, IdentityError> verify_node_secret(const security::Secret32& secret,
                                                      const core::NodeId& expected,
                                                      std::string_view origin) {
  const core::NodeId derived = node_identity_from_secret(secret);
  // Both the raw key and its DID text have to agree.
  if (derived.bytes() == expected.bytes() && derived.did() == expected.did()) return {};
  return std::unexpected(
      IdentityError::SecretMismatch{std::string(origin), derived.did(), expected.did()});
}

std::expected<security::Secret32, IdentityError> parse_credential_value(std::string_view text) {
  // The environment decoder's texts with this name are exactly the store's texts.
  auto secret = decode_secret(text, "credential store value");
  if (!secret) return std::unexpected(IdentityError::CredentialStore{secret.error()});
  return *secret;
}

// An error means that the store failed or held a bad value; an empty optional means that no usable
// entry had a secret. The older service names are asked only when the current entry was read and
// held nothing.
std::expected<std::optional<security::Secret32>, IdentityError> credential_store_load_secret(
    const core::NodeId& identity, const CredentialStore& store) {
  const std::string& did = identity.did();
  auto entry = store.entry(kCredentialService, did);
  if (!entry) {
    return std::unexpected(
        IdentityError::CredentialStore{"failed to access credential store: " + entry.error()});
  }
  auto value = (*entry)->read();
  if (!value) {
    return std::unexpected(IdentityError::CredentialStore{"failed to load secret for " + did +
                                                          ": " + value.error()});
  }
  if (*value) {
    auto secret = parse_credential_value(**value);
    // Wiped before the result is tested, so the text is cleared on failure too.
    security::secure_wipe_range(**value);
    if (!secret) return std::unexpected(secret.error());
    return std::optional<security::Secret32>(*secret);
  }
  for (std::string_view legacy : {kLegacyNodeCredentialService, kLegacyGatewayCredentialService}) {
    auto legacy_entry = store.entry(legacy, did);
    // An older entry that can't be opened or read is passed over, since it is only a fallback; one
    // that is read but malformed is still an error.
    if (!legacy_entry) continue;
    auto legacy_value = (*legacy_entry)->read();
    if (!legacy_value || !*legacy_value) continue;
    ZINQ_INFO(kTarget, "recovered secret from legacy credential store entry",
              field("node_id", did), field("legacy_service", legacy));
    auto secret = parse_credential_value(**legacy_value);
    security::secure_wipe_range(**legacy_value);
    if (!secret) return std::unexpected(secret.error());
    return std::optional<security::Secret32>(*secret);
  }
  return std::optional<security::Secret32>();
}

std::expected<void, IdentityError> credential_store_save_secret(const core::NodeId& identity,
                                                                const security::Secret32& secret,
                                                                const CredentialStore& store) {
  // Two hex characters a byte, so 64 for the whole secret. This is a plain copy, hence the wipe on
  // both ways out.
  std::string value = detail::lower_hex(secret.data(), secret.size());
  const std::string& did = identity.did();
  auto entry = store.entry(kCredentialService, did);
  if (!entry) {
    security::secure_wipe_range(value);
    return std::unexpected(
        IdentityError::CredentialStore{"failed to access credential store: " + entry.error()});
  }
  auto written = (*entry)->write(value);
  security::secure_wipe_range(value);
  if (!written) {
    return std::unexpected(IdentityError::CredentialStore{"failed to store secret for " + did +
                                                          ": " + written.error()});
  }
  return {};
}

std::expected<std::optional<security::Secret32>, EnvSecretError> node_secret_from_env(
    const Env& env) {
  auto value = env.get_non_empty(kNodeSecretVariable);
  // Unset and empty both count as no secret, so the caller goes on to its next source; a value
  // that doesn't decode is an error.
  if (!value) return std::optional<security::Secret32>();
  auto secret = decode_secret(*value, kNodeSecretVariable);
  security::secure_wipe_range(*value);
  if (!secret) return std::unexpected(EnvSecretError{std::string(kNodeSecretVariable), secret.error()});
  return std::optional<security::Secret32>(*secret);
}

std::expected<std::optional<RegionSecret>, EnvSecretError> region_scoped_secret_from_env(
    Env& env, std::string_view code) {
  auto region = env.get(kRegionVariable);
  if (!region) return std::optional<RegionSecret>();
  // resolve_secret builds the same name for its error text, so the two have to change together.
  std::string name(kRegionSecretPrefix);
  name += detail::unicode_upper(*region);
  name += '_';
  name += code;
  auto value = env.get(name);
  if (!value) return std::optional<RegionSecret>();
  auto secret = decode_secret(*value, name);
  if (!secret) {
    security::secure_wipe_range(*value);
    return std::unexpected(EnvSecretError{name, secret.error()});
  }
  // Only a value that decoded is published as ZINQ_NODE_SECRET, where node_secret_from_env will
  // find it from then on. This has to come before the wipe of value.
  env.set(kNodeSecretVariable, *value);
  security::secure_wipe_range(*value);
  return std::optional<RegionSecret>(RegionSecret{*secret, std::move(name)});
}

// The node id is given, so no secret is generated here, in contrast to resolve_secret. A secret
// that derives another id ends the search with SecretMismatch and the later sources are not tried,
// so a wrong setting shows up instead of being passed over.
std::expected<security::Secret32, IdentityError> resolve_node_secret(const core::NodeId& expected,
                                                                     NodeKind role, Env& env,
                                                                     const CredentialStore& store) {
  // 1. ZINQ_NODE_SECRET.
  auto from_env = node_secret_from_env(env);
  if (!from_env) {
    return std::unexpected(
        IdentityError::InvalidHexKey{std::string(kNodeSecretVariable), from_env.error().reason});
  }
  if (*from_env) {
    if (auto ok = verify_node_secret(**from_env, expected, kNodeSecretVariable); !ok) {
      return std::unexpected(ok.error());
    }
    ZINQ_INFO(kTarget, "using endpoint key from ZINQ_NODE_SECRET");
    return **from_env;
  }

  // 2. The region-scoped variable of the hosting platform.
  const std::string_view code = role_code(role);
  auto from_region = region_scoped_secret_from_env(env, code);
  if (!from_region) {
    return std::unexpected(IdentityError::InvalidHexKey{
        std::string(kRegionSecretPrefix) + "*_" + std::string(code), from_region.error().reason});
  }
  if (*from_region) {
    const RegionSecret& found = **from_region;
    if (auto ok = verify_node_secret(found.secret, expected, found.var_name); !ok) {
      return std::unexpected(ok.error());
    }
    ZINQ_INFO(kTarget, "using endpoint key from region-specific variable",
              field("var_name", found.var_name));
    return found.secret;
  }

  // 3. The credential store.
  auto stored = credential_store_load_secret(expected, store);
  // Needs both: the read succeeded and it found a secret. The other two cases are told apart only
  // for the log; both end in SecretNotFound.
  if (stored && *stored) {
    if (auto ok = verify_node_secret(**stored, expected, "credential store"); !ok) {
      return std::unexpected(ok.error());
    }
    ZINQ_INFO(kTarget, "using endpoint key from credential store",
              field("node_id", expected.did()));
    return **stored;
  }
  if (stored) {
    ZINQ_DEBUG(kTarget, "no secret in credential store", field("node_id", expected.did()));
  } else {
    const std::string error = stored.error().to_string();
    ZINQ_WARN(kTarget, "failed to read credential store", field("node_id", expected.did()),
              field("error", error));
  }

  // 4. Nothing anywhere.
  return std::unexpected(
      IdentityError::SecretNotFound{expected.did(), std::string(kNodeSecretVariable)});
}

}  // namespace zinq::node_identity
