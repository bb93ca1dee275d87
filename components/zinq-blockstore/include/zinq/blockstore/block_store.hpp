// BlockStore: the handle through which the storage layers get and put blocks. It shares the
// custody client of one workspace; copies share the same client, and the handle has no state
// of its own: no cache, no retry, no format. It may be used from any number of tasks at once;
// a handle must outlive the awaitables it returns (they refer to it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/custody_client.hpp>

namespace zinq::blockstore {

class BlockStore {
 public:
  explicit BlockStore(std::shared_ptr<CustodyClient> client) : client_(std::move(client)) {}

  // The block's bytes, nothing when the custodian does not hold it (callers decide whether
  // that is an error), or the custody client's error unchanged.
  [[nodiscard]] asio::awaitable<BlockResult<std::optional<SharedBytes>>> get(Cid cid) const;

  // Stores one block; the custody client's Cid or its error unchanged. `bytes` must stay alive
  // until the awaitable completes.
  [[nodiscard]] asio::awaitable<BlockResult<Cid>> put(std::span<const std::uint8_t> bytes) const;

  // Stores the blocks as one batch through the custody client's put_blocks and returns their
  // Cids in input order, or the first error (some blocks of the batch may then be stored, which
  // is harmless: blocks are content-addressed and unreferenced). An empty list sends nothing.
  // Writers of many blocks hand them over here, so that a durable store syncs once per batch.
  [[nodiscard]] asio::awaitable<BlockResult<std::vector<Cid>>> put_many(
      std::span<const std::span<const std::uint8_t>> blocks) const;
  // put_many of blocks handed over, through the custody client's put_owned_blocks: a writer
  // done with its blocks once they are stored saves the client a copy.
  [[nodiscard]] asio::awaitable<BlockResult<std::vector<Cid>>> put_many_owned(
      std::vector<Bytes> blocks) const;

  // The custody client's flush: every block put so far is durable once it answers.
  [[nodiscard]] asio::awaitable<BlockResult<void>> flush() const;

  [[nodiscard]] const std::shared_ptr<CustodyClient>& client() const { return client_; }

 private:
  std::shared_ptr<CustodyClient> client_;
};

}  // namespace zinq::blockstore
