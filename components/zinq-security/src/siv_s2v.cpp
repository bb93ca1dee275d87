/*
 * Chains AES-256 CMACs under one key into a synthetic IV. The MAC of a zero block is doubled and
 * xored with the MAC of the associated data to give D, which is then folded into a copy of the
 * plaintext. A last MAC over that copy is the IV, so it depends on the key, the associated data
 * and the plaintext together.
 */
#include "siv_s2v.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <zinq/security/secret.hpp>

namespace zinq::security::detail {
namespace {

using Block = std::array<std::uint8_t, 16>;

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

bool aes_cmac(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
              Block& out) {
  const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
  if (!mac) return false;
  const std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return false;
  char cipher_name[] = "AES-256-CBC";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty message skips the update and goes straight to the final call, which gives the CMAC of
  // zero bytes. The length check refuses a tag that is not exactly 16 bytes.
  std::size_t length = 0;
  return EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1 &&
         (message.empty() || EVP_MAC_update(ctx.get(), message.data(), message.size()) == 1) &&
         EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) == 1 && length == out.size();
}

// Doubling in GF(2^128) with the polynomial x^128 + x^7 + x^2 + x + 1.
Block dbl(const Block& in) {
  Block out{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Byte 0 is the most significant, so each byte takes in the top bit of its right neighbour:
    // 0x01 followed by 0x80 becomes 0x03.
    out[i] = static_cast<std::uint8_t>(in[i] << 1 | (i + 1 < 16 ? in[i + 1] >> 7 : 0));
  }
  // The bit shifted out is x^128, which reduces to 0x87 in the last byte: 0x80 and fifteen zeros
  // double to fifteen zeros and 0x87.
  if (in[0] & 0x80) out[15] ^= 0x87;
  return out;
}

void xor_into(Block& target, const Block& other) {
  for (std::size_t i = 0; i < 16; ++i) target[i] ^= other[i];
}

}  // namespace

bool siv_s2v(std::span<const std::uint8_t, 32> mac_key,
             std::span<const std::uint8_t> associated_data,
             std::span<const std::uint8_t> plaintext, Block& iv) {
  Block d{};
  Block item{};
  if (!aes_cmac(mac_key, Block{}, d) || !aes_cmac(mac_key, associated_data, item)) return false;
  d = dbl(d);
  xor_into(d, item);

  std::vector<std::uint8_t> last(plaintext.begin(), plaintext.end());
  if (last.size() >= 16) {
    // xorend: the last 16 bytes of the plaintext absorb D.
    const std::size_t offset = last.size() - 16;
    // With 17 bytes the offset is 1, so byte 0 stays as it is and bytes 1 to 16 absorb D.
    for (std::size_t i = 0; i < 16; ++i) last[offset + i] ^= d[i];
  } else {
    // Three bytes put the 0x80 marker at index 3, an empty plaintext at index 0. The second
    // doubling of D keeps a padded block apart from a full one with the same bytes.
    Block padded{};
    std::copy(last.begin(), last.end(), padded.begin());
    padded[last.size()] = 0x80;
    xor_into(padded, dbl(d));
    last.assign(padded.begin(), padded.end());
  }
  // The result is held back so that the working copy of the plaintext is wiped whether or not the
  // MAC succeeded.
  const bool ok = aes_cmac(mac_key, last, iv);
  core::wipe_key(last);
  return ok;
}

}  // namespace zinq::security::detail
