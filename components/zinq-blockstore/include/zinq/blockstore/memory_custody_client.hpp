// MemoryCustodyClient: a custody client that keeps blocks in memory, for tests and for local
// use without a custodian. A block's Cid is the BLAKE3 hash of its bytes as stored (it does not
// encrypt). Faults can be injected: a block made missing, every put failing after a number of
// successful ones, every get failing. Safe to share between threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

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
  // One put of bytes whose Cid is known; mutex_ is held.
  BlockResult<Cid> put_hashed(const Cid& cid, std::span<const std::uint8_t> bytes);

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::unordered_map<Cid, SharedBytes, CidHash> blocks_;
  std::optional<std::size_t> puts_before_failure_;
  bool fail_gets_ = false;
  std::size_t put_calls_ = 0;
  std::size_t get_calls_ = 0;
  std::size_t stored_bytes_ = 0;
};

}  // namespace zinq::blockstore
