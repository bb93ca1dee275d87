// Graph writes: the changes a write context accepts from updates, graph management and
// rebuilds of derived data: insert quads, delete quads (or both at once) and clear one graph.
//
// Each rewrites the page of every subject it touches into a block of its own (pages are keyed
// by subject), points the page table at it or drops the subject when nothing is left, and keeps
// the four term indexes in step through the indexes' in-memory lists. Nothing is committed and
// the dictionary is not touched: the caller has interned every term already.
//
// An index key lists a subject exactly when some quad of the subject's page uses that key. A
// removal needs the whole list of a key in memory, so a context opened with lazy indexes has
// them completed before its first removal.
//
// Each operation stops at its first failure with one text ("hamt get: ...", "block read: ...",
// "block not found: <hex>", "block decode: ...", "page write: ...", "hamt insert: ...",
// "hamt delete: ...", "index load: ..."); subjects finished before it stay changed (pages are
// stored in batches: a failure to store a batch leaves its subjects unchanged). Callers that
// must not keep half an update work on a fork of their context (fork_storage_context) and adopt
// it only on success.
#pragma once

#include <functional>
#include <span>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/storage/page_table.hpp>
#include <zinq/storage/rhi_index.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::storage {

// Adds the member to the key's in-memory list and marks the key dirty.
void stage_page_change(RhiIndex& index, const IndexKey& key, const blockstore::TermId& member);
// Removes the member from the key's in-memory list; whether it was there.
bool unstage_page_change(RhiIndex& index, const IndexKey& key, const blockstore::TermId& member);

// Every input quad ends up on its subject's page, once; the four indexes list the subject
// under each quad's keys.
[[nodiscard]] asio::awaitable<PageResult<void>> insert_quads(
    StorageContext& context, std::span<const blockstore::EncodedQuad> quads);

// No quad equal to an input quad stays on its subject's page; keys no remaining quad of the
// subject uses no longer list it. Subjects without a page are left alone.
[[nodiscard]] asio::awaitable<PageResult<void>> delete_quads(
    StorageContext& context, std::span<const blockstore::EncodedQuad> quads);

// The deletions, then the insertions, as delete_quads followed by insert_quads leave them (a
// quad both deleted and inserted stays), with each touched subject's page read and written
// once.
[[nodiscard]] asio::awaitable<PageResult<void>> modify_quads(
    StorageContext& context, std::span<const blockstore::EncodedQuad> deletions,
    std::span<const blockstore::EncodedQuad> insertions);

// Removes every quad of the graph, finding its subjects through the graph manifest.
[[nodiscard]] asio::awaitable<PageResult<void>> clear_graph(StorageContext& context,
                                                            blockstore::TermId graph);

// Removes every quad whose graph `keep_graph` refuses, walking the whole page table (CLEAR NAMED
// keeps the default graph, a user's CLEAR ALL keeps the system graphs).
[[nodiscard]] asio::awaitable<PageResult<void>> clear_graphs_where(
    StorageContext& context, std::function<bool(const blockstore::TermId& graph)> keep_graph);

}  // namespace zinq::storage
