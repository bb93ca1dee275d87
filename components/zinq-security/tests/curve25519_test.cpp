/*
 * Holds Ed25519 and X25519 to published RFC vectors and compares Ed25519 public keys of random
 * seeds with those of the openssl program. Signatures are checked both through the free function
 * and through a decoded verifying key, then damaged to see them refused. For key agreement, both
 * sides must reach the same secret, and a low-order peer key must give an error instead of a
 * secret.
 */
#include <zinq/security/curve25519.hpp>

#include <string>

#include <gtest/gtest.h>

#include "crypto_oracle.hpp"

namespace zinq::security {
namespace {

using testing::array_from_hex;
using testing::from_hex;
using testing::to_hex;

// array_from_hex fills a short text up with zeros and cuts a long one, so a mistyped vector shows
// up only as a wrong result later.
Secret32 secret_from_hex(std::string_view hex) { return Secret32(array_from_hex<32>(hex)); }

// The fields are lower-case hex, the form to_hex prints, so results compare as text. An empty
// message field stands for a message of zero bytes.
struct Ed25519Vector {
  std::string_view seed;
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Ed25519Test, Rfc8032Vectors) {
  const Ed25519Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Ed25519Vector& v : vectors) {
    const Secret32 seed = secret_from_hex(v.seed);
    const auto public_key = ed25519_public_key(seed);
    EXPECT_EQ(to_hex(public_key), v.public_key);
    const auto message = from_hex(v.message);
    const auto signature = ed25519_sign(seed, message);
    EXPECT_EQ(to_hex(signature), v.signature);
    EXPECT_TRUE(ed25519_verify(public_key, message, signature));
    // Decoding must accept a key made by ed25519_public_key, and the decoded form must give the
    // same verdict as the raw one.
    const auto decoded = Ed25519VerifyingKey::decode(public_key);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->verify(message, signature));

    // Byte 10 lies in R, the first 32 bytes of the signature; S is left intact.
    auto forged = signature;
    forged[10] ^= 0x20;
    EXPECT_FALSE(ed25519_verify(public_key, message, forged));
    auto other_message = message;
    // Even a zero byte must count: the first vector's empty message becomes one byte long and may
    // no longer verify.
    other_message.push_back(0);
    EXPECT_FALSE(ed25519_verify(public_key, other_message, signature));
  }
}

// Public keys of random seeds against `openssl pkey` reading the seed as a PKCS#8 key.
TEST(Ed25519Test, PublicKeysAgreeWithOpensslPkey) {
  ZINQ_REQUIRE_PROGRAM("openssl");
  // One file serves all rounds, since each write truncates it first; it has to outlive the openssl
  // commands that read it.
  const testing::TempFile der_file;
  for (int round = 0; round < 4; ++round) {
    const Secret32 seed = Secret32::random();
    // The fixed prefix is 16 bytes and ends with the header of a 32-byte octet string, so the seed
    // appended to it completes a 48-byte DER key.
    der_file.write(from_hex("302e020100300506032b657004220420" + to_hex(seed.view())));
    const auto der = testing::run_command("openssl pkey -inform DER -in '" + der_file.path() +
                                          "' -pubout -outform DER");
    ASSERT_TRUE(der.has_value());
    // Must stop the test here, because taking the last 32 elements of a shorter span is undefined.
    ASSERT_GE(der->size(), 32U);
    const std::vector<std::uint8_t> spki(der->begin(), der->end());
    // The DER public key ends with the 32 raw key bytes, so the header before them needs no
    // parsing.
    EXPECT_EQ(to_hex(ed25519_public_key(seed)), to_hex(std::span(spki).last(32)));
  }
}

// RFC 7748 section 6.1.
TEST(X25519Test, Rfc7748KeyAgreement) {
  const Secret32 alice =
      secret_from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const Secret32 bob =
      secret_from_hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  const auto alice_public = x25519_public_key(alice);
  const auto bob_public = x25519_public_key(bob);
  EXPECT_EQ(to_hex(alice_public),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's public key; swapping the roles must not
  // change the result.
  const auto shared_a = x25519_shared_secret(alice, bob_public);
  const auto shared_b = x25519_shared_secret(bob, alice_public);
  ASSERT_TRUE(shared_a && shared_b);
  EXPECT_EQ(to_hex(shared_a->view()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_TRUE(*shared_a == *shared_b);
}

TEST(X25519Test, LowOrderPeerKeyIsRefused) {
  // A zero u-coordinate gives a zero output for every scalar, so a random secret is enough to show
  // the refusal.
  const auto shared = x25519_shared_secret(Secret32::random(), X25519PublicKey{});
  ASSERT_FALSE(shared.has_value());
  EXPECT_TRUE(shared.error().get_if<SecurityError::KeyExchange>() != nullptr);
}

}  // namespace
}  // namespace zinq::security
