// Merging the committed state of one branch into a storage context, given the state of the two
// branches' common ancestor.
//
// The page table is merged three-way; a subject whose page both sides changed gets a new page
// holding that subject's quads merged three-way against the ancestor's page: a quad stays when
// both sides hold it or when one side added it, so a quad deleted on one side stays deleted.
// The dictionary is united (an id both hold keeps this context's entry), and each term index
// is merged three-way. The pages written are appended to `changed_blocks`, for the merge
// commit that follows (commit_merge).
//
// A failure while merging the page table leaves it as it was before the call (pages already
// written stay stored and listed); a failure in an index merge leaves the context partly
// merged: callers merge into a private copy and drop it on any error. The other and base
// states are only read. Needs the context exclusively for the whole call.
#pragma once

#include <expected>

#include <asio/awaitable.hpp>

#include <zinq/core/system_error.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::storage {

[[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> context_merge_state_from(
    StorageContext& context, const StorageContext& other, const StorageContext& base);

}  // namespace zinq::storage
