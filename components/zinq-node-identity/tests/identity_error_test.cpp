/*
 * Builds one sample of each identity error and pins the exact text an operator or a log would see.
 * A table pairs every sample with its expected display and debug strings, and a single loop checks
 * both renderings. The same loop then converts the sample to the system-wide error and checks that
 * category, text and payload survive the conversion. Rows must stand in the order in which the
 * variant declares its alternatives, because the loop compares each row's position with the
 * variant index.
 */
#include <zinq/node_identity/identity_error.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/core/hex_key.hpp>
#include <zinq/core/system_error.hpp>

namespace zinq::node_identity {
namespace {

// Every variant: its display text, its debug form, and the Identity category of the
// system-wide error showing the same text.
TEST(IdentityErrorTest, DisplayAndDebugOfEveryVariant) {
  // 63 digits are one short of the required 64, so decoding fails and error() may be read; on a
  // successful result that call would be undefined. The InvalidHexKey row below expects this
  // reason's text, including the 63, inside its own.
  const auto reason = core::decode_hex_env_value(std::string(63, 'a'), "ZINQ_NODE_SECRET").error();
  struct Case {
    IdentityError error;
    std::string display;
    // Strings are quoted and escaped here but not in the display text: the Manifest payload z "q"
    // gains backslashes only in this form. The raw literals need the x delimiter because the
    // InvalidHexKey text contains a parenthesis followed by a quote, which would end a plain one
    // early.
    std::string debug;
  };
  const std::vector<Case> cases = {
      {IdentityError::SecretNotFound{"did:key:z6Mkn", "ZINQ_NODE_SECRET"},
       "no endpoint secret found for node did:key:z6Mkn: set ZINQ_NODE_SECRET or run `init` to "
       "create one",
       R"x(SecretNotFound { node_id: "did:key:z6Mkn", env_var: "ZINQ_NODE_SECRET" })x"},
      {IdentityError::SecretMismatch{"credential store", "did:key:a", "did:key:b"},
       "credential store derives node did:key:a, but expected did:key:b",
       R"x(SecretMismatch { origin: "credential store", derived: "did:key:a", expected: "did:key:b" })x"},
      {IdentityError::NodeIdEnvMismatch{"ZINQ_NODE_ID", "did:key:a", "did:key:b"},
       "ZINQ_NODE_ID is set to did:key:a, but resolved identity is did:key:b",
       R"x(NodeIdEnvMismatch { env_var: "ZINQ_NODE_ID", expected: "did:key:a", actual: "did:key:b" })x"},
      {IdentityError::BootstrapSecretMissing{"iad", "HOST", "ab12", "ZINQ_DOZO_KEY_IAD_HOST"},
       "Fly node in region iad (role HOST) has bootstrap key ab12 but ZINQ_DOZO_KEY_IAD_HOST is "
       "not set",
       R"x(BootstrapSecretMissing { region: "iad", role: "HOST", expected_key: "ab12", env_var: "ZINQ_DOZO_KEY_IAD_HOST" })x"},
      {IdentityError::BootstrapMismatch{"iad", "HOST", "ab12", "cd34"},
       "identity mismatch: Fly iad/HOST bootstrap key is ab12 but resolved identity is cd34",
       R"x(BootstrapMismatch { region: "iad", role: "HOST", expected: "ab12", actual: "cd34" })x"},
      {IdentityError::CredentialStore{"x"}, "credential store error: x", R"x(CredentialStore("x"))x"},
      {IdentityError::EnvFileWrite{"y"}, "failed to write identity env file: y", R"x(EnvFileWrite("y"))x"},
      {IdentityError::Manifest{"z \"q\""}, "identity manifest error: z \"q\"",
       R"x(Manifest("z \"q\""))x"},
      {IdentityError::AmbiguousNode{{"z6Mka", "z6Mkb"}},
       "multiple node directories found but none is marked default: z6Mka, z6Mkb",
       R"x(AmbiguousNode { ids: ["z6Mka", "z6Mkb"] })x"},
      {IdentityError::NodeDirExists{"/d/host/z6Mka"}, "node directory already exists: /d/host/z6Mka",
       R"x(NodeDirExists { path: "/d/host/z6Mka" })x"},
      {IdentityError::InvalidHexKey{"ZINQ_NODE_SECRET", reason},
       "invalid hex key in ZINQ_NODE_SECRET: ZINQ_NODE_SECRET has invalid length (63, expected 64 "
       "hex chars)",
       R"x(InvalidHexKey { env_var: "ZINQ_NODE_SECRET", reason: "ZINQ_NODE_SECRET has invalid length (63, expected 64 hex chars)" })x"},
      {IdentityError::Fs{fs::FsError::write("/x", "No space left on device")},
       "filesystem error during identity setup: file write error: /x: No space left on device",
       R"x(Fs(Write { path: "/x", detail: "No space left on device" }))x"},
      {IdentityError::PortConflict{65535}, "port 65535 is already assigned to another node",
       "PortConflict { port: 65535 }"},
  };
  // Together with the index check in the loop, this proves that each alternative has exactly one
  // row: 13 rows, from SecretNotFound at 0 to PortConflict at 12. A new alternative without a row
  // stops the test here.
  ASSERT_EQ(cases.size(), std::variant_size_v<IdentityError::Variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.value.index(), i);  // the table follows the declared order
    EXPECT_EQ(identity_setup_error_display(c.error), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    const core::SystemError system = c.error;
    EXPECT_EQ(system.category(), core::ErrorCategory::Identity);
    EXPECT_EQ(system.to_string(), c.display);
    // Fatal, since the next line dereferences the pointer and get_if gives null when another type
    // is held.
    ASSERT_NE(system.get_if<IdentityError>(), nullptr);
    EXPECT_EQ(*system.get_if<IdentityError>(), c.error);
  }
}

}  // namespace
}  // namespace zinq::node_identity
