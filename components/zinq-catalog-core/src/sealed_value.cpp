/*
 * Turns a record into the bytes LMDB stores and back, so that the table holds neither id texts nor
 * records in the clear. SealingKeys derives two subkeys from the store key: one hashes an id text
 * into its stored key, the other encrypts the value. The hash cannot be reversed, so the id text
 * is sealed in front of the record, and opening recovers both. Each value is bound to its table
 * and stored key through associated data that sealing and opening must build identically.
 */
#include "sealed_value.hpp"

#include <sodium.h>

#include <algorithm>

#include <zinq/security/hkdf.hpp>

namespace zinq::catalog_core::detail {
namespace {

// Distinct labels make the two subkeys independent. Changing either label, or kAdLabel, leaves
// values already stored unopenable.
constexpr std::string_view kEncLabel = "zinq-catalog-enc-v1";
constexpr std::string_view kMacLabel = "zinq-catalog-keymac-v1";
constexpr std::string_view kAdLabel = "zinq-catalog-v1";
constexpr std::uint8_t kFormat = 0x01;
static_assert(kNonce == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// The associated data of a record, "zinq-catalog-v1" | table | 0x00 | stored key, built in
// `buffer` when it fits (it always does for the catalogs' short table names).
class AssociatedData {
 public:
  // With a 32-byte stored key the total is 15 + table + 1 + 32, so table names up to 112 bytes
  // stay in `buffer_`.
  AssociatedData(std::string_view table, std::span<const std::uint8_t> stored) {
    size_ = kAdLabel.size() + table.size() + 1 + stored.size();
    std::uint8_t* out = buffer_.data();
    if (size_ > buffer_.size()) {
      heap_.resize(size_);
      out = heap_.data();
    }
    // May point into this object's own `buffer_`, so an instance must be used where it was built,
    // not copied.
    data_ = out;
    out = std::copy(kAdLabel.begin(), kAdLabel.end(), out);
    out = std::copy(table.begin(), table.end(), out);
    *out++ = 0;
    std::copy(stored.begin(), stored.end(), out);
  }
  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::array<std::uint8_t, 160> buffer_;
  std::vector<std::uint8_t> heap_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// On failure `mem_` stays null and ok() is false; callers check that before using enc() or mac().
SealingKeys::SealingKeys(const security::Secret32& store_key) {
  if (sodium_init() < 0) return;
  mem_ = static_cast<std::uint8_t*>(sodium_malloc(64));
  if (mem_ == nullptr) return;
  auto prk = security::HkdfPrk::extract(store_key.view());
  prk.expand_into(kEncLabel, {mem_, 32});
  prk.expand_into(kMacLabel, {mem_ + 32, 32});
  sodium_mprotect_readonly(mem_);
}

SealingKeys::~SealingKeys() {
  if (mem_ == nullptr) return;
  // The constructor left the pages read-only, so wiping them needs write access first.
  sodium_mprotect_readwrite(mem_);
  sodium_memzero(mem_, 64);
  sodium_free(mem_);
}

// Keyed and deterministic: the same text under the same store key gives the same stored key, which
// lets lookups, overwrites and deletes find the row.
std::array<std::uint8_t, kStoredKey> stored_key_of(const SealingKeys& keys, std::string_view text) {
  std::array<std::uint8_t, kStoredKey> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), keys.mac(), 32);
  return out;
}

// Must match what seal_into writes, since write_batch reserves exactly this much in the page. The
// overhead is 1 + 24 + 4 + 16 = 45 bytes, so a 14-byte text with an empty record takes 59.
std::size_t sealed_size(std::string_view text, std::span<const std::uint8_t> record) {
  return 1 + kNonce + 4 + text.size() + record.size() + kTag;
}

void seal_into(const SealingKeys& keys, std::string_view table,
               std::span<const std::uint8_t> stored, std::string_view text,
               std::span<const std::uint8_t> record, std::span<const std::uint8_t, kNonce> nonce,
               std::span<std::uint8_t> out) {
  std::uint8_t* at = out.data();
  *at++ = kFormat;
  at = std::copy(nonce.begin(), nonce.end(), at);
  std::uint8_t* const plain = at;
  const auto n = static_cast<std::uint32_t>(text.size());
  // Big-endian length of the text, which marks where the record starts: 300 is written as 00 00 01
  // 2C.
  for (int shift = 24; shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(n >> shift);
  at = std::copy(text.begin(), text.end(), at);
  at = std::copy(record.begin(), record.end(), at);
  const AssociatedData ad(table, stored);
  // The stream cipher runs over the plaintext where it lies, and the tag follows it: no
  // plaintext copy is made, none is left to wipe, and no second buffer is filled.
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      plain, at, nullptr, plain, static_cast<unsigned long long>(at - plain), ad.data(), ad.size(),
      nullptr, out.data() + 1, keys.enc());
}

std::vector<std::uint8_t> seal_value(const SealingKeys& keys, std::string_view table,
                                     std::span<const std::uint8_t> stored, std::string_view text,
                                     std::span<const std::uint8_t> record) {
  std::array<std::uint8_t, kNonce> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  std::vector<std::uint8_t> out(sealed_size(text, record));
  seal_into(keys, table, stored, text, record, nonce, out);
  return out;
}

std::expected<CatalogRecord, std::string> open_value(const SealingKeys& keys, std::string_view table,
                                                     std::span<const std::uint8_t> stored,
                                                     std::span<const std::uint8_t> value) {
  // This minimum leaves at least 4 bytes of plaintext, so the length can be read and the
  // subtractions below cannot wrap.
  if (value.size() < 1 + kNonce + kTag + 4) return std::unexpected("stored value too short");
  if (value[0] != kFormat) return std::unexpected("unknown stored value format " + std::to_string(value[0]));
  std::vector<std::uint8_t> plain(value.size() - 1 - kNonce - kTag);
  const AssociatedData ad(table, stored);
  unsigned long long written = 0;
  // Fails if the key, table, stored key, nonce, ciphertext or tag differs from what was sealed, so
  // a value moved to another row does not open.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, value.data() + 1 + kNonce,
                                                 value.size() - 1 - kNonce, ad.data(), ad.size(),
                                                 value.data() + 1, keys.enc()) != 0) {
    return std::unexpected("record authentication failed");
  }
  const std::uint32_t n = (std::uint32_t{plain[0]} << 24) | (std::uint32_t{plain[1]} << 16) |
                          (std::uint32_t{plain[2]} << 8) | std::uint32_t{plain[3]};
  // Compared by subtracting, as 4 + n could wrap where size_t is 32 bits.
  if (n > plain.size() - 4) {
    sodium_memzero(plain.data(), plain.size());
    return std::unexpected("record key length out of range");
  }
  CatalogRecord out;
  out.key.assign(reinterpret_cast<const char*>(plain.data() + 4), n);
  // The record stays in the buffer it was opened into; the bytes moved off its end are wiped.
  const std::size_t prefix = 4 + n;
  // Copying forwards is sound here because the destination starts before the source. With a 3-byte
  // text and a 5-byte record, bytes 7 to 11 move to 0 to 4, then bytes 5 to 11 are wiped before
  // the resize puts them out of reach.
  std::copy(plain.begin() + static_cast<std::ptrdiff_t>(prefix), plain.end(), plain.begin());
  sodium_memzero(plain.data() + plain.size() - prefix, prefix);
  plain.resize(plain.size() - prefix);
  out.value = std::move(plain);
  return out;
}

}  // namespace zinq::catalog_core::detail
