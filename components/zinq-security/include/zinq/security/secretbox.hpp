// XSalsa20-Poly1305 in the standard NaCl construction: `secretbox` under a 32-byte key and a
// 24-byte nonce, and the `box` key of two X25519 parties (HSalsa20 of their X25519 shared
// secret with a 16-byte zero input), so that a 32-byte key can be sealed to an identity's
// X25519 public key. A sealed message is the 16-byte Poly1305 tag followed by the ciphertext.
//
// A nonce must never repeat under one key: take a fresh random nonce for every message.
// Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <zinq/security/curve25519.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/security/security_error.hpp>

namespace zinq::security {

inline constexpr std::size_t kSecretboxNonceLength = 24;
inline constexpr std::size_t kSecretboxTagLength = 16;

using SecretboxNonce = std::array<std::uint8_t, kSecretboxNonceLength>;

// A nonce from the secure random generator.
[[nodiscard]] SecretboxNonce random_secretbox_nonce();

// tag || ciphertext of `plaintext`.
[[nodiscard]] std::vector<std::uint8_t> secretbox_seal(const Secret32& key,
                                                       const SecretboxNonce& nonce,
                                                       std::span<const std::uint8_t> plaintext);

// The plaintext; `Decryption` "aead::Error" when `sealed` is too short, was sealed under
// another key or nonce, or was altered. The caller wipes a plaintext that is a secret.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SecurityError> secretbox_open(
    const Secret32& key, const SecretboxNonce& nonce, std::span<const std::uint8_t> sealed);

// The shared box key of `my_secret` and `their_public`; both sides compute the same key.
// `KeyExchange` when `their_public` is a low-order point.
[[nodiscard]] std::expected<Secret32, SecurityError> box_key(const Secret32& my_secret,
                                                             const X25519PublicKey& their_public);

}  // namespace zinq::security
