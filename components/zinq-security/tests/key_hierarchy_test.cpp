/*
 * Checks the key derivation from the bottom up: HMAC-SHA256 and HKDF against RFC vectors, then the
 * workspace and discovery keys built on them. The derived keys are compared with recorded values
 * for one fixed root and with the openssl program for random roots. One table of cases feeds both
 * comparisons for the 32-byte keys. The remaining tests check that keys of different purposes
 * differ, that derivation repeats exactly, that new master keys are fresh and that wiping clears a
 * secret.
 */
#include <zinq/security/hkdf.hpp>
#include <zinq/security/key_hierarchy.hpp>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "crypto_oracle.hpp"

namespace zinq::security::key_hierarchy_test {
namespace {

using testing::from_hex;
using testing::to_hex;

Secret32 secret_from_hex(std::string_view hex) {
  return Secret32(testing::array_from_hex<32>(hex));
}

// RFC 4231's cases 1, 2 and 6 (a key longer than the block is hashed first), and the empty
// key and message.
TEST(HmacTest, Rfc4231Cases) {
  // Key and data are passed with explicit sizes, so bytes such as 0xaa and empty strings go
  // through unchanged.
  const auto mac = [](std::string_view key, std::string_view data) {
    return to_hex(hmac_sha256({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()},
                              {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
  };
  EXPECT_EQ(mac(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(mac("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // At 131 bytes the key exceeds SHA-256's 64-byte block, which takes the path where the key is
  // hashed before use.
  EXPECT_EQ(mac(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(mac("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// The RFC 5869 case without salt and info: the extract step keyed by zeros is what "no salt"
// means here.
TEST(HkdfTest, Rfc5869CaseWithoutSaltOrInfo) {
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  // 42 bytes need two HMAC blocks of 32, the second cut to 10, so this also covers the chaining
  // and the truncation.
  std::vector<std::uint8_t> okm(42);
  HkdfPrk::extract(ikm).expand_into("", okm);
  EXPECT_EQ(to_hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// RFC 5869's salted cases (A.1 and A.2, the second three blocks long): the extract step the
// age format uses.
TEST(HkdfTest, Rfc5869SaltedCases) {
  // A nonzero ikm_fill repeats that byte and ikm_from is ignored; zero makes the input count up
  // from ikm_from. Salt and info always count up.
  const auto run = [](std::uint8_t ikm_from, std::size_t ikm_size, std::uint8_t ikm_fill,
                      std::uint8_t salt_from, std::size_t salt_size, std::uint8_t info_from,
                      std::size_t info_size, std::size_t length) {
    const auto bytes = [](std::uint8_t from, std::size_t n, bool count) {
      std::vector<std::uint8_t> out(n);
      // The highest value reached is 0xb0 + 79 = 0xff in the second case's info, so the cast to a
      // byte never wraps here.
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(count ? from + i : from);
      return out;
    };
    const auto ikm = bytes(ikm_fill != 0 ? ikm_fill : ikm_from, ikm_size, ikm_fill == 0);
    const auto salt = bytes(salt_from, salt_size, true);
    const auto info = bytes(info_from, info_size, true);
    std::vector<std::uint8_t> okm(length);
    // expand_into takes the info as text, so the raw bytes are viewed as characters with their
    // size; they include values above 0x7f.
    HkdfPrk::extract(ikm, salt).expand_into({reinterpret_cast<const char*>(info.data()), info.size()}, okm);
    return to_hex(okm);
  };
  EXPECT_EQ(run(0, 22, 0x0b, 0x00, 13, 0xf0, 10, 42),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // 82 bytes are two full blocks of 32 and 18 bytes of a third, so the block counter has to
  // advance correctly twice.
  EXPECT_EQ(run(0x00, 80, 0, 0x60, 80, 0xb0, 80, 82),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
            "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
}

constexpr std::string_view kIkm =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Ties a label to the function that should use it. The label goes to openssl and the function is
// called directly, so a derivation that used another label would disagree with the tool.
struct SingleKeyCase {
  std::string_view label;
  std::function<Secret32(const Secret32&)> derive;
  std::string_view expected;  // from `openssl kdf ... HKDF` on kIkm
};

// Read by both the recorded-vector test and the openssl test: a new 32-byte derivation added here
// is covered by both, but needs its value for kIkm worked out first.
std::vector<SingleKeyCase> single_key_cases() {
  return {
      {labels::kHostWorkspaceWmk, derive_host_workspace_wmk,
       "4c8a4da19cd33282726c154d6c4b98a8e64a187c29ef976cabe3707b5b2d33c7"},
      {labels::kUserWorkspaceWmk, derive_user_workspace_wmk,
       "dad84a1412de0384eda6d43974f7c74a1a3de524cab77f929e7d4a1f851160fa"},
      {labels::kDiscoveryStore, derive_discovery_store_key,
       "ac8997b0c06d567fd5d7ff82c0cd217fdd8064469dc49d4753bca64bbbd1cf6c"},
      {labels::kPeerDiscoveryStore, derive_peer_discovery_store_key,
       "e95e888736e0da69a5f70bac642870b3992696117cabf3beec9d11cfadac4e5e"},
  };
}

TEST(KeyHierarchyTest, SingleKeyDerivationsMatchRecordedVectors) {
  const Secret32 root = secret_from_hex(kIkm);
  for (const SingleKeyCase& c : single_key_cases()) {
    // Names the label in a failure message, since the loop would otherwise not show which
    // derivation went wrong.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(to_hex(c.derive(root).view()), c.expected);
  }
}

TEST(KeyHierarchyTest, WorkspaceKeySetMatchesRecordedVectors) {
  // These keys are 64 bytes, two HKDF blocks each. They are read through select_workspace_key, so
  // a mix-up between kinds fails here as well as a wrong derivation.
  const WorkspaceKeySet set = derive_workspace_key_set(secret_from_hex(kIkm));
  EXPECT_EQ(to_hex(select_workspace_key(set, WorkspaceKeyKind::Data).view()),
            "49b195cdb40f4f34e17d363aa8a1b2e7b5b1475e106e2fe22b920a55c0894ff7"
            "5e40c77cbbdfd973d15922e28c5a95dbcb6543e868db06a0a84436ca83b10deb");
  EXPECT_EQ(to_hex(select_workspace_key(set, WorkspaceKeyKind::Index).view()),
            "8ef221271875dbe3032fd5f15cb9d491f34c7a2b05b0521d41de2ddfb30f6dce"
            "8f72cd6457ccfa2137fd96bbc077e7594deded3f16997f28598a54d7d335a21b");
  EXPECT_EQ(to_hex(select_workspace_key(set, WorkspaceKeyKind::Metadata).view()),
            "22a8fdb0b25d830b1d3337d2db3096472fd0ba7bbc9ede82ca06eb474e8c10af"
            "909d71096a9ed042c5d21f98ef48cf43bbfda83b1852cfc33a27d5075dba647c");
}

// The label is put into the shell command without quotes, so it must not hold spaces or characters
// the shell treats specially. The length is in bytes.
std::string openssl_hkdf(const Secret32& ikm, std::string_view label, int length) {
  const auto out = testing::run_command(
      "openssl kdf -keylen " + std::to_string(length) +
      " -kdfopt digest:SHA256 -kdfopt hexkey:" + to_hex(ikm.view()) + " -kdfopt info:" +
      std::string(label) + " HKDF");
  // The round trip through from_hex and to_hex removes colons and line ends and lowers the case,
  // so the text compares directly. The failure text can never equal a hex key, so a failed command
  // fails the comparison and shows why.
  return out ? to_hex(from_hex(*out)) : "openssl kdf failed";
}

// Fresh random roots against `openssl kdf`, every label of the hierarchy.
TEST(KeyHierarchyTest, EveryLabelAgreesWithOpensslKdf) {
  // The macro skips by returning from the function it stands in, so it belongs in the test body,
  // before the first openssl call.
  ZINQ_REQUIRE_PROGRAM("openssl");
  for (int round = 0; round < 3; ++round) {
    const Secret32 root = Secret32::random();
    for (const SingleKeyCase& c : single_key_cases()) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(to_hex(c.derive(root).view()), openssl_hkdf(root, c.label, 32));
    }
    // The fields are read directly here, while the recorded test goes through the selector; 64 is
    // the length of each key in the set.
    const WorkspaceKeySet set = derive_workspace_key_set(root);
    EXPECT_EQ(to_hex(set.data.view()), openssl_hkdf(root, labels::kDataKey, 64));
    EXPECT_EQ(to_hex(set.index.view()), openssl_hkdf(root, labels::kIndexKey, 64));
    EXPECT_EQ(to_hex(set.metadata.view()), openssl_hkdf(root, labels::kMetadataKey, 64));
  }
}

TEST(KeyHierarchyTest, PurposesStayApart) {
  const Secret32 root = Secret32::random();
  const Secret32 catalog = derive_discovery_store_key(root);
  const Secret32 peers = derive_peer_discovery_store_key(root);
  EXPECT_FALSE(catalog == peers);
  EXPECT_FALSE(catalog == root);
  EXPECT_FALSE(peers == root);

  const Secret32 node_secret = Secret32::random();
  // Both sides start from the same node secret and differ only in the label, so this shows that
  // the workspace key does not coincide with the node's X25519 derivation.
  EXPECT_FALSE(derive_host_workspace_wmk(node_secret) ==
               hkdf_sha256<32>(node_secret.view(), labels::kNodeX25519));

  const WorkspaceKeySet set = derive_workspace_key_set(root);
  // Three comparisons cover each pair among the three keys.
  EXPECT_FALSE(set.data == set.index);
  EXPECT_FALSE(set.data == set.metadata);
  EXPECT_FALSE(set.index == set.metadata);
  // Recomputed, not remembered: a second derivation gives the same keys.
  EXPECT_TRUE(derive_workspace_key_set(root).data == set.data);
  EXPECT_TRUE(derive_host_workspace_wmk(node_secret) == derive_host_workspace_wmk(node_secret));
}

TEST(KeyHierarchyTest, NewWorkspaceMasterKeysAreFresh) {
  // Two random 32-byte keys coincide with a chance of about 1 in 2^256, so a match means the
  // generator repeats itself.
  EXPECT_FALSE(generate_workspace_master_key() == generate_workspace_master_key());
  // Catches a generator that returns the default value without filling it.
  EXPECT_FALSE(generate_workspace_master_key() == Secret32());
}

TEST(SecretBytesTest, WipeZeroesTheBytes) {
  // Starts from a root with nonzero bytes, so that equality with a default secret afterwards can
  // only come from the wipe.
  Secret32 secret = secret_from_hex(kIkm);
  secret.wipe();
  EXPECT_TRUE(secret == Secret32());
}

}  // namespace
}  // namespace zinq::security::key_hierarchy_test
