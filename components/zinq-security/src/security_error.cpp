/*
 * Builds the security errors and renders them as text. The factories store a kind with up to two
 * string payloads, and both renderers look the kind up in one table, kKinds, which says how many
 * payloads to print and what text goes round them. to_string gives the readable message with raw
 * payloads, while debug_string gives the variant name with quoted ones. A new kind therefore needs
 * a table row as well as a factory.
 */
#include <zinq/security/security_error.hpp>

#include <array>
#include <cstdio>

namespace zinq::security {
namespace {

// One row of the text table; the parts a variant has no use for stay empty.
struct KindInfo {
  std::string_view name;
  // Display text up to the first payload; a unit variant's whole text.
  std::string_view prefix;
  // Text between the two payloads of a two-field variant.
  std::string_view between;
  // Field names of a two-field variant, for the diagnostic form.
  std::string_view first_field;
  std::string_view second_field;
  // Number of payloads, 0 to 2; it decides which of the stored strings the renderers read.
  int fields;
};

// Rows are found by position, so they must stand in the order of the SecurityErrorKind
// enumerators. A row too many does not compile, but a missing one leaves an empty entry at the end
// without any warning.
constexpr std::array<KindInfo, 19> kKinds = {{
    {"Encryption", "encryption error: ", "", "", "", 1},
    {"Decryption", "decryption error: ", "", "", "", 1},
    {"InvalidDid", "invalid DID: ", "", "", "", 1},
    {"InvalidNodeId", "invalid node ID: ", "", "", "", 1},
    {"InvalidWorkspaceId", "invalid workspace ID: ", "", "", "", 1},
    {"SignatureVerification", "signature verification failed: ", "", "", "", 1},
    {"KeyDerivation", "key derivation error: ", "", "", "", 1},
    {"InvalidMembershipTransition", "invalid membership transition from ", " to ", "from", "to",
     2},
    {"MemberNotFound", "member not found: ", "", "", "", 1},
    {"Bootstrap", "bootstrap error: ", "", "", "", 1},
    {"KeyExchange", "key exchange error: ", "", "", "", 1},
    {"WorkspaceNotFound", "workspace not found: ", "", "", "", 1},
    {"NoActiveWorkspace", "no active workspace", "", "", "", 0},
    {"IdentityNotInitialized", "identity not initialized", "", "", "", 0},
    {"InvalidWorkspaceRef", "invalid workspace ref: ", "", "", "", 1},
    {"DuplicateWorkspaceName", "workspace name already exists: ", "", "", "", 1},
    {"InvalidMnemonic", "invalid mnemonic: ", "", "", "", 1},
    {"IdentityAlreadyExists", "identity already exists", "", "", "", 0},
    {"AuthorizationDenied", "authorization denied: ", " requires role ", "action", "role", 2},
}};

// The index is not range checked: kind must be one of the enumerators that has a row.
const KindInfo& info(SecurityErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Quotes a text the way the diagnostic form shows strings: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The cast keeps bytes from 0x80 up out of this branch where char is signed, so UTF-8 text
        // passes through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          std::array<char, 12> buffer{};
          std::snprintf(buffer.data(), buffer.size(), "\\u{%x}", static_cast<unsigned>(c));
          out += buffer.data();
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

SecurityError SecurityError::encryption(std::string message) {
  return {SecurityErrorKind::Encryption, std::move(message)};
}
SecurityError SecurityError::decryption(std::string message) {
  return {SecurityErrorKind::Decryption, std::move(message)};
}
SecurityError SecurityError::invalid_did(std::string message) {
  return {SecurityErrorKind::InvalidDid, std::move(message)};
}
SecurityError SecurityError::invalid_node_id(std::string message) {
  return {SecurityErrorKind::InvalidNodeId, std::move(message)};
}
SecurityError SecurityError::invalid_workspace_id(std::string message) {
  return {SecurityErrorKind::InvalidWorkspaceId, std::move(message)};
}
SecurityError SecurityError::signature_verification(std::string message) {
  return {SecurityErrorKind::SignatureVerification, std::move(message)};
}
SecurityError SecurityError::key_derivation(std::string message) {
  return {SecurityErrorKind::KeyDerivation, std::move(message)};
}
// The order of the payloads counts: the first is printed after "from", the second after "to".
SecurityError SecurityError::invalid_membership_transition(std::string from, std::string to) {
  return {SecurityErrorKind::InvalidMembershipTransition, std::move(from), std::move(to)};
}
SecurityError SecurityError::member_not_found(std::string member) {
  return {SecurityErrorKind::MemberNotFound, std::move(member)};
}
SecurityError SecurityError::bootstrap(std::string message) {
  return {SecurityErrorKind::Bootstrap, std::move(message)};
}
SecurityError SecurityError::key_exchange(std::string message) {
  return {SecurityErrorKind::KeyExchange, std::move(message)};
}
SecurityError SecurityError::workspace_not_found(std::string workspace) {
  return {SecurityErrorKind::WorkspaceNotFound, std::move(workspace)};
}
// Has no payload; its row has zero fields, so the empty string is never printed.
SecurityError SecurityError::no_active_workspace() {
  return {SecurityErrorKind::NoActiveWorkspace, {}};
}
SecurityError SecurityError::identity_not_initialized() {
  return {SecurityErrorKind::IdentityNotInitialized, {}};
}
SecurityError SecurityError::invalid_workspace_ref(std::string reference) {
  return {SecurityErrorKind::InvalidWorkspaceRef, std::move(reference)};
}
SecurityError SecurityError::duplicate_workspace_name(std::string name) {
  return {SecurityErrorKind::DuplicateWorkspaceName, std::move(name)};
}
SecurityError SecurityError::invalid_mnemonic(std::string message) {
  return {SecurityErrorKind::InvalidMnemonic, std::move(message)};
}
SecurityError SecurityError::identity_already_exists() {
  return {SecurityErrorKind::IdentityAlreadyExists, {}};
}
// The action comes first: "write" and "admin" read "authorization denied: write requires role
// admin".
SecurityError SecurityError::authorization_denied(std::string action, std::string role) {
  return {SecurityErrorKind::AuthorizationDenied, std::move(action), std::move(role)};
}

// Puts the text together as prefix, first payload, between, second payload, stopping after as many
// payloads as the row states. Payloads go in unescaped, so a line break in one appears in the
// message.
std::string SecurityError::to_string() const {
  const KindInfo& kind = info(kind_);
  std::string out(kind.prefix);
  if (kind.fields >= 1) out += first_;
  if (kind.fields == 2) {
    out += kind.between;
    out += second_;
  }
  return out;
}

// The shape follows the number of fields: NoActiveWorkspace, Decryption("aead::Error"), or
// AuthorizationDenied { action: "write", role: "admin" }.
std::string SecurityError::debug_string() const {
  const KindInfo& kind = info(kind_);
  std::string out(kind.name);
  if (kind.fields == 1) {
    out += '(' + quoted(first_) + ')';
  } else if (kind.fields == 2) {
    out += " { ";
    out += kind.first_field;
    out += ": " + quoted(first_) + ", ";
    out += kind.second_field;
    out += ": " + quoted(second_) + " }";
  }
  return out;
}

std::string security_error_display(const SecurityError& error) { return error.to_string(); }

// The view refers to a string literal in the table, so it stays valid for the whole run.
std::string_view security_error_kind_name(SecurityErrorKind kind) { return info(kind).name; }

}  // namespace zinq::security
