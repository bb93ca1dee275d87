#include "zinq/packfile_client/packfile_custody_client.hpp"

#include <utility>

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
  zivurerav::StoreResult<void> stored = [&] {
    std::lock_guard lock(mutex_);
    return store_.store_put_block(workspace_id_, wallet_did_, cid.bytes, bytes);
  }();
  if (!stored) {
    co_return std::unexpected(core::SystemError(core::StorageError::Write{stored.error().to_string()}));
  }
  co_return cid;
}

}  // namespace zinq::packfile_client
