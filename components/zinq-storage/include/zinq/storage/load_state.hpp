// Loading a committed state into a new storage context, and completing the indexes of a
// context opened lazily.
//
// A load fetches one block at a time through the custody client and either returns a whole
// new context (head and depth of the commit, empty caches, nothing changed) or an error; it
// writes nothing and changes no other context. The graph manifest is always loaded whole,
// since readers rely on it listing every subject of a graph; `lazy_indexes` opens only the
// HAMTs of the predicate, object and predicate-object indexes.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/cid.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::storage {

// The state a commit names. Its HAMTs share `cache` (the workspace's node cache, so that nodes
// another state of the workspace decoded are not fetched again), or none without it.
[[nodiscard]] asio::awaitable<std::expected<StorageContext, core::SystemError>> load_state_root(
    blockstore::BlockStore custody_client, blockstore::Cid commit, bool lazy_indexes,
    std::shared_ptr<hamt::NodeCache> cache = nullptr);

// A read view of another commit through the context's custody client; always complete.
[[nodiscard]] asio::awaitable<std::expected<StorageContext, core::SystemError>> load_view_state(
    const StorageContext& context, blockstore::Cid commit);

// Reads every stored posting list the context's indexes do not hold in memory; lists changed
// in memory stay as they are. Needs the context exclusively.
[[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> ensure_indexes_loaded(
    StorageContext& context);

// The cached view's artifact and source as hex texts ("none" without a source), or none.
[[nodiscard]] CacheResult<std::optional<std::pair<std::string, std::string>>>
inferred_view_summary(const StorageContext& context, const std::string& view_name);

}  // namespace zinq::storage
