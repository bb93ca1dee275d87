// SecurityError: errors of encryption, identities, workspaces and memberships.
// A plain value; it joins the Security category of SystemError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <zinq/core/error_category.hpp>

namespace zinq::core {

struct SecurityError {
  static constexpr ErrorCategory kCategory = ErrorCategory::Security;

  // "encryption error: {}"
  struct Encryption {
    using Owner = SecurityError;
    std::string detail;
    bool operator==(const Encryption&) const = default;
  };

  // "decryption error: {}"
  struct Decryption {
    using Owner = SecurityError;
    std::string detail;
    bool operator==(const Decryption&) const = default;
  };

  // "invalid DID: {}"
  struct InvalidDid {
    using Owner = SecurityError;
    std::string detail;
    bool operator==(const InvalidDid&) const = default;
  };

  // "invalid node ID: {}"
  struct InvalidNodeId {
    using Owner = SecurityError;
    std::string detail;
    bool operator==(const InvalidNodeId&) const = default;
  };

  // "invalid workspace ID: {}"
  struct InvalidWorkspaceId {
    using Owner = SecurityError;
    std::string detail;
    bool operator==(const InvalidWorkspaceId&) const = default;
  };

  // "signature verification failed: {}"
  struct SignatureVerification {
    using Owner = SecurityError;
    std::string detail;
    bool operator==(const SignatureVerification&) const = default;
  };

  // "key derivation error: {}"
  struct KeyDerivation {
    using Owner = SecurityError;
    std::string detail;
    bool operator==(const KeyDerivation&) const = default;
  };

  // "invalid membership transition from {} to {}"
  struct InvalidMembershipTransition {
    using Owner = SecurityError;
    std::string from;
    std::string to;
    bool operator==(const InvalidMembershipTransition&) const = default;
  };

  // "member not found: {}"
  struct MemberNotFound {
    using Owner = SecurityError;
    std::string detail;
    bool operator==(const MemberNotFound&) const = default;
  };

  // "bootstrap error: {}"
  struct Bootstrap {
    using Owner = SecurityError;
    std::string detail;
    bool operator==(const Bootstrap&) const = default;
  };

  // "key exchange error: {}"
  struct KeyExchange {
    using Owner = SecurityError;
    std::string detail;
    bool operator==(const KeyExchange&) const = default;
  };

  // "workspace not found: {}"
  struct WorkspaceNotFound {
    using Owner = SecurityError;
    std::string detail;
    bool operator==(const WorkspaceNotFound&) const = default;
  };

  // "no active workspace"
  struct NoActiveWorkspace {
    using Owner = SecurityError;
    bool operator==(const NoActiveWorkspace&) const = default;
  };

  // "identity not initialized"
  struct IdentityNotInitialized {
    using Owner = SecurityError;
    bool operator==(const IdentityNotInitialized&) const = default;
  };

  // "invalid workspace ref: {}"
  struct InvalidWorkspaceRef {
    using Owner = SecurityError;
    std::string detail;
    bool operator==(const InvalidWorkspaceRef&) const = default;
  };

  // "workspace name already exists: {}"
  struct DuplicateWorkspaceName {
    using Owner = SecurityError;
    std::string detail;
    bool operator==(const DuplicateWorkspaceName&) const = default;
  };

  // "invalid mnemonic: {}"
  struct InvalidMnemonic {
    using Owner = SecurityError;
    std::string detail;
    bool operator==(const InvalidMnemonic&) const = default;
  };

  // "identity already exists"
  struct IdentityAlreadyExists {
    using Owner = SecurityError;
    bool operator==(const IdentityAlreadyExists&) const = default;
  };

  // "authorization denied: {} requires role {}"
  struct AuthorizationDenied {
    using Owner = SecurityError;
    std::string action;
    std::string role;
    bool operator==(const AuthorizationDenied&) const = default;
  };

  using Variant = std::variant<
      Encryption, Decryption, InvalidDid, InvalidNodeId, InvalidWorkspaceId, SignatureVerification,
      KeyDerivation, InvalidMembershipTransition, MemberNotFound, Bootstrap, KeyExchange,
      WorkspaceNotFound, NoActiveWorkspace, IdentityNotInitialized, InvalidWorkspaceRef,
      DuplicateWorkspaceName, InvalidMnemonic, IdentityAlreadyExists, AuthorizationDenied>;

  template <class V>
  requires detail::IsAlternative<V, Variant>::value SecurityError(V&& v)
      : value(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Variant value;

  // The display text.
  [[nodiscard]] std::string to_string() const;
  // Variant name and fields, for logs and test failures.
  [[nodiscard]] std::string debug_string() const;

  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const SecurityError&) const = default;
};

}  // namespace zinq::core
