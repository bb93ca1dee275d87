#include "zinq/packfile_client/packfile_custody_client.hpp"

#include <string>
#include <utility>
#include <vector>

#include <zinq/core/errors.hpp>

namespace zinq::packfile_client {

asio::awaitable<blockstore::BlockResult<std::optional<blockstore::SharedBytes>>>
PackfileCustodyClient::get_block(blockstore::Cid cid) {
  zivurerav::StoreResult<std::vector<std::uint8_t>> bytes = [&] {
    std::lock_guard lock(mutex_);
    return store_.store_get_block(workspace_id_, cid.bytes);
  }();
  if (!bytes) {
    if (bytes.error().get_if<core::CustodyError::BlockNotFound>() != nullptr) {
      co_return std::optional<blockstore::SharedBytes>{};
    }
    co_return std::unexpected(core::SystemError(core::StorageError::Read{bytes.error().to_string()}));
  }
  co_return std::optional<blockstore::SharedBytes>{blockstore::share_bytes(std::move(*bytes))};
}

asio::awaitable<blockstore::BlockResult<blockstore::Cid>> PackfileCustodyClient::put_block(
    std::span<const std::uint8_t> bytes) {
  const blockstore::Cid cid = blockstore::cid_of(bytes);
  ++put_calls_;
  ++blocks_put_;
  zivurerav::StoreResult<void> stored = [&] {
    std::lock_guard lock(mutex_);
    return store_.store_put_block(workspace_id_, wallet_did_, cid.bytes, bytes);
  }();
  if (!stored) {
    co_return std::unexpected(core::SystemError(core::StorageError::Write{stored.error().to_string()}));
  }
  co_return cid;
}

asio::awaitable<blockstore::BlockResult<std::vector<blockstore::Cid>>>
PackfileCustodyClient::put_blocks(std::span<const std::span<const std::uint8_t>> blocks) {
  std::vector<blockstore::Cid> cids;
  cids.reserve(blocks.size());
  for (const auto& block : blocks) cids.push_back(blockstore::cid_of(block));
  if (blocks.empty()) co_return cids;
  std::vector<zivurerav::PutBlock> puts;
  puts.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    puts.push_back({workspace_id_, wallet_did_, cids[i].bytes, blocks[i]});
  }
  ++put_calls_;
  blocks_put_ += blocks.size();
  std::vector<zivurerav::StoreResult<void>> stored = [&] {
    std::lock_guard lock(mutex_);
    return store_.store_put_blocks(puts);
  }();
  for (const auto& result : stored) {
    if (!result) {
      co_return std::unexpected(
          core::SystemError(core::StorageError::Write{result.error().to_string()}));
    }
  }
  if (stored.size() != blocks.size()) {
    co_return std::unexpected(core::SystemError(core::StorageError::Write{
        "store answered " + std::to_string(stored.size()) + " results for " +
        std::to_string(blocks.size()) + " puts"}));
  }
  co_return cids;
}

}  // namespace zinq::packfile_client
