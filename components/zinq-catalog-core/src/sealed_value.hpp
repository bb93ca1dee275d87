#pragma once
// How one catalog record is sealed: the subkeys of a store key in guarded memory, the stored
// key of an id text, and sealing and opening a stored value (see catalog_store.hpp for the
// layout). Apart from the table so that the fuzz target can reach it.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/catalog_core/catalog_store.hpp>
#include <zinq/security/secret.hpp>

namespace zinq::catalog_core::detail {

inline constexpr std::size_t kStoredKey = 32;
inline constexpr std::size_t kNonce = 24;

// The encryption and key-hashing subkeys, in memory that is locked, guarded and wiped when
// freed.
class SealingKeys {
 public:
  explicit SealingKeys(const security::Secret32& store_key);
  ~SealingKeys();
  SealingKeys(const SealingKeys&) = delete;
  SealingKeys& operator=(const SealingKeys&) = delete;
  [[nodiscard]] bool ok() const { return mem_ != nullptr; }
  [[nodiscard]] const std::uint8_t* enc() const { return mem_; }
  [[nodiscard]] const std::uint8_t* mac() const { return mem_ + 32; }

 private:
  std::uint8_t* mem_ = nullptr;
};

[[nodiscard]] std::array<std::uint8_t, kStoredKey> stored_key_of(const SealingKeys& keys,
                                                                 std::string_view text);
// The length of the stored value that seals `record` under the id text `text`.
[[nodiscard]] std::size_t sealed_size(std::string_view text, std::span<const std::uint8_t> record);
// Seals into `out` (exactly sealed_size bytes, none of them shared with `record`) under
// `nonce`, which the caller draws fresh for this record. The plaintext is laid out in `out`
// and encrypted where it lies.
void seal_into(const SealingKeys& keys, std::string_view table,
               std::span<const std::uint8_t> stored, std::string_view text,
               std::span<const std::uint8_t> record, std::span<const std::uint8_t, kNonce> nonce,
               std::span<std::uint8_t> out);
// The same under a nonce drawn from the system's random source, in a buffer of its own.
[[nodiscard]] std::vector<std::uint8_t> seal_value(const SealingKeys& keys, std::string_view table,
                                                   std::span<const std::uint8_t> stored,
                                                   std::string_view text,
                                                   std::span<const std::uint8_t> record);
// The id text and record of a stored value, or why it does not open.
[[nodiscard]] std::expected<CatalogRecord, std::string> open_value(const SealingKeys& keys,
                                                                   std::string_view table,
                                                                   std::span<const std::uint8_t> stored,
                                                                   std::span<const std::uint8_t> value);

}  // namespace zinq::catalog_core::detail
