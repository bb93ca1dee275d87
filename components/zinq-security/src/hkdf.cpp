#include <zinq/security/hkdf.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace zinq::security {
namespace {

// Derivation cannot fail for the lengths the callers use; a failure here means a broken
// OpenSSL installation, and going on without the key is not possible.
[[noreturn]] void invariant_failed(std::size_t length) {
  std::fprintf(stderr, "fatal: %zu-byte output is valid for HKDF-SHA256\n", length);
  std::abort();
}

struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};

// Fetched once; an EVP_KDF may be shared between threads.
EVP_KDF* hkdf_algorithm() {
  static const std::unique_ptr<EVP_KDF, KdfDeleter> kdf(
      EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  return kdf.get();
}

// One HKDF call in the given mode. `salt` is never set: no salt is the system's rule.
bool run_hkdf(int mode, std::span<const std::uint8_t> key, std::string_view info,
              std::span<std::uint8_t> out) {
  EVP_KDF* kdf = hkdf_algorithm();
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return false;

  std::array<char, 7> digest = {'S', 'H', 'A', '2', '5', '6', '\0'};
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0);
  // OpenSSL refuses an empty key; an empty input is keyed by one that is never read past 0.
  static std::uint8_t empty = 0;
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY,
      key.empty() ? &empty : const_cast<std::uint8_t*>(key.data()), key.size());
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();

  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params.data()) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

}  // namespace

HkdfPrk HkdfPrk::extract(std::span<const std::uint8_t> ikm) {
  HkdfPrk prk;
  if (!run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, {}, prk.prk_.mutable_view())) {
    invariant_failed(32);
  }
  return prk;
}

void HkdfPrk::expand_into(std::string_view info, std::span<std::uint8_t> out) const {
  if (out.empty() || out.size() > kHkdfSha256MaxOutput ||
      !run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk_.view(), info, out)) {
    invariant_failed(out.size());
  }
}

}  // namespace zinq::security
