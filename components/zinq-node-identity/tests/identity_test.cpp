/*
 * Checks that a 32-byte secret or a mnemonic phrase leads to the expected Ed25519 key, did:key
 * text, X25519 pair and workspace key. Recorded vectors pin fixed inputs to literal outputs, while
 * random inputs are compared at run time with openssl and Python, which catches mistakes that one
 * fixed input could miss. Node tests start at identity_from_secret_key and user tests at
 * user_identity_from_mnemonic; both paths end in an Identity read through the same accessors. The
 * tests share no mutable state, so their order does not matter.
 */
#include <zinq/node_identity/identity.hpp>

#include <string>

#include <gtest/gtest.h>

#include <zinq/security/hkdf.hpp>
#include <zinq/security/key_hierarchy.hpp>

#include "crypto_oracle.hpp"

namespace zinq::node_identity::identity_test {
namespace {

using security::Secret32;
using testing::array_from_hex;
using testing::from_hex;
using testing::to_hex;

// A publicly known BIP-39 phrase, so never fit for a real identity. "abandon" is word 0 of the
// list, which makes all 128 entropy bits zero; "about" is word 3, whose low four bits are the
// checksum.
constexpr std::string_view kAbandonAbout =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "about";

Secret32 secret_from_hex(std::string_view hex) { return Secret32(array_from_hex<32>(hex)); }

// Node secret = the RFC 8032 test-1 private key. Expected values from python3-nacl and
// python3-cryptography's HKDF.
TEST(NodeIdentityTest, RecordedVector) {
  const Secret32 secret =
      secret_from_hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  const Identity identity = identity_from_secret_key(secret);
  EXPECT_EQ(to_hex(identity.public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(identity.did(), "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw");
  // The derived secret is checked as well as its public half: if both fail, the HKDF step changed;
  // if only the public half fails, the curve step did.
  EXPECT_EQ(to_hex(identity.x25519_secret().view()),
            "1a1e80a8e615c2305576f8c421bea455a5e082a579287ff8d2d04b73ed91ab6e");
  EXPECT_EQ(to_hex(identity.x25519_public()),
            "50d521a217a815cdb46201aaa30570abffefd5351c27410110db99804a2a0646");
  // The identity keeps the input seed itself as its signing secret, and the workspace key
  // derivation tested further down takes that value as its input.
  EXPECT_TRUE(identity.signing_secret() == secret);
}

TEST(NodeIdentityTest, DeterministicAndNamedByItsNodeId) {
  const Secret32 secret = Secret32::random();
  const Identity identity = identity_from_secret_key(secret);
  EXPECT_EQ(identity, identity_from_secret_key(secret));
  // The X25519 secret is an HKDF output, not the signing key reused.
  EXPECT_FALSE(identity.x25519_secret() == identity.signing_secret());
  // Both values are derived from the same node secret. They must differ, or whoever is given one
  // of the keys would hold the other too.
  EXPECT_FALSE(identity.x25519_secret() == security::derive_host_workspace_wmk(secret));

  // Goes full circle: public key to NodeId, NodeId to did text, and the text parsed back to an
  // equal NodeId.
  const core::NodeId node_id = identity.node_id();
  EXPECT_EQ(node_id.bytes(), identity.public_key());
  EXPECT_EQ(node_id.did(), identity.did());
  const auto parsed = core::did_to_node_id(identity.did());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, node_id);

  const std::vector<std::uint8_t> message = {'h', 'i'};
  // Verification sees only the public key, so this ties the published key to the secret that
  // signs.
  EXPECT_TRUE(security::ed25519_verify(identity.public_key(), message, identity.sign(message)));
}

TEST(NodeIdentityTest, DidKeyTextHasItsFixedShape) {
  for (int round = 0; round < 64; ++round) {
    const Identity identity = identity_from_secret_key(Secret32::random());
    // The text is "did:key:z" (9 characters) plus the base58 form of 34 bytes, the prefix 0xed
    // 0x01 and the 32-byte key. That number always needs 47 base58 digits, so 9 + 47 = 56.
    EXPECT_EQ(identity.did().size(), 56U);
    EXPECT_TRUE(identity.did().starts_with("did:key:z6Mk")) << identity.did();
  }
  // The nonzero prefix byte leads the encoded number, so zero bytes in the key can neither shorten
  // the text nor add leading "1" digits.
  EXPECT_EQ(ed25519_did_key(security::Ed25519PublicKey{}).size(), 56U);
}

TEST(NodeIdentityTest, AgreesWithOutsideTools) {
  ZINQ_REQUIRE_PROGRAM("openssl");
  ZINQ_REQUIRE_PYTHON_MODULE("nacl");
  const Secret32 secret = Secret32::random();
  const Identity identity = identity_from_secret_key(secret);
  // The info label is spelled out here instead of taken from the library's constants, so a changed
  // label makes the test fail. No salt is passed, which HKDF treats as a block of zero bytes.
  const auto hkdf = testing::run_command(
      "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + to_hex(secret.view()) +
      " -kdfopt info:zinq-x25519-v1 HKDF");
  ASSERT_TRUE(hkdf.has_value());
  // Decoding the tool's output and encoding it again compares bytes, not letter case or
  // separators.
  EXPECT_EQ(to_hex(identity.x25519_secret().view()), to_hex(from_hex(*hkdf)));

  // The script gets the seed and the already derived X25519 secret, so it checks only the two
  // curve steps; the HKDF step between them was checked against openssl above.
  const auto nacl = testing::run_python(R"(
import sys
from nacl.signing import SigningKey
from nacl.public import PrivateKey
print(bytes(SigningKey(bytes.fromhex(sys.argv[1])).verify_key).hex())
print(bytes(PrivateKey(bytes.fromhex(sys.argv[2])).public_key).hex())
)",
                                        {to_hex(secret.view()),
                                         to_hex(identity.x25519_secret().view())});
  ASSERT_TRUE(nacl.has_value());
  EXPECT_EQ(*nacl, to_hex(identity.public_key()) + "\n" + to_hex(identity.x25519_public()) + "\n");
}

// "abandon ... about": expected values from the independent chain python3-mnemonic ->
// python3-cryptography HKDF -> python3-nacl, with base58 written out in the oracle.
TEST(UserIdentityTest, RecordedVector) {
  const auto identity = user_identity_from_mnemonic(kAbandonAbout);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->did(), "did:key:z6MkpKJUqmU5VLKqG3bCenXxeWjhaj3MQigkyFhcGW7jGLCj");
  EXPECT_EQ(to_hex(identity->public_key()),
            "928af9f8b3f91fbfa825c84726defc690b92071f7509fe0e70c1e8a083b938cc");
  EXPECT_EQ(to_hex(identity->x25519_public()),
            "084b89d1ba8bc6479f81ed3a1877f4a8e37346032ef8fae8e4f36ce19ce55c34");
  // The workspace key depends on the signing key, not on the phrase directly, so it also changes
  // when the signing derivation does.
  EXPECT_EQ(to_hex(derive_user_workspace_wmk(*identity).view()),
            "fef8aff861a17508ab399469f16f605bd2080d8ddec705ef94b9955ab37d8f43");
}

// The chain takes the first 32 bytes of the 64-byte BIP-39 seed, made with an empty passphrase, as
// HKDF input. Two labels give the signing and exchange keys, and a third HKDF over the signing key
// gives the workspace key. The raw string literal matters: escapes such as \xed and \0 must reach
// Python unchanged. In b58, each leading zero byte becomes a "1", as base58 requires.
constexpr std::string_view kUserOracle = R"(
import sys
from mnemonic import Mnemonic
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
from nacl.signing import SigningKey
from nacl.public import PrivateKey
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
def b58(data):
    n = int.from_bytes(data, "big"); out = ""
    while n: n, r = divmod(n, 58); out = B58[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out
def hkdf(ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info.encode()).derive(ikm)
phrase = sys.argv[1]
assert Mnemonic("english").check(phrase)
ikm = Mnemonic.to_seed(phrase, "")[:32]
sign, xchg = hkdf(ikm, "zinq-user-sign-v1"), hkdf(ikm, "zinq-user-exchange-v1")
public = bytes(SigningKey(sign).verify_key)
print("did:key:z" + b58(b"\xed\x01" + public))
print(bytes(PrivateKey(xchg).public_key).hex())
print(hkdf(sign, "zinq-user-workspace-wmk-v1").hex())
)";

TEST(UserIdentityTest, AgreesWithIndependentPythonChain) {
  ZINQ_REQUIRE_PYTHON_MODULE("mnemonic");
  ZINQ_REQUIRE_PYTHON_MODULE("nacl");
  ZINQ_REQUIRE_PYTHON_MODULE("cryptography");
  std::vector<std::string> phrases = {generate_user_identity().mnemonic.phrase()};
  // Together with the generated 12-word phrase this covers three lengths: 20 bytes are 160 bits
  // plus 5 checksum bits, 165 / 11 = 15 words; 32 bytes are 256 + 8 bits, 264 / 11 = 24 words.
  for (const std::size_t bytes : {20, 32}) {
    std::vector<std::uint8_t> entropy(bytes);
    security::random_bytes(entropy);
    phrases.push_back(Mnemonic::from_entropy(entropy)->phrase());
  }
  for (const std::string& phrase : phrases) {
    const auto identity = user_identity_from_mnemonic(phrase);
    ASSERT_TRUE(identity.has_value());
    const auto oracle = testing::run_python(kUserOracle, {phrase});
    ASSERT_TRUE(oracle.has_value());
    // The order must match the three print calls of the oracle, each of which ends its line with a
    // newline.
    EXPECT_EQ(*oracle, identity->did() + "\n" + to_hex(identity->x25519_public()) + "\n" +
                           to_hex(derive_user_workspace_wmk(*identity).view()) + "\n");
  }
}

TEST(UserIdentityTest, GeneratedIdentityRestoresFromItsWords) {
  const GeneratedUserIdentity generated = generate_user_identity();
  EXPECT_EQ(generated.mnemonic.word_count(), 12U);
  const auto restored = user_identity_from_mnemonic(generated.mnemonic.phrase());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(*restored, generated.identity);
  EXPECT_EQ(restored->did().size(), 56U);
  // Two generated identities must differ; equal ones would mean that the entropy is not fresh on
  // each call.
  EXPECT_NE(generate_user_identity().identity.did(), generated.identity.did());

  // No passphrase is applied: the same words always give the same identity.
  EXPECT_EQ(*user_identity_from_mnemonic(kAbandonAbout), *user_identity_from_mnemonic(kAbandonAbout));
}

TEST(UserIdentityTest, TwentyFourWordsAreAccepted) {
  // "zoo" is the last word of the list, so all 256 entropy bits are one; "vote" supplies the last
  // 3 of them and the 8 checksum bits.
  const auto identity = user_identity_from_mnemonic(
      "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
      "vote");
  ASSERT_TRUE(identity.has_value());
  EXPECT_TRUE(identity->did().starts_with("did:key:z6Mk"));
}

// The wallet workspace key comes from the user's private key: nobody holding only the did:key
// can compute it, and the derivation from the public key (readable by all) is not used.
TEST(UserIdentityTest, WalletKeyIsNotComputableFromThePublicKey) {
  const Identity user = generate_user_identity().identity;
  const Secret32 wmk = derive_user_workspace_wmk(user);
  // Recomputing the key from its parts pins both the input and the label.
  EXPECT_TRUE(wmk == security::hkdf_sha256<32>(user.signing_secret().view(),
                                               security::labels::kUserWorkspaceWmk));
  // The label is the same and only the input differs, so this fails if the derivation ever
  // switches to the public key.
  EXPECT_FALSE(wmk == security::hkdf_sha256<32>(user.public_key(),
                                                security::labels::kUserWorkspaceWmk));
  EXPECT_FALSE(wmk == derive_user_workspace_wmk(generate_user_identity().identity));
}

}  // namespace
}  // namespace zinq::node_identity::identity_test
