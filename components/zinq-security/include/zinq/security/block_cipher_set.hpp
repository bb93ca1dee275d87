// BlockCipherSet: the ciphers of one workspace's blocks across the rotations of its master key.
// The newest seals; every one opens, the newest first. A block opens under exactly the key that
// sealed it (AES-SIV's tag rejects any other), so trying them in turn never yields a wrong
// plaintext, and nothing sealed before a rotation becomes unreadable.
//
// The set is shared between the tasks of a block client: a rotation swaps in a new list under
// a lock that is held only to copy or replace one pointer, and a seal or an open works on the
// list it found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <zinq/security/block_cipher.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/security/security_error.hpp>

namespace zinq::security {

class BlockCipherSet {
 public:
  // One cipher: seals and opens.
  BlockCipherSet(BlockCipher newest);  // NOLINT(google-explicit-constructor): a set of one
  BlockCipherSet(BlockCipher newest, std::vector<BlockCipher> older);
  BlockCipherSet(const BlockCipherSet&) = delete;
  BlockCipherSet& operator=(const BlockCipherSet&) = delete;

  // The set of a workspace whose master key is `newest` and whose earlier keys are `older`,
  // oldest first: the set one of the oldest key rotated to each later key in turn would be, so
  // an open tries `newest`, then the earlier keys from the latest back.
  [[nodiscard]] static BlockCipherSet for_workspace(const Secret32& newest,
                                                    std::span<const Secret32> older);

  // Under the newest cipher.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, SecurityError> seal(
      std::span<const std::uint8_t> plaintext) const;
  // Under the first cipher whose tag matches; `Decryption` "aead::Error" when none does.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, SecurityError> open(
      std::span<const std::uint8_t> sealed) const;

  // From now on `wmk`'s cipher seals; the earlier ones still open.
  void rotate(const Secret32& wmk);

  // How many keys open (1 before any rotation).
  [[nodiscard]] std::size_t size() const;

 private:
  using List = std::vector<BlockCipher>;
  [[nodiscard]] std::shared_ptr<const List> current() const;

  mutable std::mutex mutex_;
  std::shared_ptr<const List> ciphers_;  // guarded by mutex_; never empty, newest first
};

}  // namespace zinq::security
