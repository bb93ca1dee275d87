// The read steps that turn subject ids into quads through the page table. Both select the
// requested subject's entries in its page and never take a whole page as one subject's quads:
// a page may hold other subjects, and stale quads of subjects that moved to a newer page.
//
// Both read the context through shared access, have one page-table look-up or block fetch in
// flight at a time, and end at the first error: the HAMT's or the custody client's error
// unchanged, "block not found: <hex cid>" (storage BlockNotFound) for a page the custodian does
// not hold, or the storage Page error "block decode error: ..." for a page that does not parse.
// A subject without an entry, or without entries in its page, has no quads; that is no error.
#pragma once

#include <expected>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::storage {

using SubjectQuadMap =
    std::unordered_map<blockstore::TermId, std::vector<blockstore::EncodedQuad>,
                       blockstore::TermIdHash>;

// The quads of every requested subject that has a page, the page blocks fetched and parsed once
// each however many of the subjects they hold. All look-ups come before any fetch. Grouped by
// page (in no fixed order), within a page subject by subject in request order. The page cache
// is neither read nor written; a failed call returns nothing of what it collected.
[[nodiscard]] asio::awaitable<std::expected<std::vector<blockstore::EncodedQuad>, core::SystemError>>
load_page_quads(std::span<const blockstore::TermId> subjects,
                const blockstore::BlockStore& custody_client, const StorageContext& context);

// Puts the subject's quads into `subjects` (replacing what it held for the subject): from the
// page cache when it holds them (false), otherwise read through the page table and cached, an
// empty list included (true). On an error neither the cache nor the map changes.
[[nodiscard]] asio::awaitable<std::expected<bool, core::SystemError>> load_subject_quads_cached(
    blockstore::TermId subject, const StorageContext& context, SubjectQuadMap& subjects);

}  // namespace zinq::storage
