// libcrypto is loaded at the program's first call into it instead of at its start: few commands
// sign, hash or derive through it, while linked in its tables alone were about a hundred pages
// that the loader had to relocate (a private copy each) on every start. The stand-ins work as
// those of program/lazy_curl.cpp. Wiping and comparing secrets happen on every start (the env
// files' values), so those two never load the library: they run on libsodium, which the program
// links anyway, with the same contracts (zeros that the compiler keeps; 0 exactly when equal, in
// time that depends only on the length).
#include <dlfcn.h>
#include <sodium.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lazy_stubs.hpp"

#ifndef ZINQ_LAZY_CRYPTO
#error "the build names libcrypto's file (ZINQ_LAZY_CRYPTO)"
#endif

#define ZINQ_LAZY_CRYPTO_FUNCTIONS(X, tag)  \
  X(tag, EVP_CIPHER_CTX_ctrl)               \
  X(tag, EVP_CIPHER_CTX_free)               \
  X(tag, EVP_CIPHER_CTX_new)                \
  X(tag, EVP_CIPHER_fetch)                  \
  X(tag, EVP_CIPHER_free)                   \
  X(tag, EVP_DecryptFinal_ex)               \
  X(tag, EVP_DecryptInit_ex2)               \
  X(tag, EVP_DecryptUpdate)                 \
  X(tag, EVP_Digest)                        \
  X(tag, EVP_DigestSign)                    \
  X(tag, EVP_DigestSignInit)                \
  X(tag, EVP_EncryptFinal_ex)               \
  X(tag, EVP_EncryptInit_ex2)               \
  X(tag, EVP_EncryptUpdate)                 \
  X(tag, EVP_MAC_CTX_free)                  \
  X(tag, EVP_MAC_CTX_new)                   \
  X(tag, EVP_MAC_fetch)                     \
  X(tag, EVP_MAC_final)                     \
  X(tag, EVP_MAC_free)                      \
  X(tag, EVP_MAC_init)                      \
  X(tag, EVP_MAC_update)                    \
  X(tag, EVP_MD_CTX_free)                   \
  X(tag, EVP_MD_CTX_new)                    \
  X(tag, EVP_PKEY_free)                     \
  X(tag, EVP_PKEY_get_raw_public_key)       \
  X(tag, EVP_PKEY_new_raw_private_key)      \
  X(tag, EVP_md5)                           \
  X(tag, EVP_sha1)                          \
  X(tag, EVP_sha256)                        \
  X(tag, EVP_sha384)                        \
  X(tag, EVP_sha512)                        \
  X(tag, OSSL_PARAM_construct_end)          \
  X(tag, OSSL_PARAM_construct_utf8_string)  \
  X(tag, PKCS5_PBKDF2_HMAC)                 \
  X(tag, RAND_bytes)                        \
  X(tag, SHA256)

ZINQ_LAZY_LIBRARY(crypto, ZINQ_LAZY_CRYPTO_FUNCTIONS, ZINQ_LAZY_CRYPTO, "libcrypto")

extern "C" {

void OPENSSL_cleanse(void* ptr, std::size_t len) { sodium_memzero(ptr, len); }

int CRYPTO_memcmp(const void* a, const void* b, std::size_t len) {
  return sodium_memcmp(a, b, len) == 0 ? 0 : 1;
}

}  // extern "C"
