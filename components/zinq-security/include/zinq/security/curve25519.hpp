// Ed25519 (RFC 8032) signing keys and X25519 (RFC 7748) key agreement.
//
// A signing key is its 32-byte RFC 8032 private key (the seed); an X25519 secret is 32 bytes,
// clamped by the agreement itself. Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include <zinq/security/secret.hpp>
#include <zinq/security/security_error.hpp>

namespace zinq::security {

inline constexpr std::size_t kEd25519PublicKeyLength = 32;
inline constexpr std::size_t kEd25519SignatureLength = 64;
inline constexpr std::size_t kX25519KeyLength = 32;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeyLength>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureLength>;
using X25519PublicKey = std::array<std::uint8_t, kX25519KeyLength>;

// The public key (compressed Edwards point) of the private key `seed`.
[[nodiscard]] Ed25519PublicKey ed25519_public_key(const Secret32& seed);

// The RFC 8032 signature of `message` by the private key `seed`.
[[nodiscard]] Ed25519Signature ed25519_sign(const Secret32& seed,
                                            std::span<const std::uint8_t> message);

// True when `signature` is a valid signature of `message` by `public_key`.
[[nodiscard]] bool ed25519_verify(const Ed25519PublicKey& public_key,
                                  std::span<const std::uint8_t> message,
                                  const Ed25519Signature& signature);

// The public key of an X25519 secret: the secret times the base point.
[[nodiscard]] X25519PublicKey x25519_public_key(const Secret32& secret);

// The raw X25519 shared secret of `secret` and a peer's public key; `KeyExchange` when the
// peer's key is a low-order point (the shared secret would be all zeros).
[[nodiscard]] std::expected<Secret32, SecurityError> x25519_shared_secret(
    const Secret32& secret, const X25519PublicKey& peer_public);

}  // namespace zinq::security
