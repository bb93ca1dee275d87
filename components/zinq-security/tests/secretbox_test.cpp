/*
 * Seals and opens messages under 32-byte keys and checks the bytes against python3-nacl, which
 * serves as the independent reference for the two agreement tests. Those tests draw fresh keys and
 * nonces on each run, hand them to a short Python program as hex arguments and compare its printed
 * hex with the C++ result. The other two tests need no Python: they check that a message or peer
 * key which must not be accepted yields an error value instead of plaintext or a key.
 */
#include <zinq/security/secretbox.hpp>

#include <gtest/gtest.h>

#include "crypto_oracle.hpp"

namespace zinq::security {
namespace {

using testing::array_from_hex;
using testing::from_hex;
using testing::to_hex;

// A 32-byte key sealed to a recipient's X25519 key and opened by the recipient, against
// python3-nacl's Box (the same NaCl construction) in both directions.
TEST(SecretboxTest, BoxAgreesWithPythonNacl) {
  ZINQ_REQUIRE_PYTHON_MODULE("nacl");
  constexpr std::string_view kProgram = R"(
import sys
from nacl.public import PrivateKey, PublicKey, Box
sender, recipient = PrivateKey(bytes.fromhex(sys.argv[1])), PrivateKey(bytes.fromhex(sys.argv[2]))
nonce, message = bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
print(bytes(recipient.public_key).hex())
print(Box(sender, recipient.public_key).encrypt(message, nonce).ciphertext.hex())
)";
  const Secret32 sender = Secret32::random();
  const Secret32 recipient = Secret32::random();
  const Secret32 payload = Secret32::random();
  const SecretboxNonce nonce = random_secretbox_nonce();

  const auto oracle = testing::run_python(
      kProgram, {to_hex(sender.view()), to_hex(recipient.view()), to_hex(nonce),
                 to_hex(payload.view())});
  ASSERT_TRUE(oracle.has_value());
  const std::string_view lines = *oracle;
  // The program prints the recipient's public key first and the ciphertext second, so the first
  // newline separates the two values.
  const std::size_t newline = lines.find('\n');
  ASSERT_NE(newline, std::string_view::npos);
  EXPECT_EQ(to_hex(x25519_public_key(recipient)), lines.substr(0, newline));

  const auto sender_key = box_key(sender, x25519_public_key(recipient));
  ASSERT_TRUE(sender_key);
  const auto sealed = secretbox_seal(*sender_key, nonce, payload.view());
  EXPECT_EQ(to_hex(sealed), to_hex(from_hex(lines.substr(newline + 1))));

  // X25519 gives both sides the same shared secret, so the recipient's secret with the sender's
  // public key must open what the sender's secret and the recipient's public key sealed.
  const auto recipient_key = box_key(recipient, x25519_public_key(sender));
  ASSERT_TRUE(recipient_key);
  const auto opened = secretbox_open(*recipient_key, nonce, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_hex(*opened), to_hex(payload.view()));
}

TEST(SecretboxTest, SecretboxAgreesWithPythonNacl) {
  ZINQ_REQUIRE_PYTHON_MODULE("nacl");
  // The arguments are key, nonce and message, while encrypt takes the message first, hence argv[3]
  // before argv[2]. The ciphertext attribute leaves out the nonce that PyNaCl otherwise puts in
  // front.
  constexpr std::string_view kProgram = R"(
import sys
from nacl.secret import SecretBox
box = SecretBox(bytes.fromhex(sys.argv[1]))
print(box.encrypt(bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[2])).ciphertext.hex())
)";
  const Secret32 key = Secret32::random();
  const SecretboxNonce nonce = random_secretbox_nonce();
  // An empty message seals to the tag alone. The first 32 keystream bytes go to the Poly1305 key,
  // so 32 bytes of message just fill the first 64-byte block and 1000 run over many blocks, ending
  // in a partial one.
  for (const std::size_t length : {0, 1, 32, 1000}) {
    std::vector<std::uint8_t> message(length);
    random_bytes(message);
    const auto oracle =
        testing::run_python(kProgram, {to_hex(key.view()), to_hex(nonce), to_hex(message)});
    ASSERT_TRUE(oracle.has_value());
    EXPECT_EQ(to_hex(secretbox_seal(key, nonce, message)), to_hex(from_hex(*oracle)));
  }
}

TEST(SecretboxTest, RefusesAlteredOrForeignMessages) {
  const Secret32 key = Secret32::random();
  const SecretboxNonce nonce = random_secretbox_nonce();
  const Secret32 payload = Secret32::random();
  const auto sealed = secretbox_seal(key, nonce, payload.view());
  ASSERT_EQ(sealed.size(), 32 + kSecretboxTagLength);

  auto altered = sealed;
  // The tag stands in front of the ciphertext, so the last byte belongs to the encrypted payload
  // and one flipped bit there must fail authentication.
  altered.back() ^= 0x80;
  SecretboxNonce other_nonce = nonce;
  other_nonce[0] ^= 1;
  // Fifteen bytes are one short of a full tag, so the length has to be refused before anything is
  // split off.
  const std::vector<std::uint8_t> too_short(sealed.begin(), sealed.begin() + 15);

  for (const auto& result :
       {secretbox_open(key, nonce, altered), secretbox_open(Secret32::random(), nonce, sealed),
        secretbox_open(key, other_nonce, sealed), secretbox_open(key, nonce, too_short)}) {
    ASSERT_FALSE(result.has_value());
    // All four refusals carry the same text, so the error does not reveal whether key, nonce,
    // length or content was at fault.
    EXPECT_EQ(result.error().to_string(), "decryption error: aead::Error");
  }
}

TEST(SecretboxTest, LowOrderBoxPeerIsRefused) {
  const auto key = box_key(Secret32::random(), X25519PublicKey{});
  ASSERT_FALSE(key.has_value());
  // The refusal comes from the key agreement, before there is a key to seal with, and so is a
  // KeyExchange error and not a decryption one.
  EXPECT_TRUE(key.error().get_if<SecurityError::KeyExchange>() != nullptr);
}

}  // namespace
}  // namespace zinq::security
