// BulkLoader: a large load that builds its term indexes once. Pages are written as the page
// writer writes them (buffered by subject, packed, rewritten when a subject comes back), but
// the index entries of the quads are not applied one by one: they are collected, sorted and
// spilled to unnamed run files whenever `run_entries` are held, and at the end the runs are
// merged key by key and every changed posting list is written once, whole, with its HAMT
// entries. No intermediate commit is made, so the total work is linear in the load, and
// memory stays bounded by the page buffer, the run buffer and the page table.
//
// A commit record lists every block stored since the commit before it, and a record must stay
// below the custody store's block limit; the blocks of a large load are therefore listed by a
// chain of commits of the same, complete state, `blocks_per_commit` blocks each, the last of
// them the load's commit. Every commit of the chain loads whole.
//
// The load works on a private fork of the target context. The target is changed only by a
// commit that succeeded, and then at once: it takes the committed state (its own commit
// channel keeps its subscribers and gets the commit's notice). Any failure leaves the target
// as it was; the loader is then spent and refuses to go on.
//
// The committed state holds the same quads, index lists and graph manifest as a load through
// the checkpointed page writer of the same quads; pages may be packed differently.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/storage/page_table.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::storage {

struct BulkLoadLimits {
  // Buffered quads of one subject at which its page is written at once.
  std::uint64_t subject_quads = kPageMaxQuads;
  // Buffered quads at which the whole buffer is written to pages.
  std::uint64_t buffer_quads = 2'000'000;
  // Index entries (32 bytes each) held before they are sorted and spilled to a run file.
  std::uint64_t run_entries = 4'000'000;
  // Blocks listed by one commit record (about 73 bytes each in the record).
  std::uint64_t blocks_per_commit = 100'000;
  // Whether every built list stays in memory after the commit, as the page writer leaves
  // them, so that readers of the loaded state need not fetch them; otherwise only the graph
  // manifest's lists stay and the other indexes answer lazily.
  bool keep_index_lists = false;
  // Whether the final build makes the four indexes' lists side by side, each on a thread of
  // its own, while this thread stores the page table. The committed state is the same; only
  // for a client that takes puts and gets from any thread at once (the in-memory client and
  // the node's custody client do). A list equal to one of another index may then be put once
  // by each; a store that names equal bytes alike keeps it once.
  bool build_indexes_apart = false;
  // Where run files are made; empty for the system's temporary directory. They have no name
  // and vanish with the loader, or with the process.
  std::filesystem::path spill_directory;
};

class BulkLoader {
 public:
  // A load into a fork of `target`, which must outlive nothing: the loader keeps no reference.
  explicit BulkLoader(const StorageContext& target, BulkLoadLimits limits = {});
  BulkLoader(BulkLoader&&) noexcept;
  BulkLoader& operator=(BulkLoader&&) noexcept;
  ~BulkLoader();

  // The state being built: terms of the loaded quads go into its dictionary.
  [[nodiscard]] StorageContext& context() noexcept;

  [[nodiscard]] asio::awaitable<PageResult<void>> write_quad(blockstore::EncodedQuad quad);

  // Writes what is buffered, builds every changed list, stores the state, commits it (as a
  // chain when its blocks are many), and only then hands the committed state to `target`,
  // whose subscribers get every commit's notice. Refused like a commit of `target` when it is poisoned or its
  // replication is behind, and after any earlier failure of the loader.
  [[nodiscard]] asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> commit(
      StorageContext& target, std::string_view message) &&;

  // Run files written so far, over all indexes.
  [[nodiscard]] std::uint64_t runs_spilled() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zinq::storage
