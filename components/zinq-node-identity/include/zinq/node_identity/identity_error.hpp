// IdentityError: the one error of node-identity set-up (resolving the node secret, the
// credential store, the identity env files and the identity manifest). A plain value; it joins
// the Identity category of core::SystemError, whose display text is this error's own.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <zinq/core/error_category.hpp>
#include <zinq/fs/fs_error.hpp>

namespace zinq::node_identity {

struct IdentityError {
  static constexpr core::ErrorCategory kCategory = core::ErrorCategory::Identity;

  // "no endpoint secret found for node {node_id}: set {env_var} or run `init` to create one"
  struct SecretNotFound {
    using Owner = IdentityError;
    std::string node_id;
    std::string env_var;
    bool operator==(const SecretNotFound&) const = default;
  };
  // "{origin} derives node {derived}, but expected {expected}"
  struct SecretMismatch {
    using Owner = IdentityError;
    std::string origin;
    std::string derived;
    std::string expected;
    bool operator==(const SecretMismatch&) const = default;
  };
  // "{env_var} is set to {expected}, but resolved identity is {actual}"
  struct NodeIdEnvMismatch {
    using Owner = IdentityError;
    std::string env_var;
    std::string expected;
    std::string actual;
    bool operator==(const NodeIdEnvMismatch&) const = default;
  };
  // "Fly node in region {region} (role {role}) has bootstrap key {expected_key} but {env_var}
  // is not set"
  struct BootstrapSecretMissing {
    using Owner = IdentityError;
    std::string region;
    std::string role;
    std::string expected_key;
    std::string env_var;
    bool operator==(const BootstrapSecretMissing&) const = default;
  };
  // "identity mismatch: Fly {region}/{role} bootstrap key is {expected} but resolved identity
  // is {actual}"
  struct BootstrapMismatch {
    using Owner = IdentityError;
    std::string region;
    std::string role;
    std::string expected;
    std::string actual;
    bool operator==(const BootstrapMismatch&) const = default;
  };
  // "credential store error: {}"
  struct CredentialStore {
    using Owner = IdentityError;
    std::string detail;
    bool operator==(const CredentialStore&) const = default;
  };
  // "failed to write identity env file: {}"
  struct EnvFileWrite {
    using Owner = IdentityError;
    std::string detail;
    bool operator==(const EnvFileWrite&) const = default;
  };
  // "identity manifest error: {}"
  struct Manifest {
    using Owner = IdentityError;
    std::string detail;
    bool operator==(const Manifest&) const = default;
  };
  // "multiple node directories found but none is marked default: {ids joined by ", "}"
  struct AmbiguousNode {
    using Owner = IdentityError;
    std::vector<std::string> ids;
    bool operator==(const AmbiguousNode&) const = default;
  };
  // "node directory already exists: {path}"
  struct NodeDirExists {
    using Owner = IdentityError;
    std::string path;
    bool operator==(const NodeDirExists&) const = default;
  };
  // "invalid hex key in {env_var}: {reason}"
  struct InvalidHexKey {
    using Owner = IdentityError;
    std::string env_var;
    std::string reason;
    bool operator==(const InvalidHexKey&) const = default;
  };
  // "filesystem error during identity setup: {}"
  struct Fs {
    using Owner = IdentityError;
    fs::FsError error;
    bool operator==(const Fs&) const = default;
  };
  // "port {port} is already assigned to another node"
  struct PortConflict {
    using Owner = IdentityError;
    std::uint16_t port = 0;
    bool operator==(const PortConflict&) const = default;
  };

  using Variant =
      std::variant<SecretNotFound, SecretMismatch, NodeIdEnvMismatch, BootstrapSecretMissing,
                   BootstrapMismatch, CredentialStore, EnvFileWrite, Manifest, AmbiguousNode,
                   NodeDirExists, InvalidHexKey, Fs, PortConflict>;

  template <class V>
    requires core::detail::IsAlternative<V, Variant>::value
  IdentityError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Variant value;

  // The display text (see each variant).
  [[nodiscard]] std::string to_string() const;
  // The variant name and its fields in declaration order, e.g.
  // `InvalidHexKey { env_var: "ZINQ_NODE_SECRET", reason: "..." }`; one-value variants show
  // their value in parentheses: `CredentialStore("...")`.
  [[nodiscard]] std::string debug_string() const;

  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const IdentityError&) const = default;
};

// The display text of `error`.
[[nodiscard]] std::string identity_setup_error_display(const IdentityError& error);

}  // namespace zinq::node_identity
