#include "zinq/blockstore/memory_custody_client.hpp"

#include <zinq/core/error/storage_error.hpp>

namespace zinq::blockstore {

asio::awaitable<BlockResult<std::optional<SharedBytes>>> MemoryCustodyClient::get_block(Cid cid) {
  std::lock_guard lock(mutex_);
  ++get_calls_;
  if (fail_gets_) {
    co_return std::unexpected(
        core::StorageError(core::StorageError::Read{"injected get failure: " + cid_hex(cid)}));
  }
  auto found = blocks_.find(cid);
  if (found == blocks_.end()) co_return std::optional<SharedBytes>();
  co_return std::optional<SharedBytes>(found->second);
}

asio::awaitable<BlockResult<Cid>> MemoryCustodyClient::put_block(
    std::span<const std::uint8_t> bytes) {
  const Cid cid = cid_of(bytes);
  std::lock_guard lock(mutex_);
  co_return put_hashed(cid, bytes);
}

asio::awaitable<BlockResult<std::vector<Cid>>> MemoryCustodyClient::put_blocks(
    std::span<const std::span<const std::uint8_t>> blocks) {
  // Hashed before the lock is taken; stored in order under one lock, each put counted and
  // failing on its own as put_block would.
  std::vector<Cid> cids;
  cids.reserve(blocks.size());
  for (const auto& block : blocks) cids.push_back(cid_of(block));
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto put = put_hashed(cids[i], blocks[i]);
    if (!put) co_return std::unexpected(std::move(put.error()));
  }
  co_return cids;
}

BlockResult<Cid> MemoryCustodyClient::put_hashed(const Cid& cid,
                                                 std::span<const std::uint8_t> bytes) {
  ++put_calls_;
  if (puts_before_failure_) {
    if (*puts_before_failure_ == 0) {
      return std::unexpected(
          core::StorageError(core::StorageError::Write{"injected put failure"}));
    }
    --*puts_before_failure_;
  }
  // One look-up: the map is large, and each look-up of it is a cache miss.
  auto [entry, added] = blocks_.try_emplace(cid);
  if (added) {
    try {
      entry->second = share_bytes(Bytes(bytes.begin(), bytes.end()));
    } catch (...) {
      blocks_.erase(entry);
      throw;
    }
    stored_bytes_ += bytes.size();
  }
  return cid;
}

void MemoryCustodyClient::remove(const Cid& cid) {
  std::lock_guard lock(mutex_);
  auto found = blocks_.find(cid);
  if (found == blocks_.end()) return;
  stored_bytes_ -= found->second->size();
  blocks_.erase(found);
}

void MemoryCustodyClient::fail_puts_after(std::size_t successful) {
  std::lock_guard lock(mutex_);
  puts_before_failure_ = successful;
}

void MemoryCustodyClient::fail_gets() {
  std::lock_guard lock(mutex_);
  fail_gets_ = true;
}

void MemoryCustodyClient::clear_faults() {
  std::lock_guard lock(mutex_);
  puts_before_failure_.reset();
  fail_gets_ = false;
}

bool MemoryCustodyClient::contains(const Cid& cid) const {
  std::lock_guard lock(mutex_);
  return blocks_.contains(cid);
}

std::size_t MemoryCustodyClient::block_count() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

std::size_t MemoryCustodyClient::stored_bytes() const {
  std::lock_guard lock(mutex_);
  return stored_bytes_;
}

std::size_t MemoryCustodyClient::put_calls() const {
  std::lock_guard lock(mutex_);
  return put_calls_;
}

std::size_t MemoryCustodyClient::get_calls() const {
  std::lock_guard lock(mutex_);
  return get_calls_;
}

}  // namespace zinq::blockstore
