/*
 * Turns secret material into an identity holding an Ed25519 signing pair and an X25519 exchange
 * pair, and answers for its node id and signatures. A raw 32-byte secret and a mnemonic take
 * different derivation routes that meet in assemble_identity, which computes both public halves
 * from the secrets it stores. Neither route draws anything at random, so the same secret or phrase
 * gives the same identity on each run.
 */
#include <zinq/node_identity/identity.hpp>

#include <cstdio>
#include <cstdlib>

#include <zinq/security/hkdf.hpp>
#include <zinq/security/key_hierarchy.hpp>

namespace zinq::node_identity {

namespace labels = security::labels;

core::NodeId Identity::node_id() const {
  auto id = core::node_id_from_bytes(public_key_);
  if (!id) {
    // A public key computed from a private key is always a curve point.
    std::fputs("fatal: an Ed25519 public key derived from a secret is not a curve point\n",
               stderr);
    std::abort();
  }
  return *std::move(id);
}

security::Ed25519Signature Identity::sign(std::span<const std::uint8_t> message) const {
  return security::ed25519_sign(signing_secret_, message);
}

Identity assemble_identity(const security::Secret32& signing_secret,
                           const security::Secret32& x25519_secret) {
  Identity identity;
  identity.public_key_ = security::ed25519_public_key(signing_secret);
  identity.did_ = ed25519_did_key(identity.public_key_);
  identity.signing_secret_ = signing_secret;
  identity.x25519_secret_ = x25519_secret;
  identity.x25519_public_ = security::x25519_public_key(x25519_secret);
  return identity;
}

Identity identity_from_secret_key(const security::Secret32& secret) {
  // The given secret is itself the signing key. Only the exchange key is derived, under its own
  // label, so changing that label changes the X25519 key but not the node id.
  const security::Secret32 x25519_secret =
      security::hkdf_sha256<32>(secret.view(), labels::kNodeX25519);
  return assemble_identity(secret, x25519_secret);
}

GeneratedUserIdentity generate_user_identity() {
  Mnemonic mnemonic = Mnemonic::generate();
  // Derived before the return statement moves the mnemonic away.
  Identity identity = derive_user_identity(mnemonic);
  return {std::move(identity), std::move(mnemonic)};
}

std::expected<Identity, security::SecurityError> user_identity_from_mnemonic(
    std::string_view phrase) {
  const auto mnemonic = Mnemonic::parse(phrase);
  if (!mnemonic) {
    return std::unexpected(security::SecurityError::InvalidMnemonic{mnemonic.error().to_string()});
  }
  return derive_user_identity(*mnemonic);
}

Identity derive_user_identity(const Mnemonic& mnemonic) {
  const security::Secret64 seed = mnemonic.to_seed();
  // Only the first half of the seed is input key material; both keys expand from one extract.
  const security::HkdfPrk prk = security::HkdfPrk::extract(seed.view().first<32>());
  // Unlike the node route, the signing key is expanded too, so changing this label would give a
  // user a new DID for the same phrase.
  const security::Secret32 signing_secret = prk.expand<32>(labels::kUserSign);
  const security::Secret32 x25519_secret = prk.expand<32>(labels::kUserExchange);
  return assemble_identity(signing_secret, x25519_secret);
}

std::string ed25519_did_key(const security::Ed25519PublicKey& public_key) {
  return core::did_key_from_public_key(public_key);
}

security::Secret32 derive_user_workspace_wmk(const Identity& identity) {
  return security::derive_user_workspace_wmk(identity.signing_secret());
}

}  // namespace zinq::node_identity
