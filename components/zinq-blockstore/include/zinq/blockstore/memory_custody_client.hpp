// MemoryCustodyClient: a custody client that keeps blocks in memory, for tests and for local
// use without a custodian. A block's Cid is the BLAKE3 hash of its bytes as stored (it does not
// encrypt). Faults can be injected: a block made missing, every put failing after a number of
// successful ones, every get failing. Safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <zinq/blockstore/custody_client.hpp>

namespace zinq::blockstore {

class MemoryCustodyClient final : public CustodyClient {
 public:
  [[nodiscard]] asio::awaitable<BlockResult<std::optional<SharedBytes>>> get_block(
      Cid cid) override;
  [[nodiscard]] asio::awaitable<BlockResult<Cid>> put_block(
      std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] asio::awaitable<BlockResult<std::vector<Cid>>> put_blocks(
      std::span<const std::span<const std::uint8_t>> blocks) override;
  // The blocks' buffers become the stored blocks: no copy.
  [[nodiscard]] asio::awaitable<BlockResult<std::vector<Cid>>> put_owned_blocks(
      std::vector<Bytes> blocks) override;
  // Every call runs on its caller's thread under the client's lock.
  [[nodiscard]] bool serves_any_thread() const noexcept override { return true; }

  // Drops the block, so that later gets give nothing.
  void remove(const Cid& cid);
  // After `successful` more puts succeed, every put fails with a storage write error.
  // Nothing stops failing puts but clear_faults().
  void fail_puts_after(std::size_t successful);
  // Every get fails with a storage read error until clear_faults().
  void fail_gets();
  void clear_faults();

  [[nodiscard]] bool contains(const Cid& cid) const;
  [[nodiscard]] std::size_t block_count() const;
  // The bytes of the blocks held, each distinct block once.
  [[nodiscard]] std::size_t stored_bytes() const;
  // Puts and gets attempted so far, failed ones included.
  [[nodiscard]] std::size_t put_calls() const;
  [[nodiscard]] std::size_t get_calls() const;

 private:
  struct Block {
    Cid cid;
    SharedBytes bytes;
  };

  // One put of bytes whose Cid is known; mutex_ is held.
  BlockResult<Cid> put_hashed(const Cid& cid, std::span<const std::uint8_t> bytes);
  // The same, the block's shared buffer handed over.
  BlockResult<Cid> put_hashed(const Cid& cid, SharedBytes&& bytes);
  // Both, `take` giving the block's shared buffer when the block is new.
  template <class TakeBytes>
  BlockResult<Cid> put_hashed(const Cid& cid, std::span<const std::uint8_t> bytes,
                              TakeBytes take);
  // The position in slots_ of the Cid's block, or of the empty slot where it would go.
  [[nodiscard]] std::size_t find_slot(const Cid& cid) const;
  // Makes slots_ `size` slots (a power of two, larger than now) and places every block again.
  void grow(std::size_t size);

  mutable std::mutex mutex_;
  // Guarded by mutex_. The blocks held, densely, in no particular order, and an open-addressing
  // table over them (linear probing, at most half full): a slot is empty (0) or holds a block's
  // position plus one in its low half and a tag (more bits of the Cid) in its high half, so
  // that a probe seldom reads a block it does not want. Cids are uniform hashes already, so
  // their bytes serve as the hash. A large load holds millions of blocks: a look-up touches
  // one 8-byte slot and one block instead of chasing a node per entry.
  std::vector<Block> blocks_;
  std::vector<std::uint64_t> slots_ = std::vector<std::uint64_t>(16, 0);
  std::optional<std::size_t> puts_before_failure_;
  bool fail_gets_ = false;
  std::size_t put_calls_ = 0;
  std::size_t get_calls_ = 0;
  std::size_t stored_bytes_ = 0;
};

}  // namespace zinq::blockstore
