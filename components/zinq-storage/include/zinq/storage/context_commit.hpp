// Persisting and committing a storage context.
//
// persist_state stores the graph manifest and the term indexes the profile asks for, one task
// per index, all running at once. context_commit stores the page table, the dictionary (only
// when it changed since the last commit or load) and the indexes, writes the commit record on
// top of the context's head and makes it the new head. commit_merge does the same for the state
// a merge produced, with the two heads given as parents and the dictionary always stored.
//
// A commit record lists every block stored since the last commit and is itself one block of at
// most kMaxCommitRecordBytes. When the list is too long for one record, the commit is a chain
// of records of the same state: the first has the old head as parent, each next one the record
// before it, each lists the next run of blocks, and the last, which alone carries a merge's
// second parent, is the new head (its depth counts the records before it). One CommitNotice
// is sent per record, in order, with the blocks that record lists and then the record.
//
// A failure part-way leaves blocks stored that no commit names; the context is then poisoned:
// it keeps its indexes and changed-block list as they were for inspection and refuses every
// further commit, so that nothing half-written is ever committed. Its owner discards it.
// Both need the context exclusively for the whole call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/storage/commit_record.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::storage {

struct PersistStateOutput {
  std::optional<blockstore::Cid> graph_manifest;
  // Absent also when the profile leaves the index out.
  std::optional<blockstore::Cid> predicate_index;
  std::optional<blockstore::Cid> object_index;
  std::optional<blockstore::Cid> po_index;
  // Stored by the index persists: graph manifest's first, then predicate, object, po.
  std::vector<blockstore::Cid> blocks;
  std::uint64_t elapsed_ms = 0;
};

// Text of the refusal of a commit of a poisoned context.
inline constexpr std::string_view kPoisonedContextText =
    "storage context refused: an earlier persist or commit failed part-way";

[[nodiscard]] asio::awaitable<std::expected<PersistStateOutput, core::SystemError>> persist_state(
    StorageContext& context);

[[nodiscard]] asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> context_commit(
    StorageContext& context, std::string_view message);

// The same, also giving the roots the commit record holds, so that a caller that goes on
// writing need not fetch and parse the record it just stored. `root` is set only on success
// and must stay alive until the awaitable completes.
[[nodiscard]] asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> context_commit(
    StorageContext& context, std::string_view message, StateRoot& root);

// The same, naming the commit's author (a did:key text) in the record's `author_did`.
[[nodiscard]] asio::awaitable<std::expected<blockstore::Cid, core::SystemError>>
context_commit_authored(StorageContext& context, std::string_view message,
                        std::string_view author_did);

// A commit with two parents: `parent`, the head the context was loaded from, and
// `merge_parent`, the head merged into it. Its depth is the context's head depth plus one,
// whatever the depth of `merge_parent`; its notice names `parent`. Neither parent is compared
// with the head or with the other.
[[nodiscard]] asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> commit_merge(
    StorageContext& context, blockstore::Cid parent, blockstore::Cid merge_parent,
    std::string_view message);

}  // namespace zinq::storage
