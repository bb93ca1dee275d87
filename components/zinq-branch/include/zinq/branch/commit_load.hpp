// Loading commits from a workspace's block store, and the merge base of two commits.
//
// load_commit fetches a commit block and decodes it with the storage engine's one commit
// reader. A block the store does not hold is the storage error "block not found: commit block
// <cid>"; a block that is no commit, "failed to deserialize commit <cid>: <reader's text>";
// the store's own errors pass unchanged. Nothing is cached there.
//
// find_merge_base walks both histories through `parent` and `merge_parent`, with a set of the
// commits seen, and gives a best common ancestor: one that is no proper ancestor of another
// common ancestor. When there are several, the deepest wins, then the smallest Cid. Nothing
// when the histories never meet. `depth` orders nothing across a merge link (a merge commit is
// one deeper than its first parent only), so the walk never stops on depth alone.
//
// A CommitCache (one per workspace handle) keeps the links of recently walked commits, so that
// repeated searches over the same history fetch and decode each commit once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/cid.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/storage/commit_record.hpp>

namespace zinq::branch {

[[nodiscard]] asio::awaitable<std::expected<storage::Commit, core::SystemError>> load_commit(
    const blockstore::BlockStore& store, blockstore::Cid cid);

// What the merge-base search reads of a commit.
struct CommitLinks {
  std::optional<blockstore::Cid> parent;
  std::optional<blockstore::Cid> merge_parent;
  std::uint64_t depth = 0;
};

// The links of the most recently used commits, at most `capacity` of them. Commits are
// immutable, so an entry never goes stale. Safe to share between tasks and threads.
class CommitCache {
 public:
  // About 200 bytes an entry: some 3 MB when full.
  static constexpr std::size_t kDefaultCapacity = 16384;
  explicit CommitCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  [[nodiscard]] std::optional<CommitLinks> get(const blockstore::Cid& cid);
  void put(const blockstore::Cid& cid, const CommitLinks& links);
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    CommitLinks links;
    std::list<blockstore::Cid>::iterator recency;
  };
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<blockstore::Cid> recency_;  // most recent first; guarded by mutex_
  std::unordered_map<blockstore::Cid, Entry, blockstore::CidHash> entries_;  // guarded
};

// `cache` may be null: every commit is then fetched and decoded once per search.
[[nodiscard]] asio::awaitable<std::expected<std::optional<blockstore::Cid>, core::SystemError>>
find_merge_base(const blockstore::BlockStore& store, blockstore::Cid a, blockstore::Cid b,
                CommitCache* cache = nullptr);

}  // namespace zinq::branch
