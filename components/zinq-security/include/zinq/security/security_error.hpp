// SecurityError: the one error of identities, keys, block encryption, DIDs and node ids,
// workspace references, memberships and authorisation. It is the payload of the system-wide
// error's security category, whose display text is this error's display text.
//
// A plain value: copy it freely, share it between threads as any const value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zinq::security {

// The variants in declaration order; the number is the variant's position.
enum class SecurityErrorKind : std::uint8_t {
  Encryption = 0,
  Decryption = 1,
  InvalidDid = 2,
  InvalidNodeId = 3,
  InvalidWorkspaceId = 4,
  SignatureVerification = 5,
  KeyDerivation = 6,
  InvalidMembershipTransition = 7,
  MemberNotFound = 8,
  Bootstrap = 9,
  KeyExchange = 10,
  WorkspaceNotFound = 11,
  NoActiveWorkspace = 12,
  IdentityNotInitialized = 13,
  InvalidWorkspaceRef = 14,
  DuplicateWorkspaceName = 15,
  InvalidMnemonic = 16,
  IdentityAlreadyExists = 17,
  AuthorizationDenied = 18,
};

// The text that block sealing and opening failures carry.
inline constexpr std::string_view kAeadErrorText = "aead::Error";

class SecurityError {
 public:
  [[nodiscard]] static SecurityError encryption(std::string message);
  [[nodiscard]] static SecurityError decryption(std::string message);
  [[nodiscard]] static SecurityError invalid_did(std::string message);
  [[nodiscard]] static SecurityError invalid_node_id(std::string message);
  [[nodiscard]] static SecurityError invalid_workspace_id(std::string message);
  [[nodiscard]] static SecurityError signature_verification(std::string message);
  [[nodiscard]] static SecurityError key_derivation(std::string message);
  [[nodiscard]] static SecurityError invalid_membership_transition(std::string from,
                                                                   std::string to);
  [[nodiscard]] static SecurityError member_not_found(std::string member);
  [[nodiscard]] static SecurityError bootstrap(std::string message);
  [[nodiscard]] static SecurityError key_exchange(std::string message);
  [[nodiscard]] static SecurityError workspace_not_found(std::string workspace);
  [[nodiscard]] static SecurityError no_active_workspace();
  [[nodiscard]] static SecurityError identity_not_initialized();
  [[nodiscard]] static SecurityError invalid_workspace_ref(std::string reference);
  [[nodiscard]] static SecurityError duplicate_workspace_name(std::string name);
  [[nodiscard]] static SecurityError invalid_mnemonic(std::string message);
  [[nodiscard]] static SecurityError identity_already_exists();
  [[nodiscard]] static SecurityError authorization_denied(std::string action, std::string role);

  [[nodiscard]] SecurityErrorKind kind() const { return kind_; }
  // The text payload of a one-field variant (message, member, workspace, reference, name);
  // `from` of InvalidMembershipTransition, `action` of AuthorizationDenied; empty for unit
  // variants.
  [[nodiscard]] const std::string& message() const { return first_; }
  [[nodiscard]] const std::string& from() const { return first_; }
  [[nodiscard]] const std::string& to() const { return second_; }
  [[nodiscard]] const std::string& action() const { return first_; }
  [[nodiscard]] const std::string& role() const { return second_; }

  // The display text shown to users, e.g. "decryption error: aead::Error".
  [[nodiscard]] std::string to_string() const;
  // The diagnostic form: the variant's name with its payload, e.g. `Decryption("aead::Error")`,
  // `AuthorizationDenied { action: "write", role: "Owner" }`, `NoActiveWorkspace`.
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const SecurityError&, const SecurityError&) = default;

 private:
  SecurityError(SecurityErrorKind kind, std::string first, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  SecurityErrorKind kind_;
  std::string first_;
  std::string second_;
};

// The display text of `error` (the same as error.to_string()).
[[nodiscard]] std::string security_error_display(const SecurityError& error);

// The variant's name as declared, e.g. "InvalidMnemonic".
[[nodiscard]] std::string_view security_error_kind_name(SecurityErrorKind kind);

}  // namespace zinq::security
