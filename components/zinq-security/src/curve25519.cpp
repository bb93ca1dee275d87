#include <zinq/security/curve25519.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <sodium.h>

namespace zinq::security {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Operations on well-formed 32-byte keys cannot fail; a failure is an allocation failure or a
// broken OpenSSL, and no sensible answer exists.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

Pkey private_key(int type, const Secret32& secret) {
  Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), secret.size()));
  if (!key) fatal("loading a private key");
  return key;
}

std::array<std::uint8_t, 32> raw_public(const Pkey& key) {
  std::array<std::uint8_t, 32> out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    fatal("reading a public key");
  }
  return out;
}

}  // namespace

Ed25519PublicKey ed25519_public_key(const Secret32& seed) {
  return raw_public(private_key(EVP_PKEY_ED25519, seed));
}

Ed25519Signature ed25519_sign(const Secret32& seed, std::span<const std::uint8_t> message) {
  const Pkey key = private_key(EVP_PKEY_ED25519, seed);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  static const std::uint8_t empty = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length,
                     message.empty() ? &empty : message.data(), message.size()) != 1) {
    fatal("Ed25519 signing");
  }
  return signature;
}

// ed25519_verify and Ed25519VerifyingKey: ed25519_verify.cpp.

// X25519 runs on libsodium rather than OpenSSL: the client decrypts age values on every start,
// and OpenSSL's first key operation sets up its provider tables, which cost more than the
// start of the rest of the program.
X25519PublicKey x25519_public_key(const Secret32& secret) {
  X25519PublicKey out{};
  if (crypto_scalarmult_curve25519_base(out.data(), secret.data()) != 0) fatal("X25519 base point");
  return out;
}

std::expected<Secret32, SecurityError> x25519_shared_secret(const Secret32& secret,
                                                            const X25519PublicKey& peer_public) {
  Secret32 shared;
  // libsodium refuses an all-zero result, which is what a low-order peer key gives.
  if (crypto_scalarmult_curve25519(shared.mutable_view().data(), secret.data(), peer_public.data()) != 0) {
    return std::unexpected(SecurityError::KeyExchange{"peer public key is not usable"});
  }
  return shared;
}

}  // namespace zinq::security
