/*
 * Turns a commit id into a usable StorageContext, and later completes or queries such a context. A
 * load runs from the commit block to its state root, then to the page table, the dictionary and
 * four indexes, all read from one block store and sharing the page table's node cache. The context
 * is built only after each part has loaded, so an error returns alone, with no half-filled
 * context. After a lazy load, ensure_indexes_loaded brings in the postings that were left out.
 */
#include <array>

#include <zinq/storage/commit_record.hpp>
#include <zinq/storage/dictionary_blocks.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/storage_utils.hpp>

namespace zinq::storage {

namespace {

using LoadResult = std::expected<RhiIndex, core::SystemError>;

// A stored index, whole or by its HAMT alone; an empty one when the state has none.
asio::awaitable<LoadResult> open_index(const std::optional<blockstore::Cid>& root,
                                       const blockstore::BlockStore& store,
                                       const std::shared_ptr<hamt::NodeCache>& cache, bool lazy) {
  // With no root there is nothing to defer, so lazy has no effect here.
  if (!root) co_return rhi_index_new(store, cache);
  if (lazy) co_return co_await load_index_hamt(*root, store, cache);
  co_return co_await load_index_postings(*root, store, cache);
}

}  // namespace

// The parameters are taken by value so that the coroutine owns them across its suspensions.
asio::awaitable<std::expected<StorageContext, core::SystemError>> load_state_root(
    blockstore::BlockStore store, blockstore::Cid commit_cid, bool lazy_indexes,
    std::shared_ptr<hamt::NodeCache> shared_cache) {
  auto block = co_await store.get(commit_cid);
  if (!block) co_return std::unexpected(core::SystemError(std::move(block.error())));
  // The store answered but has no such block: a separate case from a failed read, reported with
  // the commit id in hex.
  if (!*block) {
    co_return std::unexpected(core::StorageError(
        core::StorageError::BlockNotFound{blockstore::cid_hex(commit_cid)}));
  }
  auto commit = deserialize_commit(commit_cid, ***block);
  if (!commit) co_return std::unexpected(std::move(commit.error()));
  const StateRoot& root = commit->root;

  auto table = co_await hamt::Hamt::load(store, root.page_table, std::move(shared_cache));
  if (!table) co_return std::unexpected(std::move(table.error()));
  // shared_cache was moved from above, so the cache is taken back from the table. This copy also
  // stays valid when the table moves into the context.
  const std::shared_ptr<hamt::NodeCache> cache = table->cache();

  Dictionary dictionary = new_dictionary();
  if (root.dictionary) {
    auto loaded = co_await load_dictionary(*root.dictionary, store);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    dictionary = std::move(*loaded);
  }

  // The manifest is loaded whole even when lazy_indexes is true.
  auto manifest = co_await open_index(root.graph_manifest, store, cache, false);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  auto predicate = co_await open_index(root.predicate_index, store, cache, lazy_indexes);
  if (!predicate) co_return std::unexpected(std::move(predicate.error()));
  auto object = co_await open_index(root.object_index, store, cache, lazy_indexes);
  if (!object) co_return std::unexpected(std::move(object.error()));
  auto po = co_await open_index(root.po_index, store, cache, lazy_indexes);
  if (!po) co_return std::unexpected(std::move(po.error()));

  StorageContext context(store, std::move(*table), std::move(dictionary));
  context.mark_dictionary_stored(root.dictionary);
  context.graph_manifest = std::move(*manifest);
  context.predicate_index = std::move(*predicate);
  context.object_index = std::move(*object);
  context.po_index = std::move(*po);
  context.head = commit_cid;
  context.head_depth = commit->depth;
  co_return context;
}

asio::awaitable<std::expected<StorageContext, core::SystemError>> load_view_state(
    const StorageContext& context, blockstore::Cid commit) {
  // Passing the context's own cache lets both states share nodes; false loads the postings of
  // every index at once.
  co_return co_await load_state_root(context.custody_client(), commit, false,
                                     context.page_table.cache());
}

asio::awaitable<std::expected<void, core::SystemError>> ensure_indexes_loaded(
    StorageContext& context) {
  // The graph manifest is whole after every load, but a context may have been handed one
  // opened lazily; completing it costs one walk of its HAMT when it is already whole.
  // A named array: g++ 12 mishandles a braced temporary that a range-for keeps across an await.
  const std::array<RhiIndex*, 4> indexes{&context.predicate_index, &context.object_index,
                                         &context.po_index, &context.graph_manifest};
  // The pointers reach into the context across each await, so it must neither move nor die before
  // this finishes. The first failure ends the loop, and indexes completed before it stay loaded.
  for (RhiIndex* index : indexes) {
    auto loaded = co_await index->ensure_postings_loaded();
    if (!loaded) co_return loaded;
  }
  co_return std::expected<void, core::SystemError>{};
}

CacheResult<std::optional<std::pair<std::string, std::string>>> inferred_view_summary(
    const StorageContext& context, const std::string& view_name) {
  auto record = context.inferred_view_cache_get(view_name);
  if (!record) return std::unexpected(record.error());
  // A cache miss is a success holding an empty optional, distinct from the error above.
  if (!*record) return std::optional<std::pair<std::string, std::string>>{};
  const InferredView& view = **record;
  // The pair is revision, then source, both in hex; a view without a source gives "none" as its
  // second string.
  return std::optional<std::pair<std::string, std::string>>{
      std::pair{blockstore::cid_hex(view.revision),
                view.source ? blockstore::cid_hex(*view.source) : std::string("none")}};
}

}  // namespace zinq::storage
