/*
 * Pins down the texts and numbering of SecurityError through a table with one row per factory
 * function. Each row holds an error built by its factory with the kind, display text and
 * diagnostic text expected of it, and one loop checks every row. A second test covers how the
 * diagnostic form escapes special characters where the display form leaves them alone.
 */
#include <zinq/security/security_error.hpp>

#include <gtest/gtest.h>

namespace zinq::security {
namespace {

// One row of the table: display is the message meant for reading, debug the form that names the
// variant and quotes its payload.
struct ErrorCase {
  SecurityError error;
  SecurityErrorKind kind;
  const char* display;
  const char* debug;
};

TEST(SecurityErrorTest, DisplayAndDiagnosticFormsOfEveryVariant) {
  using E = SecurityError;
  using K = SecurityErrorKind;
  // The order of the rows is part of the test, since a row's index must equal the numeric value of
  // its kind. A kind put in the middle of the enum needs its row at the same place. The diagnostic
  // form has three shapes: a bare name without payload, a quoted string in parentheses for one
  // payload, and named fields in braces for two.
  const ErrorCase cases[] = {
      {E::encryption("aead::Error"), K::Encryption, "encryption error: aead::Error",
       R"(Encryption("aead::Error"))"},
      {E::decryption("aead::Error"), K::Decryption, "decryption error: aead::Error",
       R"(Decryption("aead::Error"))"},
      {E::invalid_did("x"), K::InvalidDid, "invalid DID: x", R"(InvalidDid("x"))"},
      {E::invalid_node_id("n"), K::InvalidNodeId, "invalid node ID: n", R"(InvalidNodeId("n"))"},
      {E::invalid_workspace_id("w"), K::InvalidWorkspaceId, "invalid workspace ID: w",
       R"(InvalidWorkspaceId("w"))"},
      {E::signature_verification("bad"), K::SignatureVerification,
       "signature verification failed: bad", R"(SignatureVerification("bad"))"},
      {E::key_derivation("k"), K::KeyDerivation, "key derivation error: k",
       R"(KeyDerivation("k"))"},
      {E::invalid_membership_transition("Invited", "Removed"), K::InvalidMembershipTransition,
       "invalid membership transition from Invited to Removed",
       R"(InvalidMembershipTransition { from: "Invited", to: "Removed" })"},
      {E::member_not_found("did:key:z6Mk"), K::MemberNotFound, "member not found: did:key:z6Mk",
       R"(MemberNotFound("did:key:z6Mk"))"},
      {E::bootstrap("b"), K::Bootstrap, "bootstrap error: b", R"(Bootstrap("b"))"},
      {E::key_exchange("e"), K::KeyExchange, "key exchange error: e", R"(KeyExchange("e"))"},
      {E::workspace_not_found("ws"), K::WorkspaceNotFound, "workspace not found: ws",
       R"(WorkspaceNotFound("ws"))"},
      {E::no_active_workspace(), K::NoActiveWorkspace, "no active workspace",
       "NoActiveWorkspace"},
      {E::identity_not_initialized(), K::IdentityNotInitialized, "identity not initialized",
       "IdentityNotInitialized"},
      {E::invalid_workspace_ref("r"), K::InvalidWorkspaceRef, "invalid workspace ref: r",
       R"(InvalidWorkspaceRef("r"))"},
      {E::duplicate_workspace_name("dup"), K::DuplicateWorkspaceName,
       "workspace name already exists: dup", R"(DuplicateWorkspaceName("dup"))"},
      {E::invalid_mnemonic("the mnemonic has an invalid checksum"), K::InvalidMnemonic,
       "invalid mnemonic: the mnemonic has an invalid checksum",
       R"(InvalidMnemonic("the mnemonic has an invalid checksum"))"},
      {E::identity_already_exists(), K::IdentityAlreadyExists, "identity already exists",
       "IdentityAlreadyExists"},
      {E::authorization_denied("delete workspace", "Owner"), K::AuthorizationDenied,
       "authorization denied: delete workspace requires role Owner",
       R"(AuthorizationDenied { action: "delete workspace", role: "Owner" })"},
  };
  int position = 0;
  for (const ErrorCase& c : cases) {
    // Rows share the same assertions, so the trace tells which row a failure belongs to.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    // Fixes the enum's values as well as its names: Encryption must be 0, Decryption 1, and
    // InvalidMembershipTransition, the eighth row, 7. Reordering the enumerators fails here even
    // if all texts still match.
    EXPECT_EQ(static_cast<int>(c.kind), position++);
    EXPECT_EQ(c.error.to_string(), c.display);
    // The free function must give the same text as the member to_string.
    EXPECT_EQ(security_error_display(c.error), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(SecurityErrorTest, DiagnosticFormEscapesQuotesAndControls) {
  EXPECT_EQ(SecurityError::invalid_did("a\"b\\c\nd\x01").debug_string(),
            R"(InvalidDid("a\"b\\c\nd\u{1}"))");
  // The display text shows the payload as it stands.
  EXPECT_EQ(SecurityError::invalid_did("a\"b").to_string(), "invalid DID: a\"b");
}

}  // namespace
}  // namespace zinq::security
