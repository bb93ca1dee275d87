/*
 * A least recently used cache of decoded nodes by `cid`, bounded by their estimated bytes: the
 * list runs from the latest used to the next to be evicted, the index points into it, and one
 * mutex guards both and the counters.
 */
#include "zinq/hamt/node_cache.hpp"

namespace zinq::hamt {

std::shared_ptr<HamtNode> NodeCache::get(const Cid& cid) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(cid);
  if (found == index_.end()) {
    ++misses_;
    return nullptr;
  }
  ++hits_;
  // Moving the item keeps its iterator valid, so the index needs no update.
  items_.splice(items_.begin(), items_, found->second);
  return found->second->node;
}

void NodeCache::put(const Cid& cid, std::shared_ptr<HamtNode> node) {
  const std::size_t bytes = node->memory_bytes() + sizeof(Item) + 64;
  // A node larger than the whole budget would push out everything, itself included.
  if (bytes > options_.max_bytes) return;
  std::lock_guard lock(mutex_);
  auto found = index_.find(cid);
  if (found != index_.end()) {
    items_.splice(items_.begin(), items_, found->second);
    return;
  }
  items_.push_front(Item{cid, std::move(node), bytes});
  index_.emplace(cid, items_.begin());
  bytes_ += bytes;
  evict_locked();
}

void NodeCache::evict_locked() {
  while (bytes_ > options_.max_bytes && !items_.empty()) {
    bytes_ -= items_.back().bytes;
    index_.erase(items_.back().cid);
    items_.pop_back();
  }
}

void NodeCache::clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
  index_.clear();
  bytes_ = 0;
}

NodeCacheStats NodeCache::stats() const {
  std::lock_guard lock(mutex_);
  return {hits_, misses_, items_.size(), bytes_};
}

}  // namespace zinq::hamt
