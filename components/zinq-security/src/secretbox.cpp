/*
 * Seals and opens messages with libsodium's secretbox and computes the shared key of two X25519
 * parties. The functions that call libsodium run ensure_sodium first; the nonce comes from
 * random_bytes instead and needs no such setup.
 */
#include <zinq/security/secretbox.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sodium.h>

namespace zinq::security {
namespace {

// The build stops if the header's lengths ever differ from libsodium's, since the buffers below
// are sized by them.
static_assert(kSecretboxNonceLength == crypto_secretbox_NONCEBYTES);
static_assert(kSecretboxTagLength == crypto_secretbox_MACBYTES);
// box_key writes this many bytes straight into a Secret32.
static_assert(crypto_box_BEFORENMBYTES == 32);

void ensure_sodium() {
  // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so both
  // non-negative results count as ready.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("fatal: libsodium could not be initialised\n", stderr);
    std::abort();
  }
}

}  // namespace

SecretboxNonce random_secretbox_nonce() {
  SecretboxNonce nonce{};
  random_bytes(nonce);
  return nonce;
}

std::vector<std::uint8_t> secretbox_seal(const Secret32& key, const SecretboxNonce& nonce,
                                         std::span<const std::uint8_t> plaintext) {
  ensure_sodium();
  // A 32-byte key seals to 16 + 32 = 48 bytes, the tag in front.
  std::vector<std::uint8_t> out(kSecretboxTagLength + plaintext.size());
  crypto_secretbox_easy(out.data(), plaintext.data(), plaintext.size(), nonce.data(),
                        key.data());
  return out;
}

std::expected<std::vector<std::uint8_t>, SecurityError> secretbox_open(
    const Secret32& key, const SecretboxNonce& nonce, std::span<const std::uint8_t> sealed) {
  ensure_sodium();
  // Keeps the subtraction below from wrapping round. Exactly 16 bytes pass: that is a sealed empty
  // message.
  if (sealed.size() < kSecretboxTagLength) {
    return std::unexpected(aead_decryption_error());
  }
  std::vector<std::uint8_t> out(sealed.size() - kSecretboxTagLength);
  if (crypto_secretbox_open_easy(out.data(), sealed.data(), sealed.size(), nonce.data(),
                                 key.data()) != 0) {
    return std::unexpected(aead_decryption_error());
  }
  return out;
}

std::expected<Secret32, SecurityError> box_key(const Secret32& my_secret,
                                               const X25519PublicKey& their_public) {
  ensure_sodium();
  Secret32 key;
  if (crypto_box_beforenm(key.mutable_view().data(), their_public.data(), my_secret.data()) !=
      0) {
    return std::unexpected(SecurityError::KeyExchange{"peer public key is not usable"});
  }
  return key;
}

}  // namespace zinq::security
