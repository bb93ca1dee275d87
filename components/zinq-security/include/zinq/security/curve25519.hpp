// Ed25519 (RFC 8032) signing keys and X25519 (RFC 7748) key agreement.
//
// A signing key is its 32-byte RFC 8032 private key (the seed); an X25519 secret is 32 bytes,
// clamped by the agreement itself. Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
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

// True when `signature` is a valid signature of `message` by `public_key` (cofactorless, s below
// the group order, R compared by its canonical encoding; a key whose y is not reduced is read
// modulo the prime, and x = 0 with the sign bit set as x = 0).
[[nodiscard]] bool ed25519_verify(const Ed25519PublicKey& public_key,
                                  std::span<const std::uint8_t> message,
                                  const Ed25519Signature& signature);

// A public key decoded once into its curve point, for refusing a key that is no point before
// any signature arrives and then checking signatures without decoding it again.
class Ed25519VerifyingKey {
 public:
  // The key when `public_key` is the canonical encoding of a curve point: y below the field
  // prime, x = 0 only with a clear sign bit, and x^2 = (y^2 - 1) / (d y^2 + 1) solvable. The
  // same rule as core::is_ed25519_point; nullopt otherwise.
  [[nodiscard]] static std::optional<Ed25519VerifyingKey> decode(const Ed25519PublicKey& public_key);

  // True when `signature` is a valid signature of `message` by this key: the same answer as
  // ed25519_verify on the key's bytes.
  [[nodiscard]] bool verify(std::span<const std::uint8_t> message,
                            const Ed25519Signature& signature) const;

  [[nodiscard]] const Ed25519PublicKey& bytes() const { return bytes_; }

 private:
  Ed25519VerifyingKey() = default;
  friend bool ed25519_verify(const Ed25519PublicKey&, std::span<const std::uint8_t>,
                             const Ed25519Signature&);

  Ed25519PublicKey bytes_{};
  // The negated point in extended coordinates (X, Y, Z, T), five 51-bit limbs each.
  std::array<std::uint64_t, 20> negated_point_{};
};

// The public key of an X25519 secret: the secret times the base point.
[[nodiscard]] X25519PublicKey x25519_public_key(const Secret32& secret);

// The raw X25519 shared secret of `secret` and a peer's public key; `KeyExchange` when the
// peer's key is a low-order point (the shared secret would be all zeros).
[[nodiscard]] std::expected<Secret32, SecurityError> x25519_shared_secret(
    const Secret32& secret, const X25519PublicKey& peer_public);

}  // namespace zinq::security
