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
