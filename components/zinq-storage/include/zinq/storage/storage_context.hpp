// StorageContext: the in-memory view of one committed state of one branch: its page table, its
// term dictionary, its four term indexes, the commit it stands on, and three caches that spare
// readers from fetching and decoding the same blocks twice.
//
// Copies (fork, derived view) share the HAMT nodes below the roots and the custody client with
// their source, and share the dictionary until one side changes it: a branch-per-write fork of
// a large state must not copy a dictionary of hundreds of megabytes it never writes. Nothing a
// copy changes is visible to its source.
//
// The caches are filled and read through a shared reference (callers holding only the
// workspace handle's read lock use them), each behind its own blocking mutex, held for one map
// operation and the copy of its result, never across a wait. A mutex poisoned by a failed
// holder is reported as "page cache lock poisoned", "graph stats cache lock poisoned" or
// "inferred workspace cache lock poisoned".
//
// Everything else needs exclusive access, which the workspace handle's lock provides.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/runtime/broadcast.hpp>
#include <zinq/runtime/error.hpp>
#include <zinq/storage/commit_notice_channel.hpp>
#include <zinq/storage/dictionary.hpp>
#include <zinq/storage/graph_stats.hpp>
#include <zinq/storage/inferred_view.hpp>
#include <zinq/storage/rhi_index.hpp>

namespace zinq::storage {

// Notices kept for the replication service's subscribers.
inline constexpr std::size_t kCommitNoticeCapacity = 64;
// Unconsumed notices at which a context refuses further commits.
inline constexpr std::size_t kCommitNoticeHighWater = 48;

// One commit of a context, as the branch-replication service receives it.
struct CommitNotice {
  // The changed blocks of the commit, the commit's own block last.
  std::vector<blockstore::Cid> blocks;
  blockstore::Cid commit;
  // The head before the commit.
  std::optional<blockstore::Cid> parent;

  friend bool operator==(const CommitNotice&, const CommitNotice&) = default;
};

// Nine flags, all set in every context built here. The storage layer consults the first three
// (which indexes a quad is indexed into and a commit persists); the others are carried.
struct BranchProfile {
  bool predicate_index = true;
  bool object_index = true;
  bool po_index = true;
  bool graph_statistics = true;
  bool rdfs_entailment = true;
  bool owl_rl_entailment = true;
  bool custom_rules = true;
  bool full_text_search = true;
  bool vector_embeddings = true;

  friend bool operator==(const BranchProfile&, const BranchProfile&) = default;
};

using PageKey = blockstore::TermId;
using PageQuads = std::vector<blockstore::EncodedQuad>;
using PageMap = std::unordered_map<PageKey, PageQuads, blockstore::TermIdHash>;
using GraphStatsMap =
    std::unordered_map<blockstore::TermId, GraphStatsAccumulator, blockstore::TermIdHash>;

template <class T>
using CacheResult = std::expected<T, runtime::RuntimeError>;

struct StorageCaches;

// What one page held by a context's page cache costs in memory, in bytes.
[[nodiscard]] std::uint64_t cached_page_bytes(const PageQuads& quads);

class StorageContext {
 public:
  // A context over the page table and dictionary given; empty indexes, no head.
  StorageContext(blockstore::BlockStore custody_client, hamt::Hamt page_table,
                 Dictionary dictionary);
  StorageContext(StorageContext&&) noexcept;
  StorageContext& operator=(StorageContext&&) noexcept;
  ~StorageContext();

  [[nodiscard]] const blockstore::BlockStore& custody_client() const noexcept {
    return custody_client_;
  }

  // The dictionary; the shared one until the first change through mutable_dictionary.
  [[nodiscard]] const Dictionary& dictionary() const noexcept { return *dictionary_; }
  // The same dictionary as shared, for a reader that outlives a suspension: a later change
  // through mutable_dictionary goes to a layer and leaves it as it is.
  [[nodiscard]] const std::shared_ptr<const Dictionary>& shared_dictionary() const noexcept {
    return dictionary_;
  }
  // The dictionary for changing; detaches it from every copy that shares it.
  [[nodiscard]] Dictionary& mutable_dictionary();
  void set_dictionary(Dictionary dictionary);
  // Whether the dictionary may differ from the one of the last commit or load.
  [[nodiscard]] bool dictionary_changed() const noexcept { return dictionary_changed_; }
  // The dictionary's stored root as of the last commit or load, none for an unstored one.
  [[nodiscard]] const std::optional<blockstore::Cid>& dictionary_root() const noexcept {
    return dictionary_root_;
  }
  // Records that the current dictionary is the one stored under the root.
  void mark_dictionary_stored(std::optional<blockstore::Cid> root);

  // Page cache.
  [[nodiscard]] CacheResult<std::optional<PageQuads>> page_cache_get(const PageKey& key) const;
  [[nodiscard]] CacheResult<void> page_cache_insert(const PageKey& key, PageQuads quads) const;
  // Moves every page of `pages` whose key the cache lacks into it, entries and all (nothing is
  // copied); the pages it already holds stay in `pages`.
  [[nodiscard]] CacheResult<void> page_cache_merge(PageMap& pages) const;
  // Removes the key's cached quads and hands them over, if there are some.
  [[nodiscard]] CacheResult<std::optional<PageQuads>> page_cache_take(const PageKey& key) const;
  // page_cache_take of each key in turn, under one lock: appends to `out` what each would
  // give. On an error nothing is taken.
  [[nodiscard]] CacheResult<void> page_cache_take_many(
      std::span<const PageKey> keys, std::vector<std::optional<PageQuads>>& out) const;
  [[nodiscard]] CacheResult<void> page_cache_clear() const;

  // Graph-statistics cache; nothing fills it yet.
  [[nodiscard]] CacheResult<GraphStatsMap> graph_stats_get() const;
  [[nodiscard]] CacheResult<void> graph_stats_cache_clear() const;

  // Inferred-view cache, by view name.
  [[nodiscard]] CacheResult<std::optional<InferredView>> inferred_view_cache_get(
      const std::string& name) const;
  [[nodiscard]] CacheResult<void> inferred_view_cache_insert(InferredView record) const;
  [[nodiscard]] CacheResult<void> inferred_view_cache_clear() const;

  // Empties the three caches; each commit does so once it has set the new head.
  [[nodiscard]] CacheResult<void> clear_caches() const;

  // The bouncer's estimate of what the context holds in memory, in bytes.
  [[nodiscard]] CacheResult<std::uint64_t> estimated_memory_bytes() const;

  // A persist or commit of this context failed part-way: it refuses every further commit and
  // its caller discards it. Its indexes and changed-block list stay for inspection.
  [[nodiscard]] bool poisoned() const noexcept { return poisoned_; }
  void poison() noexcept { poisoned_ = true; }

  // Takes the whole state of `other` (a fork of this context built and committed on the side):
  // page table, dictionary, indexes, changed blocks, head and profile. This context keeps its
  // own commit channel and caches; the caches are emptied.
  void adopt_state(StorageContext&& other);

  hamt::Hamt page_table;
  RhiIndex predicate_index;
  RhiIndex object_index;
  RhiIndex graph_manifest;
  RhiIndex po_index;
  // Blocks written into this state since its last commit, in the order written.
  std::vector<blockstore::Cid> changed_blocks;
  // One notice per commit of this context; never shared with a copy.
  NoticeSender<CommitNotice> commit_events{kCommitNoticeCapacity};
  std::optional<blockstore::Cid> head;
  // Meaningful only while head is set.
  std::uint64_t head_depth = 0;
  BranchProfile profile;

 private:
  friend StorageContext fork_storage_context(const StorageContext& source);

  blockstore::BlockStore custody_client_;
  std::shared_ptr<const Dictionary> dictionary_;
  bool dictionary_changed_ = true;
  std::optional<blockstore::Cid> dictionary_root_;
  bool poisoned_ = false;
  std::unique_ptr<StorageCaches> caches_;
};

// A copy of a context taken for an inferred-workspace rebuild, with the source's page table and
// indexes as they were at derivation.
struct DerivedContext {
  StorageContext context;
  hamt::Hamt base_page_table;
  RhiIndex base_predicate_index;
  RhiIndex base_object_index;
  RhiIndex base_graph_manifest;
  RhiIndex base_po_index;
};

// An empty index over the custody client, sharing the node cache given.
[[nodiscard]] RhiIndex rhi_index_new(const blockstore::BlockStore& custody_client,
                                     std::shared_ptr<hamt::NodeCache> cache = nullptr);

[[nodiscard]] StorageContext new_storage_context(blockstore::BlockStore custody_client,
                                                 hamt::Hamt page_table, Dictionary dictionary);

// An empty state of the same workspace (same custody client and node cache).
[[nodiscard]] StorageContext empty_storage_context_like(const StorageContext& source);

// A private copy: same state, head and profile; no changed blocks, empty caches, its own
// commit channel.
[[nodiscard]] StorageContext fork_storage_context(const StorageContext& source);

[[nodiscard]] DerivedContext new_derived_context(const StorageContext& source);

}  // namespace zinq::storage
