// Internals shared by the map operations, persist and merge: error values, fetching nodes
// through the store and the cache, reading whole subtrees, and laying out fresh nodes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "zinq/hamt/hamt.hpp"

namespace zinq::hamt::detail {

[[nodiscard]] core::SystemError read_error(std::string text);
// Whole milliseconds since `start` on the monotonic clock, for the "_ms" fields of events.
[[nodiscard]] std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);
// A stored tree with a link at the last level would address a 17th key byte.
[[nodiscard]] core::SystemError too_deep_error();
// A node whose bitmap promises more slots than it has; no operation builds one.
[[nodiscard]] core::SystemError inconsistent_node_error();

// Where the nodes of a map come from.
struct NodeSource {
  const blockstore::BlockStore* store;
  NodeCache* cache;

  [[nodiscard]] asio::awaitable<HamtResult<std::shared_ptr<HamtNode>>> fetch(Cid cid) const {
    return fetch_node(*store, cache, cid);
  }
  // The node below a child or stub slot; a stub's node is fetched into `holder`, which the
  // caller keeps while it uses the node. Never called on an entry.
  [[nodiscard]] asio::awaitable<HamtResult<const HamtNode*>> resolve(
      const HamtSlot& slot, std::shared_ptr<HamtNode>& holder) const;
};

// Appends every pair at or below `slot`, which sits in a node at `depth`, in key order.
[[nodiscard]] asio::awaitable<HamtResult<void>> collect_slot(const NodeSource& source,
                                                             const HamtSlot& slot, int depth,
                                                             std::vector<HamtPair>& out);
[[nodiscard]] asio::awaitable<HamtResult<void>> collect_node(const NodeSource& source,
                                                             const HamtNode& node, int depth,
                                                             std::vector<HamtPair>& out);
// The number of entries at or below a slot (0 for none) of a node at `depth`.
[[nodiscard]] asio::awaitable<HamtResult<std::uint64_t>> count_slot(const NodeSource& source,
                                                                    const HamtSlot* slot,
                                                                    int depth);
[[nodiscard]] asio::awaitable<HamtResult<std::uint64_t>> count_node(const NodeSource& source,
                                                                    const HamtNode& node,
                                                                    int depth);

// Starts loading a node's header: its reference count (just before it, for a node made with
// make_shared), slot list and `cid`. A walk over nodes that have left the caches asks for
// those a few places ahead, so that their waits overlap.
inline void prefetch_node(const HamtNode* node) {
  const char* at = reinterpret_cast<const char*>(node);
  __builtin_prefetch(at - 16);
  __builtin_prefetch(at);
  __builtin_prefetch(at + sizeof(HamtNode) - 1);
}

// Inserts into a node whose subtree is all in memory (no stubs), as an insert lays keys out.
// True when the key is new.
[[nodiscard]] HamtResult<bool> insert_in_memory(HamtNode& node, const HamtEntry& entry, int depth);

}  // namespace zinq::hamt::detail
