#include "zinq/blockstore/memory_custody_client.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <zinq/core/error/storage_error.hpp>

namespace zinq::blockstore {

namespace {

constexpr std::uint64_t kPositionMask = 0xffff'ffffULL;

// Where a Cid's probe starts: its first eight bytes, already uniform.
std::uint64_t home_of(const Cid& cid) {
  std::uint64_t h;
  std::memcpy(&h, cid.bytes.data(), sizeof h);
  return h;
}

// More bits of the Cid, kept in the slot to skip most blocks that are not the one sought.
std::uint64_t tag_of(const Cid& cid) {
  std::uint32_t t;
  std::memcpy(&t, cid.bytes.data() + 8, sizeof t);
  return static_cast<std::uint64_t>(t) << 32;
}

}  // namespace

asio::awaitable<BlockResult<std::optional<SharedBytes>>> MemoryCustodyClient::get_block(Cid cid) {
  std::lock_guard lock(mutex_);
  ++get_calls_;
  if (fail_gets_) {
    co_return std::unexpected(
        core::StorageError(core::StorageError::Read{"injected get failure: " + cid_hex(cid)}));
  }
  const std::uint64_t slot = slots_[find_slot(cid)];
  if (slot == 0) co_return std::optional<SharedBytes>();
  co_return std::optional<SharedBytes>(blocks_[(slot & kPositionMask) - 1].bytes);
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
  std::vector<Cid> cids = cids_of(blocks);
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto put = put_hashed(cids[i], blocks[i]);
    if (!put) co_return std::unexpected(std::move(put.error()));
  }
  co_return cids;
}

asio::awaitable<BlockResult<std::vector<Cid>>> MemoryCustodyClient::put_owned_blocks(
    std::vector<Bytes> blocks) {
  std::vector<Cid> cids;
  {
    const std::vector<std::span<const std::uint8_t>> spans(blocks.begin(), blocks.end());
    cids = cids_of(spans);
  }
  // The buffers are shared before the lock is taken (a block held already drops its own), and
  // the table is grown once for the whole batch, so that under the lock each put is mostly a
  // wait on its slot, asked for a few puts ahead.
  std::vector<SharedBytes> shared;
  shared.reserve(blocks.size());
  for (Bytes& block : blocks) shared.push_back(share_bytes(std::move(block)));
  constexpr std::size_t kAhead = 8;
  std::lock_guard lock(mutex_);
  if ((blocks_.size() + shared.size()) * 2 > slots_.size()) {
    std::size_t size = slots_.size();
    while ((blocks_.size() + shared.size()) * 2 > size) size *= 2;
    grow(size);
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < shared.size(); ++i) {
    if (i + kAhead < shared.size()) __builtin_prefetch(&slots_[home_of(cids[i + kAhead]) & mask]);
    auto put = put_hashed(cids[i], std::move(shared[i]));
    if (!put) co_return std::unexpected(std::move(put.error()));
  }
  co_return cids;
}

BlockResult<Cid> MemoryCustodyClient::put_hashed(const Cid& cid,
                                                 std::span<const std::uint8_t> bytes) {
  // Copied only when the block is new.
  return put_hashed(cid, bytes, [&] { return share_bytes(Bytes(bytes.begin(), bytes.end())); });
}

BlockResult<Cid> MemoryCustodyClient::put_hashed(const Cid& cid, SharedBytes&& bytes) {
  return put_hashed(cid, *bytes, [&] { return std::move(bytes); });
}

template <class TakeBytes>
BlockResult<Cid> MemoryCustodyClient::put_hashed(const Cid& cid,
                                                 std::span<const std::uint8_t> bytes,
                                                 TakeBytes take) {
  ++put_calls_;
  if (puts_before_failure_) {
    if (*puts_before_failure_ == 0) {
      return std::unexpected(
          core::StorageError(core::StorageError::Write{"injected put failure"}));
    }
    --*puts_before_failure_;
  }
  // Grown first, so that the slot found stays the slot to fill.
  if ((blocks_.size() + 1) * 2 > slots_.size()) grow(slots_.size() * 2);
  const std::size_t at = find_slot(cid);
  if (slots_[at] != 0) return cid;
  if (blocks_.size() >= kPositionMask) {
    throw std::length_error("memory custody client: too many blocks");
  }
  SharedBytes shared = take();
  blocks_.push_back(Block{cid, std::move(shared)});
  slots_[at] = tag_of(cid) | blocks_.size();
  stored_bytes_ += bytes.size();
  return cid;
}

std::size_t MemoryCustodyClient::find_slot(const Cid& cid) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = tag_of(cid);
  for (std::size_t at = home_of(cid) & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return at;
    if ((slot & ~kPositionMask) == tag && blocks_[(slot & kPositionMask) - 1].cid == cid) return at;
  }
}

void MemoryCustodyClient::grow(std::size_t size) {
  std::vector<std::uint64_t> slots(size, 0);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const Cid& cid = blocks_[i].cid;
    std::size_t at = home_of(cid) & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = tag_of(cid) | (i + 1);
  }
  slots_ = std::move(slots);
}

void MemoryCustodyClient::remove(const Cid& cid) {
  std::lock_guard lock(mutex_);
  std::size_t hole = find_slot(cid);
  if (slots_[hole] == 0) return;
  const std::size_t position = (slots_[hole] & kPositionMask) - 1;
  stored_bytes_ -= blocks_[position].bytes->size();
  // The slot is emptied by moving back, one at a time, the later slots of the same probe
  // sequence that may sit in the hole (each no nearer to the hole than its own home).
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
    const Cid& moved = blocks_[(slots_[next] & kPositionMask) - 1].cid;
    const std::size_t from_home = (next - (home_of(moved) & mask)) & mask;
    const std::size_t from_hole = (next - hole) & mask;
    if (from_home >= from_hole) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = 0;
  // The last block takes the removed block's position.
  const std::size_t last = blocks_.size() - 1;
  if (position != last) {
    const std::size_t at = find_slot(blocks_[last].cid);
    slots_[at] = (slots_[at] & ~kPositionMask) | (position + 1);
    blocks_[position] = std::move(blocks_[last]);
  }
  blocks_.pop_back();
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
  return slots_[find_slot(cid)] != 0;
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
