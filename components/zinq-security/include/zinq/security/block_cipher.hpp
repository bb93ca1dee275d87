// BlockCipher: the deterministic encryption of one workspace's stored blocks. AES-256-SIV
// (RFC 5297) under the workspace's 64-byte data key with one associated-data item of 16 zero
// bytes, so equal plaintexts give equal ciphertexts and therefore equal content ids. A sealed
// block is the 16-byte synthetic IV followed by the ciphertext (as long as the plaintext).
//
// Holds its own copy of the data key and wipes it when destroyed. Immutable after
// construction: one cipher may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <zinq/security/secret.hpp>
#include <zinq/security/security_error.hpp>

namespace zinq::security {

inline constexpr std::size_t kSivTagLength = 16;

class BlockCipher {
 public:
  explicit BlockCipher(const Secret64& data_key) : data_key_(data_key) {}

  // The cipher of the workspace whose master key is `wmk`: derives the key set, keeps the
  // data key and wipes the rest.
  [[nodiscard]] static BlockCipher for_workspace(const Secret32& wmk);

  // IV || ciphertext; `Encryption` "aead::Error" only if the cipher itself fails.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, SecurityError> seal(
      std::span<const std::uint8_t> plaintext) const;

  // The plaintext; `Decryption` "aead::Error" when the bytes are too short, were sealed under
  // another key, or were altered.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, SecurityError> open(
      std::span<const std::uint8_t> sealed) const;

 private:
  Secret64 data_key_;
};

}  // namespace zinq::security
