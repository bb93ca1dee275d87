// PackfileCustodyClient: the custody client of one workspace, served by a CustodyStore of the
// custody service in this process. A put is acknowledged once the store has made the block
// durable; a get answers "absent" for a block the store does not hold and passes every other
// failure on as a read error. A batch of puts (put_blocks) is one store call: one data sync per
// touched segment and one index transaction per 4096 records of the batch, acknowledged only
// when all of it is durable.
//
// The store itself is not thread-safe; the client runs one store call at a time under its own
// lock, so any number of tasks may share it. The calls block on the file system.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/custody_client.hpp>
#include <zinq/zivurerav/custody_store.hpp>

namespace zinq::packfile_client {

class PackfileCustodyClient final : public blockstore::CustodyClient {
 public:
  // `store` must outlive the client. Blocks are kept under `workspace_id`, put on behalf of
  // `wallet_did`.
  PackfileCustodyClient(zivurerav::CustodyStore& store, std::string workspace_id,
                        std::string wallet_did)
      : store_(store), workspace_id_(std::move(workspace_id)), wallet_did_(std::move(wallet_did)) {}

  asio::awaitable<blockstore::BlockResult<std::optional<blockstore::SharedBytes>>> get_block(
      blockstore::Cid cid) override;
  asio::awaitable<blockstore::BlockResult<blockstore::Cid>> put_block(
      std::span<const std::uint8_t> bytes) override;
  asio::awaitable<blockstore::BlockResult<std::vector<blockstore::Cid>>> put_blocks(
      std::span<const std::span<const std::uint8_t>> blocks) override;

  // Store calls that wrote blocks (each one data sync round, and one index transaction per
  // 4096 records), and the blocks they carried, failed calls included.
  [[nodiscard]] std::size_t put_calls() const { return put_calls_.load(); }
  [[nodiscard]] std::size_t blocks_put() const { return blocks_put_.load(); }

 private:
  std::mutex mutex_;  // one store call at a time
  std::atomic<std::size_t> put_calls_{0};
  std::atomic<std::size_t> blocks_put_{0};
  zivurerav::CustodyStore& store_;
  const std::string workspace_id_;
  const std::string wallet_did_;
};

}  // namespace zinq::packfile_client
