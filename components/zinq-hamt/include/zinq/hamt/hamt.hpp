// Hamt: one persistent map from 16-byte keys to Cids, partly in memory and partly as node
// blocks in the block store: the page table of a storage context and the HAMT of each term
// index. A map opened from a stored root holds its root node; the nodes below it are loaded
// when a change must go below them, and stay loaded. Reads fetch what is not loaded and keep
// nothing in the map (the shared NodeCache, when given, keeps decoded nodes instead).
//
// Copying a Hamt copies its root node only; children are shared and copied by whichever copy
// changes them first, so copies never see each other's changes and may be used on different
// threads at once. One map has no lock: get, entries and is_empty need shared access, insert,
// remove, persist and merge_from exclusive access for their whole run (they hold it across
// their fetches). Every operation that may touch the block store is a coroutine that runs on
// the caller's executor; nodes are fetched one at a time and persist stores them one batch per tree level. Errors are values of the
// system-wide error: the block store's own errors unchanged, and storage read errors carrying
// this format's texts ("HAMT node block not found: <cid>", ...).
//
// The entry count is exact: insert, remove and merge keep it, and a merge counts what it takes
// over. Emptiness is a property of the tree (is_empty), not of the count.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/hamt/hamt_node.hpp>
#include <zinq/hamt/node_cache.hpp>

namespace zinq::hamt {

template <class T>
using HamtResult = std::expected<T, core::SystemError>;

using HamtPair = std::pair<HamtKey, Cid>;

struct PersistResult {
  // The Cid of the map's root descriptor: the name of the map.
  Cid descriptor;
  // The blocks stored by this call in the order stored: every changed node after its changed
  // descendants, then the descriptor. Empty when the map was already stored.
  std::vector<Cid> stored;
};

class Hamt {
 public:
  // An empty map over the store; nothing is fetched.
  explicit Hamt(blockstore::BlockStore store, std::shared_ptr<NodeCache> cache = nullptr);

  // Opens the map named by a root descriptor's Cid, or by the Cid of a root node block of the
  // older form (then the entries are counted by a full traversal). Fetches the descriptor and
  // the root node. Errors: "HAMT root block not found: <cid>", "HAMT root descriptor too
  // short", "HAMT root node block not found: <cid>", node-block decoding errors, the store's.
  [[nodiscard]] static asio::awaitable<HamtResult<Hamt>> load(
      blockstore::BlockStore store, Cid root, std::shared_ptr<NodeCache> cache = nullptr);

  // The key's value, or nothing.
  [[nodiscard]] asio::awaitable<HamtResult<std::optional<Cid>>> get(HamtKey key) const;
  // The key's value, or nothing, like get; but the nodes fetched on the key's path stay loaded
  // in this map, as insert would load them, so that a later change of a key on the same path
  // fetches nothing again. Content, count and descriptor are unchanged; nodes on the path are
  // made private to this map. Needs exclusive access.
  [[nodiscard]] asio::awaitable<HamtResult<std::optional<Cid>>> get_and_keep(HamtKey key);
  // True when the key is new, false when an existing key's value was replaced. On an error no
  // entry and no count has changed (nodes on the path may have been loaded and marked changed).
  [[nodiscard]] asio::awaitable<HamtResult<bool>> insert(HamtKey key, Cid value);
  // Inserts the pairs in order, as that many inserts would, and returns how many keys were
  // new. Keys whose path is loaded are placed without suspending, so a large batch (best in
  // ascending key order, which walks each node once for its run of keys) costs no coroutine per
  // key; a path through a node that is not loaded is fetched as insert fetches it. On an error
  // the pairs before the failing one are in the map and the rest are not.
  [[nodiscard]] asio::awaitable<HamtResult<std::uint64_t>> insert_many(
      std::span<const HamtPair> pairs);
  // True when the key was present and is gone, false when it was absent. Errors as insert.
  [[nodiscard]] asio::awaitable<HamtResult<bool>> remove(HamtKey key);
  // Removes the keys in order, as that many removes would, and returns how many were present.
  // Like insert_many, keys whose path is loaded are removed without suspending; keys in
  // strictly ascending order are removed in one pass down the tree, which visits (and copies,
  // when shared) each node once for its run of keys; many such keys (16,384 or more) are
  // removed below the root's children on a few threads side by side. On an error the keys
  // before the failing one are gone and the rest are not, but for many ascending keys, of
  // which any may be gone: the map is then fit only to be dropped.
  [[nodiscard]] asio::awaitable<HamtResult<std::uint64_t>> remove_many(
      std::span<const HamtKey> keys);
  // Every pair in ascending byte order of the keys.
  [[nodiscard]] asio::awaitable<HamtResult<std::vector<HamtPair>>> entries() const;
  // Whether the tree holds no entry at all (children left without entries do not count).
  [[nodiscard]] asio::awaitable<HamtResult<bool>> is_empty() const;

  // Stores every node changed since it was loaded or last stored, children first, then a root
  // descriptor; returns the descriptor's Cid and what was stored. A map already stored returns
  // its descriptor and stores nothing. On an error the map stays usable and the next persist
  // stores what is left. A map of more than 4294967295 entries cannot be described and fails
  // with "block store write error: HAMT of {} entries does not fit a root descriptor".
  [[nodiscard]] asio::awaitable<HamtResult<PersistResult>> persist();

  // Brings into this map the changes that `session` made since `ancestor`, structurally: a
  // position the session left as the ancestor had it is not read, one this map left as the
  // ancestor had it takes the session's content (a subtree by sharing), and only positions both
  // changed are looked into, key by key where needed. Keys both changed differently (or that
  // this map changed and the session removed) keep this map's entry and are returned, once
  // each, in ascending order. Session and ancestor are only read. Nodes of all three maps are
  // fetched through this map's store. On an error the map is partly merged and fit only to be
  // dropped; its count and descriptor are unchanged.
  // A key this map removed and the session changed takes the session's entry, or, with
  // RemovedAndChanged::Conflict, stays removed and is returned with the conflicts (for maps
  // whose caller merges such a key's content itself).
  enum class RemovedAndChanged : std::uint8_t { TakeSession, Conflict };
  [[nodiscard]] asio::awaitable<HamtResult<std::vector<HamtKey>>> merge_from(
      const Hamt& session, const Hamt& ancestor,
      RemovedAndChanged removed = RemovedAndChanged::TakeSession);

  [[nodiscard]] std::uint64_t entry_count() const noexcept { return entry_count_; }
  // The descriptor that describes the map's present content, when stored or opened from one.
  [[nodiscard]] const std::optional<Cid>& descriptor_cid() const noexcept {
    return descriptor_cid_;
  }
  [[nodiscard]] const HamtNode& root() const noexcept { return root_; }
  [[nodiscard]] const blockstore::BlockStore& store() const noexcept { return store_; }
  [[nodiscard]] const std::shared_ptr<NodeCache>& cache() const noexcept { return cache_; }

 private:
  // Insert without fetching: nothing, and `stub` set to the slot to load, when the key's path
  // reaches a node that is not loaded (the nodes above it are then marked changed and private,
  // as insert leaves them on its way down).
  [[nodiscard]] std::optional<HamtResult<bool>> insert_loaded(const HamtKey& key,
                                                              const Cid& value, HamtSlot*& stub);
  // Remove without fetching: nothing, and `stub` set to the slot to load, when the key's path
  // reaches a node that is not loaded (the nodes above it are then private, as remove leaves
  // them on its way down, and nothing is removed).
  [[nodiscard]] std::optional<HamtResult<bool>> remove_loaded(const HamtKey& key, HamtSlot*& stub);

  HamtNode root_;
  blockstore::BlockStore store_;
  std::shared_ptr<NodeCache> cache_;
  std::uint64_t entry_count_ = 0;
  std::optional<Cid> descriptor_cid_;
};

// Fetches and decodes the node block stored under `cid`, setting the node's `cid`; through the
// cache when one is given (a cached node is shared: change it only through make_private).
// Errors: "HAMT node block not found: <cid>", the decoder's, the store's.
[[nodiscard]] asio::awaitable<HamtResult<std::shared_ptr<HamtNode>>> fetch_node(
    const blockstore::BlockStore& store, NodeCache* cache, Cid cid);

}  // namespace zinq::hamt
