/*
 * Checks the storage helpers: literal escaping, UTC timestamp text, a new dictionary and the
 * sealing of a workspace key to its owner. The text helpers are compared with fixed strings, while
 * sealed envelopes are decrypted by a separate Python library, so a mistake in the sealing format
 * can't be hidden by a matching mistake in our own opening code. The tests share no state, and the
 * sealing tests draw new random secrets on each run.
 */
#include <zinq/storage/storage_utils.hpp>

#include <gtest/gtest.h>

#include "crypto_oracle.hpp"

namespace zinq::storage::storage_utils_test {
namespace {

using namespace std::chrono;

TEST(StorageUtilsTest, EscapesSparqlLiterals) {
  // The last row holds a two-byte UTF-8 character, whose bytes must pass through unescaped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\\\"", "\\\\\\\""},  // backslash, quote -> three backslashes and a quote
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines\r\n\tend", "two\\nlines\\r\\n\\tend"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(escape_sparql_literal(text), escaped) << text;
  }
  // A match at the very end is replaced too; two matches turn 4 bytes into 6.
  EXPECT_EQ(replace_byte_with_pair("a.b.", '.', {'[', ']'}), "a[]b[]");
}

TEST(StorageUtilsTest, FormatsUtcTimestamps) {
  const auto midnight = sys_days{2024y / 2 / 29};
  EXPECT_EQ(format_utc_timestamp(midnight), "2024-02-29T00:00:00Z");
  // Fractions of a second are dropped; rounding 999 ms up would carry into 1 March.
  EXPECT_EQ(format_utc_timestamp(midnight + 23h + 59min + 59s + 999ms), "2024-02-29T23:59:59Z");
  // Before the epoch the time rounds towards the past: -1 ms becomes second -1, where truncation
  // towards zero would print 1970-01-01T00:00:00Z.
  EXPECT_EQ(format_utc_timestamp(sys_days{1970y / 1 / 1} - 1ms), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_utc_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

TEST(StorageUtilsTest, NewDictionaryIsEmpty) {
  const Dictionary dictionary = new_dictionary();
  EXPECT_TRUE(dictionary.iris().empty());
  EXPECT_TRUE(dictionary.triple_terms().empty());
}

// The envelope opens with python3-nacl's Box under the identity's own key pair.
TEST(StorageUtilsTest, SealedKeyOpensWithNacl) {
  ZINQ_REQUIRE_PYTHON_MODULE("nacl");
  const security::Secret32 secret = security::Secret32::random();
  const SealingIdentity identity{"did:key:z6MkOwner", secret, security::x25519_public_key(secret)};
  const security::Secret32 key = security::Secret32::random();
  const core::WorkspaceId workspace = core::new_workspace_id();

  const SealedWorkspaceKey first = seal_workspace_master_key(workspace, identity, key).value();
  const SealedWorkspaceKey second = seal_workspace_master_key(workspace, identity, key).value();
  EXPECT_EQ(first.workspace, workspace);
  EXPECT_EQ(first.owner, "did:key:z6MkOwner");
  ASSERT_EQ(first.envelopes.size(), 1u);
  EXPECT_EQ(first.envelopes[0].recipient, "did:key:z6MkOwner");
  EXPECT_EQ(first.envelopes[0].public_key, identity.x25519_public);
  // Both seals use the same key pair, so a repeated nonce would repeat the keystream and expose
  // how the two plaintexts differ.
  EXPECT_NE(first.envelopes[0].nonce, second.envelopes[0].nonce);
  EXPECT_NE(first.envelopes[0].sealed, second.envelopes[0].sealed);

  for (const SealedWorkspaceKey* sealed : {&first, &second}) {
    const KeyEnvelope& envelope = sealed->envelopes[0];
    // Box authenticates before it decrypts, so a wrong nonce or a changed byte raises an exception
    // and prints no key. The empty end keeps a newline out of the compared hex.
    const auto opened = zinq::testing::run_python(
        "import sys\n"
        "from nacl.public import Box, PrivateKey, PublicKey\n"
        "sk, pk, nonce, sealed = (bytes.fromhex(a) for a in sys.argv[1:5])\n"
        "print(Box(PrivateKey(sk), PublicKey(pk)).decrypt(sealed, nonce).hex(), end='')\n",
        {zinq::testing::to_hex(secret.view()), zinq::testing::to_hex(envelope.public_key),
         zinq::testing::to_hex(envelope.nonce), zinq::testing::to_hex(envelope.sealed)});
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, zinq::testing::to_hex(key.view()));
  }
}

TEST(StorageUtilsTest, SealingToALowOrderKeyFails) {
  const security::Secret32 secret = security::Secret32::random();
  const SealingIdentity identity{"did:key:z6MkOwner", secret, security::X25519PublicKey{}};
  auto sealed =
      seal_workspace_master_key(core::new_workspace_id(), identity, security::Secret32::random());
  ASSERT_FALSE(sealed.has_value());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(sealed.error().to_string().rfind("key exchange error: ", 0), 0u);
}

}  // namespace
}  // namespace zinq::storage::storage_utils_test
