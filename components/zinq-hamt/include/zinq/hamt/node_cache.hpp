// NodeCache: a bounded cache of decoded HAMT nodes keyed by their content id. A block's content
// never changes under its Cid, so a cached node is valid for as long as it is kept; the cache
// only saves fetching, decrypting and decoding the same block again. Share one cache between
// the maps of one workspace (it must not mix block stores whose Cids mean different blocks).
//
// Cached nodes are shared with the maps that read them and are never changed: a map that
// promotes a cached node into its tree copies it before changing it (copy-on-write treats the
// cache as one more holder). Least recently used nodes are dropped once the cache holds more
// than its byte budget. Safe to use from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <zinq/hamt/hamt_node.hpp>

namespace zinq::hamt {

struct NodeCacheOptions {
  // Upper bound on the bytes of the decoded nodes kept (slot lists and node headers).
  // Default 64 MiB, room for about a million entries; 0 keeps nothing.
  std::size_t max_bytes = std::size_t{64} << 20;
};

struct NodeCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::size_t nodes = 0;
  std::size_t bytes = 0;
};

class NodeCache {
 public:
  explicit NodeCache(NodeCacheOptions options = {}) : options_(options) {}
  NodeCache(const NodeCache&) = delete;
  NodeCache& operator=(const NodeCache&) = delete;

  // The node stored under `cid`, or null. A hit makes the node the most recently used.
  [[nodiscard]] std::shared_ptr<HamtNode> get(const Cid& cid);
  // Keeps a node that was decoded from the block stored under `cid`. The caller must not
  // change the node afterwards except through make_private.
  void put(const Cid& cid, std::shared_ptr<HamtNode> node);
  void clear();
  [[nodiscard]] NodeCacheStats stats() const;

 private:
  struct Item {
    Cid cid;
    std::shared_ptr<HamtNode> node;
    std::size_t bytes;
  };
  using List = std::list<Item>;

  void evict_locked();

  const NodeCacheOptions options_;
  mutable std::mutex mutex_;
  // Guarded by mutex_: most recently used first.
  List items_;
  std::unordered_map<Cid, List::iterator, blockstore::CidHash> index_;
  std::size_t bytes_ = 0;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
};

}  // namespace zinq::hamt
