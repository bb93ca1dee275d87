// Identity: the complete key set of one principal, a node (host, gateway or custodian) or a
// user. An Ed25519 key pair signs and names the principal (its did:key text; for a node also
// its NodeId and the key of its peer endpoint); an X25519 key pair serves key agreement, so
// that keys can be sealed to the principal with the NaCl box.
//
// A node's identity comes from its 32-byte node secret; a user's from a BIP-39 mnemonic that
// the user's wallet keeps. Same input, same identity, always.
//
// A value type holding secrets: copies are independent and every copy wipes its secret keys
// when destroyed. Immutable after construction; safe to share between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <zinq/core/node_id.hpp>
#include <zinq/node_identity/bip39.hpp>
#include <zinq/security/curve25519.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/security/security_error.hpp>

namespace zinq::node_identity {

class Identity {
 public:
  // The did:key text of the Ed25519 public key (56 characters, "did:key:z6Mk...").
  [[nodiscard]] const std::string& did() const { return did_; }
  // The Ed25519 public key; for a node, the bytes of its NodeId.
  [[nodiscard]] const security::Ed25519PublicKey& public_key() const { return public_key_; }
  // The public key as a NodeId.
  [[nodiscard]] core::NodeId node_id() const;
  // The Ed25519 private key (the RFC 8032 seed).
  [[nodiscard]] const security::Secret32& signing_secret() const { return signing_secret_; }
  [[nodiscard]] const security::Secret32& x25519_secret() const { return x25519_secret_; }
  [[nodiscard]] const security::X25519PublicKey& x25519_public() const { return x25519_public_; }

  // The Ed25519 signature of `message` by this identity.
  [[nodiscard]] security::Ed25519Signature sign(std::span<const std::uint8_t> message) const;

  // Equal when every key is equal (secrets compared in constant time).
  friend bool operator==(const Identity&, const Identity&) = default;

 private:
  friend Identity assemble_identity(const security::Secret32& signing_secret,
                                    const security::Secret32& x25519_secret);
  Identity() = default;

  std::string did_;
  security::Ed25519PublicKey public_key_{};
  security::Secret32 signing_secret_;
  security::Secret32 x25519_secret_;
  security::X25519PublicKey x25519_public_{};
};

// A node's identity: the Ed25519 private key is the secret itself; the X25519 secret is
// HKDF-SHA256 of the secret under "zinq-x25519-v1". Never fails.
[[nodiscard]] Identity identity_from_secret_key(const security::Secret32& secret);

// A fresh user identity and the 12-word mnemonic it comes from, which the caller stores as the
// wallet's seed phrase. Never fails.
struct GeneratedUserIdentity {
  Identity identity;
  Mnemonic mnemonic;
};
[[nodiscard]] GeneratedUserIdentity generate_user_identity();

// The user identity of a seed phrase (12 to 24 words; see Mnemonic::parse). A phrase that does
// not parse gives `InvalidMnemonic` with the parser's text. No passphrase is ever applied.
[[nodiscard]] std::expected<Identity, security::SecurityError> user_identity_from_mnemonic(
    std::string_view phrase);

// The common last step of the two user operations: the first 32 bytes of the mnemonic's seed
// (empty passphrase) are expanded under "zinq-user-sign-v1" into the Ed25519 private key and
// under "zinq-user-exchange-v1" into the X25519 secret.
[[nodiscard]] Identity derive_user_identity(const Mnemonic& mnemonic);

// Completes an identity from its two secrets: public keys and did:key text.
[[nodiscard]] Identity assemble_identity(const security::Secret32& signing_secret,
                                         const security::Secret32& x25519_secret);

// "did:key:z" + base58btc of 0xED 0x01 and the key: 56 characters for every key.
[[nodiscard]] std::string ed25519_did_key(const security::Ed25519PublicKey& public_key);

// The master key of the user's wallet workspace, derived from the identity's Ed25519 private
// key under "zinq-user-workspace-wmk-v1" (never from the public key, which anyone can read
// from the did:key).
[[nodiscard]] security::Secret32 derive_user_workspace_wmk(const Identity& identity);

}  // namespace zinq::node_identity
