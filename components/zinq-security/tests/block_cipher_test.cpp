/*
 * Checks the block cipher from three sides: against a recorded value, against the local S2V and
 * Python's AESSIV as independent answers, and by its own rules on altered, short, foreign and
 * empty blocks. A sealed block is the 16-byte IV followed by as many ciphertext bytes as the
 * payload has. Sealing is deterministic, which is why the tests can compare whole sealed blocks
 * byte for byte.
 */
#include <zinq/security/block_cipher.hpp>

#include <string>

#include <gtest/gtest.h>

#include <zinq/security/key_hierarchy.hpp>

#include "crypto_oracle.hpp"
#include "siv_s2v.hpp"

namespace zinq::security {
namespace {

using testing::from_hex;
using testing::to_hex;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Bytes 0 to 63 in order, the same key as Python's bytes(range(64)), so the recorded ciphertext
// can be reproduced outside the test.
Secret64 counting_key() {
  std::array<std::uint8_t, 64> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return Secret64(key);
}

TEST(BlockCipherTest, SealsAsRecordedAndOpensAgain) {
  const BlockCipher cipher(counting_key());
  const auto sealed = cipher.seal(bytes_of("zinq block"));
  ASSERT_TRUE(sealed.has_value());
  // python3-cryptography: AESSIV(bytes(range(64))).encrypt(b"zinq block", [bytes(16)])
  EXPECT_EQ(to_hex(*sealed), "a7a6d88fa9badacc789aaae5d3c249be1edb30194a27add68fff");
  const auto opened = cipher.open(*sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, bytes_of("zinq block"));
}

TEST(BlockCipherTest, EqualBlocksSealEquallyUnderOneWorkspaceKey) {
  const Secret32 wmk = generate_workspace_master_key();
  const auto payload = bytes_of("the same block twice");
  // Two ciphers are built separately from the same master key, so equality cannot come from state
  // kept inside one object.
  const auto first = BlockCipher::for_workspace(wmk).seal(payload);
  const auto second = BlockCipher::for_workspace(wmk).seal(payload);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->size(), payload.size() + kSivTagLength);

  const auto other = BlockCipher::for_workspace(generate_workspace_master_key()).seal(payload);
  ASSERT_TRUE(other);
  EXPECT_NE(*first, *other);
}

TEST(BlockCipherTest, RefusesAlteredShortAndForeignBlocks) {
  const BlockCipher cipher(counting_key());
  const auto sealed = cipher.seal(bytes_of("payload"));
  ASSERT_TRUE(sealed);

  std::vector<std::vector<std::uint8_t>> bad;
  // The payload of 7 bytes seals to 23: positions 0 and 15 are the ends of the IV, and 22 is the
  // last ciphertext byte.
  for (const std::size_t position : {std::size_t{0}, std::size_t{15}, sealed->size() - 1}) {
    auto flipped = *sealed;
    flipped[position] ^= 0x01;
    bad.push_back(flipped);
  }
  bad.emplace_back(sealed->begin(), sealed->begin() + 15);  // shorter than the IV
  bad.emplace_back(sealed->begin(), sealed->end() - 1);     // truncated ciphertext
  bad.emplace_back();                                        // nothing at all
  for (const auto& block : bad) {
    const auto opened = cipher.open(block);
    ASSERT_FALSE(opened.has_value());
    // The same text is expected for a flipped bit, a truncated block and an empty one, so the
    // error does not tell a caller which of them happened.
    EXPECT_EQ(opened.error().to_string(), "decryption error: aead::Error");
  }

  const auto foreign = BlockCipher::for_workspace(generate_workspace_master_key()).open(*sealed);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), aead_decryption_error());
}

// The hand-made S2V that serves empty blocks gives OpenSSL's synthetic IV on every length.
TEST(BlockCipherTest, S2vMatchesOpensslIv) {
  const Secret64 key = Secret64::random();
  const BlockCipher cipher(key);
  const std::array<std::uint8_t, 16> associated_data{};
  // The lengths sit around the 16-byte block: 1 and 15 take the padding branch of S2V, 16 and up
  // the one that xors D into the last 16 bytes. Zero is left out because OpenSSL has no IV to
  // compare with there.
  for (const std::size_t length : {1, 15, 16, 17, 31, 32, 33, 100}) {
    std::vector<std::uint8_t> payload(length);
    random_bytes(payload);
    const auto sealed = cipher.seal(payload);
    ASSERT_TRUE(sealed);
    std::array<std::uint8_t, 16> iv{};
    // S2V takes only the first 32 bytes of the 64-byte key, the MAC half; the cipher takes the
    // whole key.
    ASSERT_TRUE(detail::siv_s2v(key.view().first<32>(), associated_data, payload, iv));
    EXPECT_EQ(to_hex(iv), to_hex(std::span(*sealed).first(16))) << "length " << length;
  }
}

TEST(BlockCipherTest, EmptyBlockSealsToItsIvAndOpens) {
  const BlockCipher cipher(counting_key());
  const auto sealed = cipher.seal({});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), kSivTagLength);
  const auto opened = cipher.open(*sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  // There is no ciphertext here, so the IV alone has to carry the authentication: one changed bit
  // in it, or another key, must make opening fail.
  auto altered = *sealed;
  altered[3] ^= 0x04;
  EXPECT_FALSE(cipher.open(altered).has_value());
  EXPECT_FALSE(BlockCipher(Secret64::random()).open(*sealed).has_value());
}

// AES-256-SIV with one 16-byte zero associated-data item, against python3-cryptography, on
// the data key derived from a random workspace master key.
TEST(BlockCipherTest, AgreesWithPythonCryptographyAessiv) {
  ZINQ_REQUIRE_PYTHON_MODULE("cryptography.hazmat.primitives.ciphers.aead");
  constexpr std::string_view kProgram = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESSIV
key, data = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
print(AESSIV(key).encrypt(data, [bytes(16)]).hex())
)";
  const Secret32 wmk = generate_workspace_master_key();
  // Python gets the data key of this set while the cipher starts from the master key, so agreement
  // also shows that for_workspace seals under the data key.
  const WorkspaceKeySet keys = derive_workspace_key_set(wmk);
  const BlockCipher cipher = BlockCipher::for_workspace(wmk);
  // The payload travels in the shell command as hex, 80000 digits for the longest. Linux limits a
  // single argument to 128 KiB, so much longer payloads would not reach Python.
  for (const std::size_t length : {1, 15, 16, 17, 1000, 40000}) {
    std::vector<std::uint8_t> payload(length);
    random_bytes(payload);
    const auto sealed = cipher.seal(payload);
    ASSERT_TRUE(sealed);
    const auto expected =
        testing::run_python(kProgram, {to_hex(keys.data.view()), to_hex(payload)});
    ASSERT_TRUE(expected.has_value());
    // Passing the answer through from_hex drops the newline that Python prints after the digits.
    EXPECT_EQ(to_hex(*sealed), to_hex(from_hex(*expected))) << "length " << length;
  }
}

}  // namespace
}  // namespace zinq::security
