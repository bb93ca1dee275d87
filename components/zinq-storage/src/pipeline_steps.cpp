/*
 * Reads the encoded quads of subjects out of stored page blocks. The page table gives a subject's
 * page, the page is fetched and parsed, and the subject's entries in it are decoded. One path
 * takes many subjects, grouped by page, and passes the page cache by; the other takes one subject
 * and goes through the cache. A subject with no page, or not found in its page, adds no quads and
 * is no error.
 */
#include <zinq/storage/pipeline_steps.hpp>

#include <optional>
#include <utility>

#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/quad_block.hpp>
#include <zinq/core/error/storage_error.hpp>

namespace zinq::storage {

using blockstore::Cid;
using blockstore::EncodedQuad;
using blockstore::TermId;

namespace {

asio::awaitable<std::expected<blockstore::ParsedBlock, core::SystemError>> fetch_parsed(
    const blockstore::BlockStore& client, const Cid& page) {
  auto fetched = co_await client.get(page);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // The read itself succeeded but the store holds no such block; as callers pass a page the page
  // table named, this is an error and not an empty result.
  if (!fetched->has_value()) {
    co_return std::unexpected(
        core::StorageError(core::StorageError::BlockNotFound{blockstore::cid_hex(page)}));
  }
  auto parsed = blockstore::parse_block(std::move(**fetched));
  if (!parsed) {
    co_return std::unexpected(core::StorageError(
        core::StorageError::Page{"block decode error: " + parsed.error().to_string()}));
  }
  co_return std::move(*parsed);
}

// The page cache's only failure is a poisoned lock; readers see it as a failed read.
core::SystemError cache_error(const runtime::RuntimeError& error) {
  return core::StorageError(core::StorageError::Read{error.to_string()});
}

}  // namespace

asio::awaitable<std::expected<std::vector<EncodedQuad>, core::SystemError>> load_page_quads(
    std::span<const TermId> subjects, const blockstore::BlockStore& custody_client,
    const StorageContext& context) {
  // Grouping makes one fetch and parse serve every subject on a page. The map's order is
  // unspecified, so the result need not follow the order of the subjects; a subject given twice
  // has its quads returned twice.
  std::unordered_map<Cid, std::vector<TermId>, blockstore::CidHash> groups;
  for (const TermId& subject : subjects) {
    auto page = co_await context.page_table.get(subject);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (page->has_value()) groups[**page].push_back(subject);
  }
  std::vector<EncodedQuad> result;
  for (const auto& [page, members] : groups) {
    auto parsed = co_await fetch_parsed(custody_client, page);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    for (const TermId& subject : members) {
      auto view = blockstore::subject_block_entries(*parsed, subject);
      if (!view) continue;
      auto quads = blockstore::decode_block_quads(*view);
      result.insert(result.end(), std::make_move_iterator(quads.begin()),
                    std::make_move_iterator(quads.end()));
    }
  }
  co_return result;
}

// Yields false when the cache answered and true when the page table had to be asked, even if that
// gave no quads.
asio::awaitable<std::expected<bool, core::SystemError>> load_subject_quads_cached(
    TermId subject, const StorageContext& context, SubjectQuadMap& subjects) {
  auto cached = context.page_cache_get(subject);
  if (!cached) co_return std::unexpected(cache_error(cached.error()));
  if (cached->has_value()) {
    subjects[subject] = std::move(**cached);
    co_return false;
  }
  auto page = co_await context.page_table.get(subject);
  if (!page) co_return std::unexpected(std::move(page.error()));
  std::vector<EncodedQuad> quads;
  if (page->has_value()) {
    auto parsed = co_await fetch_parsed(context.custody_client(), **page);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    auto view = blockstore::subject_block_entries(*parsed, subject);
    if (view) quads = blockstore::decode_block_quads(*view);
  }
  // Comes before the move below, which gives the quads away. An empty list is cached too, and a
  // failed insert leaves the caller's map untouched.
  auto inserted = context.page_cache_insert(subject, quads);
  if (!inserted) co_return std::unexpected(cache_error(inserted.error()));
  subjects[subject] = std::move(quads);
  co_return true;
}

}  // namespace zinq::storage
