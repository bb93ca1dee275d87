// Reading and storing one subject's page: shared by the page writer and the graph writes, which
// must report a missing, damaged or unwritable page with the same texts.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>
#include <zinq/blockstore/quad_block.hpp>
#include <zinq/storage/page_table.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::storage::detail {

// The subject's quads in a parsed page; none when the page holds no entries for it.
[[nodiscard]] std::vector<blockstore::EncodedQuad> subject_quads(
    const blockstore::ParsedBlock& block, const blockstore::TermId& subject);

// Fetches and parses a page named by the page table ("block read: ", "block not found: <hex>",
// "block decode: ").
[[nodiscard]] asio::awaitable<PageResult<blockstore::ParsedBlock>> fetch_page(
    const StorageContext& context, const blockstore::Cid& page);

// Stores one subject's page and points its page-table entry at it ("page write: ",
// "hamt insert: ").
[[nodiscard]] asio::awaitable<PageResult<void>> store_subject_page(
    StorageContext& context, const blockstore::TermId& subject,
    const std::vector<blockstore::EncodedQuad>& quads);

}  // namespace zinq::storage::detail
