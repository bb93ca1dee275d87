#pragma once
// The endpoint's TLS identity: its Ed25519 key, a self-signed certificate of that key and the
// GnuTLS credentials every session of the endpoint shares, plus the peer-key check that runs
// inside each handshake.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <expected>
#include <memory>
#include <string>

#include "zinq/core/node_id.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::endpoint::detail {

// TLS 1.3 only, the AEADs QUIC takes, Ed25519 as the only signature, no compatibility mode.
inline constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

class TlsIdentity {
 public:
  // `verify` runs for the peer's certificate in every handshake of these credentials.
  [[nodiscard]] static std::expected<TlsIdentity, std::string> create(
      const security::Secret32& seed, gnutls_certificate_verify_function* verify);

  [[nodiscard]] const core::NodeId& node_id() const { return state_->node_id; }
  [[nodiscard]] gnutls_certificate_credentials_t credentials() const { return state_->cred; }

 private:
  struct State {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;
    core::NodeId node_id = core::zero_node_id();
    ~State();
  };
  std::shared_ptr<State> state_;
};

// The Ed25519 key of the peer's leaf certificate, or a text saying why there is none.
[[nodiscard]] std::expected<core::NodeId, std::string> peer_node_id(gnutls_session_t session);

}  // namespace zinq::endpoint::detail
