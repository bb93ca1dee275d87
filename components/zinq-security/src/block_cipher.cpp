/*
 * Seals and opens byte blocks with AES-256-SIV under a 64-byte data key derived from a workspace
 * key. A sealed block is the synthetic IV, which doubles as the authentication tag, followed by
 * ciphertext of the plaintext's length. No nonce goes in, so equal plaintexts under one key give
 * equal sealed bytes. Each call makes its own OpenSSL context and shares just the fetched cipher.
 * Empty messages go round OpenSSL through detail::siv_s2v, and a failure comes back as an AEAD
 * error without saying which step refused.
 */
#include <zinq/security/block_cipher.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include <zinq/security/key_hierarchy.hpp>

#include "siv_s2v.hpp"

namespace zinq::security {
namespace {

// Every block carries the same associated data: one item of 16 zero bytes.
constexpr std::array<std::uint8_t, 16> kAssociatedData{};

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// EVP_CIPHER_fetch hands over a counted reference, which this gives back.
struct CipherDeleter {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// Fetched once; an EVP_CIPHER may be shared between threads.
const EVP_CIPHER* aes_256_siv() {
  // Initialisation of a function-local static runs once even when threads race. A failed fetch is
  // kept as null for the rest of the process, so seal and open test for it on each call.
  static const std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-256-SIV", nullptr));
  return cipher.get();
}

// The first half of the SIV key authenticates (S2V), the second encrypts.
std::span<const std::uint8_t, 32> mac_half(const Secret64& key) {
  return key.view().first<32>();
}

}  // namespace

// Derives the whole key set but keeps only the data key; the index and metadata keys play no part
// in sealing.
BlockCipher BlockCipher::for_workspace(const Secret32& wmk) {
  const WorkspaceKeySet set = derive_workspace_key_set(wmk);
  return BlockCipher(select_workspace_key(set, WorkspaceKeyKind::Data));
}

std::expected<std::vector<std::uint8_t>, SecurityError> BlockCipher::seal(
    std::span<const std::uint8_t> plaintext) const {
  const EVP_CIPHER* cipher = aes_256_siv();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // OpenSSL's SIV takes the whole message in one update call, whose length is an int.
  if (cipher == nullptr || ctx == nullptr || plaintext.size() > INT_MAX) {
    return std::unexpected(aead_encryption_error());
  }
  std::vector<std::uint8_t> out(kSivTagLength + plaintext.size());
  if (plaintext.empty()) {
    // OpenSSL refuses an empty message; its sealed form is the synthetic IV alone.
    std::array<std::uint8_t, kSivTagLength> iv{};
    if (!detail::siv_s2v(mac_half(data_key_), kAssociatedData, {}, iv)) {
      return std::unexpected(aead_encryption_error());
    }
    std::copy(iv.begin(), iv.end(), out.begin());
    return out;
  }
  int length = 0;
  // The order matters: key, associated data (null output), message, final, tag. The message update
  // sets length to the message size, so the final call points at the end of out. The tag exists
  // only after that and goes into the space left at the front.
  if (EVP_EncryptInit_ex2(ctx.get(), cipher, data_key_.data(), nullptr, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, kAssociatedData.data(),
                        kAssociatedData.size()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kSivTagLength, &length, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kSivTagLength + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kSivTagLength, out.data()) != 1) {
    return std::unexpected(aead_encryption_error());
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, SecurityError> BlockCipher::open(
    std::span<const std::uint8_t> sealed) const {
  const EVP_CIPHER* cipher = aes_256_siv();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The length test must come before the subtraction, which would wrap round for an input shorter
  // than a tag.
  if (cipher == nullptr || ctx == nullptr || sealed.size() < kSivTagLength ||
      sealed.size() - kSivTagLength > INT_MAX) {
    return std::unexpected(aead_decryption_error());
  }
  std::array<std::uint8_t, kSivTagLength> tag{};
  std::copy_n(sealed.begin(), kSivTagLength, tag.begin());
  const auto ciphertext = sealed.subspan(kSivTagLength);
  // Nothing to decrypt: the IV of the empty message is recomputed and compared in constant time
  // with the one received.
  if (ciphertext.empty()) {
    std::array<std::uint8_t, kSivTagLength> iv{};
    if (!detail::siv_s2v(mac_half(data_key_), kAssociatedData, {}, iv) ||
        !secure_equal(iv, tag)) {
      return std::unexpected(aead_decryption_error());
    }
    return std::vector<std::uint8_t>{};
  }
  std::vector<std::uint8_t> out(ciphertext.size());
  int length = 0;
  // The expected tag is set before any ciphertext goes in, because SIV checks it while decrypting.
  if (EVP_DecryptInit_ex2(ctx.get(), cipher, data_key_.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kSivTagLength, tag.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, kAssociatedData.data(),
                        kAssociatedData.size()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &length, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &length) != 1) {
    // Leave no part of an unauthenticated plaintext behind.
    core::wipe_key(out);
    return std::unexpected(aead_decryption_error());
  }
  return out;
}

}  // namespace zinq::security
