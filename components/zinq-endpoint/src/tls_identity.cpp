/*
 * Turns a 32-byte secret seed into a node id and GnuTLS credentials holding a self-signed
 * certificate, and reads the node id back out of a peer's certificate. The id is the Ed25519
 * public key itself, so the certificate mainly carries that key through the TLS handshake.
 * Creation runs in a fixed order: derive the public key, import the key pair, sign the
 * certificate, then load both into the credentials. Copies of an identity share one
 * reference-counted state, which frees the GnuTLS objects when the last copy goes.
 */
#include "tls_identity.hpp"

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "zinq/security/curve25519.hpp"

namespace zinq::endpoint::detail {

// The null checks let a half-built state be destroyed: when a step of create fails, its early
// return drops the state, and just the handles made so far are freed.
TlsIdentity::State::~State() {
  if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  if (crt != nullptr) gnutls_x509_crt_deinit(crt);
  if (key != nullptr) gnutls_x509_privkey_deinit(key);
}

namespace {

std::string gnutls_text(const char* step, int rv) {
  return fmt::format("{}: {}", step, gnutls_strerror(rv));
}

}  // namespace

std::expected<TlsIdentity, std::string> TlsIdentity::create(
    const security::Secret32& seed, gnutls_certificate_verify_function* verify) {
  auto state = std::make_shared<State>();
  const auto public_key = security::ed25519_public_key(seed);
  auto id = core::node_id_from_bytes(core::Ed25519PublicKey(public_key));
  if (!id) return std::unexpected(std::string("the secret gives no valid public key"));
  state->node_id = *id;

  int rv = gnutls_x509_privkey_init(&state->key);
  if (rv < 0) return std::unexpected(gnutls_text("key", rv));
  // The public key must be given with the seed: GnuTLS does not derive it here.
  std::array<std::uint8_t, 32> x = public_key;
  auto k = seed.view();
  gnutls_datum_t xd{x.data(), static_cast<unsigned>(x.size())};
  // gnutls_datum_t has no const form, hence the cast; the import only reads the seed.
  gnutls_datum_t kd{const_cast<std::uint8_t*>(k.data()), static_cast<unsigned>(k.size())};
  rv = gnutls_x509_privkey_import_ecc_raw(state->key, GNUTLS_ECC_CURVE_ED25519, &xd, nullptr, &kd);
  if (rv < 0) return std::unexpected(gnutls_text("key import", rv));

  rv = gnutls_x509_crt_init(&state->crt);
  if (rv < 0) return std::unexpected(gnutls_text("certificate", rv));
  gnutls_x509_crt_t crt = state->crt;
  std::array<std::uint8_t, 16> serial{};
  gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  // A certificate serial must be positive, and a set top bit would make the DER integer negative:
  // 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  const std::string dn = "CN=" + core::node_id_to_hex(*id).substr(0, 16);
  // The chain stops at the first failure with its code in rv. Activation lies an hour back so that
  // a peer whose clock runs somewhat behind still finds the certificate valid. Signing comes last
  // because the signature covers the fields set before it.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size())) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)) < 0 ||
      (rv = gnutls_x509_crt_set_dn(crt, dn.c_str(), nullptr)) < 0 ||
      (rv = gnutls_x509_crt_set_issuer_dn(crt, dn.c_str(), nullptr)) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, state->key)) < 0 ||
      (rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt, crt, state->key, GNUTLS_DIG_UNKNOWN, 0)) < 0) {
    return std::unexpected(gnutls_text("self-signed certificate", rv));
  }

  rv = gnutls_certificate_allocate_credentials(&state->cred);
  if (rv < 0) return std::unexpected(gnutls_text("credentials", rv));
  rv = gnutls_certificate_set_x509_key(state->cred, &state->crt, 1, state->key);
  if (rv < 0) return std::unexpected(gnutls_text("credentials", rv));
  gnutls_certificate_set_verify_function(state->cred, verify);

  TlsIdentity identity;
  identity.state_ = std::move(state);
  return identity;
}

std::expected<core::NodeId, std::string> peer_node_id(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    return std::unexpected(std::string("peer certificate is not X.509"));
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return std::unexpected(std::string("peer sent no certificate"));
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return std::unexpected(std::string("out of memory"));
  // This error stands unless a later step replaces it, so it also answers for a certificate that
  // fails to parse or a key that can't be exported.
  std::expected<core::NodeId, std::string> result =
      std::unexpected(std::string("peer certificate key is not Ed25519"));
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        auto id = core::node_id_from_bytes(std::span<const std::uint8_t>(x.data, x.size));
        if (id) {
          result = *id;
        } else {
          result = std::unexpected(std::string("peer certificate key is not a curve point"));
        }
      }
      // The export allocated these buffers for the caller, so they are freed whether or not the
      // key was accepted.
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_x509_crt_deinit(crt);
  return result;
}

}  // namespace zinq::endpoint::detail
