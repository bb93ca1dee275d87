#include "zinq/branch/commit_load.hpp"

#include <queue>
#include <string>
#include <utility>
#include <vector>

#include <zinq/core/error/storage_error.hpp>

namespace zinq::branch {

using blockstore::Cid;
using core::SystemError;

asio::awaitable<std::expected<storage::Commit, SystemError>> load_commit(
    const blockstore::BlockStore& store, Cid cid) {
  auto block = co_await store.get(cid);
  if (!block) co_return std::unexpected(std::move(block.error()));
  if (!*block) {
    co_return std::unexpected(
        SystemError(core::StorageError::BlockNotFound{"commit block " + blockstore::cid_hex(cid)}));
  }
  // The bytes are let go once the commit is decoded.
  co_return storage::deserialize_commit(cid, ***block);
}

std::optional<CommitLinks> CommitCache::get(const Cid& cid) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(cid);
  if (found == entries_.end()) return std::nullopt;
  recency_.splice(recency_.begin(), recency_, found->second.recency);
  return found->second.links;
}

void CommitCache::put(const Cid& cid, const CommitLinks& links) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  if (entries_.contains(cid)) return;
  if (entries_.size() >= capacity_) {
    entries_.erase(recency_.back());
    recency_.pop_back();
  }
  recency_.push_front(cid);
  entries_.emplace(cid, Entry{links, recency_.begin()});
}

std::size_t CommitCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {

// Reached from a, from b; a proper ancestor of a common ancestor.
constexpr std::uint8_t kFromA = 1;
constexpr std::uint8_t kFromB = 2;
constexpr std::uint8_t kBoth = kFromA | kFromB;
constexpr std::uint8_t kStale = 4;

// The walk: every commit met carries the flags of the sides it is reached from. A commit
// reached from both sides is a common ancestor and hands its parents the stale flag too: none
// of them can be a best one. Commits are taken deepest first (a guess that meets common
// ancestors early; nothing relies on it), and a commit whose flags grew is taken again, so the
// flags end up exact whatever the order.
class MergeBaseWalk {
 public:
  MergeBaseWalk(const blockstore::BlockStore& store, CommitCache* cache)
      : store_(store), cache_(cache) {}

  asio::awaitable<std::expected<std::optional<Cid>, SystemError>> run(Cid a, Cid b) {
    if (auto added = co_await add(a, kFromA); !added) co_return std::unexpected(added.error());
    if (auto added = co_await add(b, kFromB); !added) co_return std::unexpected(added.error());
    // Once every queued commit is stale, every best common ancestor has been met: each is
    // reached from a and b through commits that are not stale.
    while (active_ > 0) {
      if (auto step = co_await take(); !step) co_return std::unexpected(step.error());
    }
    // Some of the common ancestors met may still be proper ancestors of others whose stale
    // flag has not reached them yet: go on until one is left or the walk is done.
    while (!queue_.empty() && remaining().size() > 1) {
      if (auto step = co_await take(); !step) co_return std::unexpected(step.error());
    }
    std::optional<Cid> best;
    std::uint64_t best_depth = 0;
    for (const Cid& cid : remaining()) {
      const std::uint64_t depth = nodes_.at(cid).links.depth;
      if (!best || depth > best_depth || (depth == best_depth && cid.bytes < best->bytes)) {
        best = cid;
        best_depth = depth;
      }
    }
    co_return best;
  }

 private:
  struct Node {
    CommitLinks links;
    std::uint8_t flags = 0;
    bool queued = false;
  };
  struct Queued {
    std::uint64_t depth;
    Cid cid;
    bool operator<(const Queued& other) const {
      if (depth != other.depth) return depth < other.depth;
      return other.cid.bytes < cid.bytes;
    }
  };

  static bool active(std::uint8_t flags) { return (flags & kStale) == 0; }

  void enqueue(const Cid& cid, Node& node) {
    node.queued = true;
    queue_.push(Queued{node.links.depth, cid});
    if (active(node.flags)) ++active_;
  }

  // Adds the flags to a commit already met or whose links the cache holds; false when its
  // commit must be loaded first. No coroutine frame on this, the common path.
  bool add_known(const Cid& cid, std::uint8_t flags) {
    auto found = nodes_.find(cid);
    if (found == nodes_.end()) {
      if (cache_ == nullptr) return false;
      auto cached = cache_->get(cid);
      if (!cached) return false;
      Node& node = nodes_.emplace(cid, Node{*cached, flags, false}).first->second;
      enqueue(cid, node);
      return true;
    }
    Node& node = found->second;
    const std::uint8_t grown = node.flags | flags;
    if (grown == node.flags) return true;
    if (node.queued) {
      if (active(node.flags) && !active(grown)) --active_;
      node.flags = grown;
    } else {
      node.flags = grown;
      enqueue(cid, node);
    }
    return true;
  }

  asio::awaitable<std::expected<void, SystemError>> add(Cid cid, std::uint8_t flags) {
    if (add_known(cid, flags)) co_return std::expected<void, SystemError>{};
    auto commit = co_await load_commit(store_, cid);
    if (!commit) co_return std::unexpected(std::move(commit.error()));
    const CommitLinks links{commit->parent, commit->merge_parent, commit->depth};
    if (cache_ != nullptr) cache_->put(cid, links);
    Node& node = nodes_.emplace(cid, Node{links, flags, false}).first->second;
    enqueue(cid, node);
    co_return std::expected<void, SystemError>{};
  }

  // Takes the next commit and hands its flags to its parents.
  asio::awaitable<std::expected<void, SystemError>> take() {
    const Cid cid = queue_.top().cid;
    queue_.pop();
    Node& node = nodes_.at(cid);
    node.queued = false;
    if (active(node.flags)) --active_;
    std::uint8_t handed = node.flags;
    if ((handed & kBoth) == kBoth) {
      if (active(handed)) common_.push_back(cid);
      handed |= kStale;
    }
    const CommitLinks links = node.links;  // `node` may move while parents are added
    for (const auto& parent : {links.parent, links.merge_parent}) {
      if (!parent || add_known(*parent, handed)) continue;
      if (auto added = co_await add(*parent, handed); !added) co_return added;
    }
    co_return std::expected<void, SystemError>{};
  }

  // The common ancestors met that are not known to be proper ancestors of others.
  std::vector<Cid> remaining() const {
    std::vector<Cid> out;
    for (const Cid& cid : common_) {
      if (active(nodes_.at(cid).flags)) out.push_back(cid);
    }
    return out;
  }

  const blockstore::BlockStore& store_;
  CommitCache* cache_;
  std::unordered_map<Cid, Node, blockstore::CidHash> nodes_;
  std::priority_queue<Queued> queue_;
  std::size_t active_ = 0;  // queued commits that are not stale
  std::vector<Cid> common_;
};

}  // namespace

asio::awaitable<std::expected<std::optional<Cid>, SystemError>> find_merge_base(
    const blockstore::BlockStore& store, Cid a, Cid b, CommitCache* cache) {
  MergeBaseWalk walk(store, cache);
  co_return co_await walk.run(a, b);
}

}  // namespace zinq::branch
