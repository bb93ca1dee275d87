// Hydrator: loads the committed states a merge session works on, over the workspace's block
// store. Each load is a fresh context that belongs to the caller and is changed freely; the
// hydrator keeps no cache, so it may be shared by any number of tasks at once.
#pragma once

#include <expected>
#include <utility>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/cid.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::merge_pool {

class Hydrator {
 public:
  explicit Hydrator(blockstore::BlockStore store) : store_(std::move(store)) {}

  // The state of `commit` in a new context with lazily opened term indexes, inside the info
  // span "hydrate_state_for_write" (field `commit`). Errors of the load come back unchanged.
  // Runs on the awaiting coroutine's executor.
  [[nodiscard]] asio::awaitable<std::expected<storage::StorageContext, core::SystemError>>
  hydrate_state_for_write(blockstore::Cid commit) const;

 private:
  blockstore::BlockStore store_;  // constant after construction
};

}  // namespace zinq::merge_pool
