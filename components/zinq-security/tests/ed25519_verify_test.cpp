// Our Ed25519 verifier against OpenSSL's as the oracle, on valid signatures and on the inputs
// where verifiers part ways (s not below the order, keys and R that are no point, small-order
// keys, y not reduced), and the key decoding against core's curve-point check.
#include <zinq/security/curve25519.hpp>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto_oracle.hpp"
#include "zinq/core/ed25519_point.hpp"

namespace zinq::security {
namespace {

using testing::array_from_hex;
using testing::to_hex;

bool openssl_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  static const std::uint8_t empty = 0;
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          message.empty() ? &empty : message.data(), message.size()) == 1;
}

// Both verifiers, and the decoded key where the key decodes, give the same answer.
void expect_agreement(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                      const Ed25519Signature& signature, int& accepted) {
  const bool oracle = openssl_verify(key, message, signature);
  EXPECT_EQ(ed25519_verify(key, message, signature), oracle)
      << "key " << to_hex(key) << " signature " << to_hex(signature) << " message " << to_hex(message);
  if (const auto decoded = Ed25519VerifyingKey::decode(key)) {
    EXPECT_EQ(decoded->verify(message, signature), oracle) << "decoded key " << to_hex(key);
  }
  accepted += oracle ? 1 : 0;
}

// s + L as 32 little-endian bytes (s < L, so it fits).
std::array<std::uint8_t, 32> plus_order(std::span<const std::uint8_t, 32> s) {
  static const auto order = array_from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::array<std::uint8_t, 32> out{};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = s[i] + order[i] + carry;
    out[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return out;
}

TEST(Ed25519VerifyTest, AgreesWithOpensslOnSignaturesAndTheirForgeries) {
  std::mt19937_64 rng(20261219);
  int accepted = 0;
  for (int round = 0; round < 300; ++round) {
    const Secret32 seed = Secret32::random();
    const auto key = ed25519_public_key(seed);
    std::vector<std::uint8_t> message(static_cast<std::size_t>(rng() % 200));
    for (auto& b : message) b = static_cast<std::uint8_t>(rng());
    const auto signature = ed25519_sign(seed, message);
    expect_agreement(key, message, signature, accepted);

    auto flipped = signature;
    flipped[rng() % 64] ^= static_cast<std::uint8_t>(1U << (rng() % 8));
    expect_agreement(key, message, flipped, accepted);

    auto other = message;
    other.push_back(static_cast<std::uint8_t>(rng()));
    expect_agreement(key, other, signature, accepted);

    auto wrong_key = key;
    wrong_key[rng() % 32] ^= static_cast<std::uint8_t>(1U << (rng() % 8));
    expect_agreement(wrong_key, message, signature, accepted);

    // The same signature with s + L: the equation still holds, and both refuse it.
    auto malleated = signature;
    const auto big = plus_order(std::span<const std::uint8_t, 32>(signature.data() + 32, 32));
    std::copy(big.begin(), big.end(), malleated.begin() + 32);
    expect_agreement(key, message, malleated, accepted);
  }
  EXPECT_EQ(accepted, 300);  // exactly the untouched signatures
}

// Keys of small order and keys whose y is not reduced, with signatures whose R is the identity
// (and its unreduced encodings) and s = 0: such a "signature" holds whenever h A is the
// identity. Verifiers that differ on any of these would accept different forgeries.
TEST(Ed25519VerifyTest, AgreesWithOpensslOnDegenerateKeysAndSignatures) {
  std::vector<Ed25519PublicKey> keys;
  // y = 1 (identity), y = -1 (order 2), y = 0 (order 4), each with both sign bits.
  for (const char* hex : {"0100000000000000000000000000000000000000000000000000000000000000",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "0000000000000000000000000000000000000000000000000000000000000000",
                          // the two points of order 8
                          "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                          "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"}) {
    auto key = array_from_hex<32>(hex);
    keys.push_back(key);
    key[31] ^= 0x80;
    keys.push_back(key);
  }
  // Every y from p to 2^255 - 1 (read as 0 .. 18), both signs.
  for (unsigned extra = 0; extra < 19; ++extra) {
    auto key = array_from_hex<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    key[0] = static_cast<std::uint8_t>(0xed + extra);
    keys.push_back(key);
    key[31] |= 0x80;
    keys.push_back(key);
  }
  std::vector<std::array<std::uint8_t, 32>> rs = {
      array_from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000"),
      array_from_hex<32>("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      array_from_hex<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      array_from_hex<32>("0100000000000000000000000000000000000000000000000000000000000080"),
  };
  int accepted = 0;
  for (const auto& key : keys) {
    for (const auto& r : rs) {
      for (std::uint8_t m = 0; m < 6; ++m) {
        Ed25519Signature signature{};
        std::copy(r.begin(), r.end(), signature.begin());
        const std::vector<std::uint8_t> message(m, m);
        expect_agreement(key, message, signature, accepted);
      }
    }
  }
  EXPECT_GT(accepted, 0);  // the identity key accepts them: the cases reach the comparison
}

// Decoding refuses exactly what core's curve-point check refuses.
TEST(Ed25519VerifyTest, DecodingRefusesWhatTheCurvePointCheckRefuses) {
  std::mt19937_64 rng(7);
  std::vector<std::array<std::uint8_t, 32>> keys;
  for (int i = 0; i < 400; ++i) {
    std::array<std::uint8_t, 32> key{};
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    keys.push_back(key);
    keys.push_back(ed25519_public_key(Secret32::random()));
  }
  for (unsigned low = 0xe0; low <= 0xff; ++low) {  // around p, both signs
    auto key = array_from_hex<32>("00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    key[0] = static_cast<std::uint8_t>(low);
    keys.push_back(key);
    key[31] |= 0x80;
    keys.push_back(key);
  }
  for (const char* hex : {"0100000000000000000000000000000000000000000000000000000000000080",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "0000000000000000000000000000000000000000000000000000000000000080"}) {
    keys.push_back(array_from_hex<32>(hex));
  }
  int points = 0;
  for (const auto& key : keys) {
    const bool point = core::is_ed25519_point(key);
    EXPECT_EQ(Ed25519VerifyingKey::decode(key).has_value(), point) << to_hex(key);
    points += point ? 1 : 0;
  }
  EXPECT_GT(points, 400);
  EXPECT_LT(points, static_cast<int>(keys.size()));
}

}  // namespace
}  // namespace zinq::security
