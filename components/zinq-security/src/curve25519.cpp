#include <zinq/security/curve25519.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace zinq::security {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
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

X25519PublicKey x25519_public_key(const Secret32& secret) {
  return raw_public(private_key(EVP_PKEY_X25519, secret));
}

std::expected<Secret32, SecurityError> x25519_shared_secret(const Secret32& secret,
                                                            const X25519PublicKey& peer_public) {
  const Pkey mine = private_key(EVP_PKEY_X25519, secret);
  const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                              peer_public.size()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  Secret32 shared;
  std::size_t length = shared.size();
  // OpenSSL refuses an all-zero result, which is what a low-order peer key gives.
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.mutable_view().data(), &length) != 1 ||
      length != shared.size()) {
    return std::unexpected(SecurityError::KeyExchange{"peer public key is not usable"});
  }
  return shared;
}

}  // namespace zinq::security
