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
  std::lock_guard lock(mutex_);
  ++put_calls_;
  if (puts_before_failure_) {
    if (*puts_before_failure_ == 0) {
      co_return std::unexpected(
          core::StorageError(core::StorageError::Write{"injected put failure"}));
    }
    --*puts_before_failure_;
  }
  const Cid cid = cid_of(bytes);
  if (!blocks_.contains(cid)) {
    blocks_.emplace(cid, share_bytes(Bytes(bytes.begin(), bytes.end())));
    stored_bytes_ += bytes.size();
  }
  co_return cid;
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
