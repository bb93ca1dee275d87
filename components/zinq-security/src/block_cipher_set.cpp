/*
 * Keeps the block ciphers of a workspace across key rotations, newest first. Sealing uses the
 * newest one, and opening falls back through the older ones. The list behind ciphers_ is never
 * changed once published: rotate builds a new one and swaps the pointer under mutex_, so readers
 * work on a snapshot without holding the lock.
 */
#include <zinq/security/block_cipher_set.hpp>

#include <utility>

namespace zinq::security {

BlockCipherSet::BlockCipherSet(BlockCipher newest) : BlockCipherSet(std::move(newest), {}) {}

// The newest cipher always goes in at index 0, so the list is never empty and front() is valid.
BlockCipherSet::BlockCipherSet(BlockCipher newest, std::vector<BlockCipher> older) {
  older.insert(older.begin(), std::move(newest));
  ciphers_ = std::make_shared<const List>(std::move(older));
}

BlockCipherSet BlockCipherSet::for_workspace(const Secret32& newest, std::span<const Secret32> older) {
  // Newest first, then back through the rotations: the order the rotations would have left.
  std::vector<BlockCipher> earlier;
  // The extra slot lets the constructor insert the newest cipher without reallocating.
  earlier.reserve(older.size() + 1);
  // The older keys come oldest first: older {k1, k2} with newest k3 gives the list k3, k2, k1.
  for (auto key = older.rbegin(); key != older.rend(); ++key) earlier.push_back(BlockCipher::for_workspace(*key));
  return BlockCipherSet(BlockCipher::for_workspace(newest), std::move(earlier));
}

std::shared_ptr<const BlockCipherSet::List> BlockCipherSet::current() const {
  std::lock_guard lock(mutex_);
  return ciphers_;
}

std::expected<std::vector<std::uint8_t>, SecurityError> BlockCipherSet::seal(
    std::span<const std::uint8_t> plaintext) const {
  return current()->front().seal(plaintext);
}

std::expected<std::vector<std::uint8_t>, SecurityError> BlockCipherSet::open(
    std::span<const std::uint8_t> sealed) const {
  const auto list = current();
  auto opened = list->front().open(sealed);
  // Stops at the first cipher that accepts the block. If none does, the error of the oldest is
  // returned.
  for (std::size_t i = 1; !opened && i < list->size(); ++i) opened = (*list)[i].open(sealed);
  return opened;
}

void BlockCipherSet::rotate(const Secret32& wmk) {
  BlockCipher newest = BlockCipher::for_workspace(wmk);
  // The key derivation above runs outside the lock. Copying and swapping stay inside it, so that
  // two concurrent rotations cannot lose one another's key.
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<List>();
  next->reserve(ciphers_->size() + 1);
  next->push_back(std::move(newest));
  next->insert(next->end(), ciphers_->begin(), ciphers_->end());
  ciphers_ = std::move(next);
}

std::size_t BlockCipherSet::size() const { return current()->size(); }

}  // namespace zinq::security
