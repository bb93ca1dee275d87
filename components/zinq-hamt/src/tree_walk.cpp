/*
 * Loads HAMT nodes and walks subtrees to collect their pairs, count their entries or insert one.
 * Collecting and counting alternate between a slot function and a node function, one level deeper
 * each round, and fetch stubs through NodeSource as they meet them, without linking the fetched
 * nodes into the tree. Inserting stays in memory and fails on a stub. Each level stands for one
 * key byte, so the depth is checked against kMaxDepth.
 */
#include <zinq/blockstore/cid.hpp>
#include <zinq/hamt/node_block.hpp>

#include "tree_walk.hpp"

namespace zinq::hamt {
namespace detail {

core::SystemError read_error(std::string text) { return core::StorageError::Read{std::move(text)}; }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

core::SystemError too_deep_error() { return read_error("HAMT tree deeper than 16 levels"); }

core::SystemError inconsistent_node_error() {
  return read_error("HAMT node bitmap/slots inconsistency");
}

asio::awaitable<HamtResult<const HamtNode*>> NodeSource::resolve(
    const HamtSlot& slot, std::shared_ptr<HamtNode>& holder) const {
  // A loaded child is owned by its slot, so `holder` is left as it was.
  if (const auto* child = std::get_if<HamtChild>(&slot)) co_return child->node.get();
  auto fetched = co_await fetch(std::get<HamtStub>(slot).cid);
  if (!fetched) co_return std::unexpected(fetched.error());
  holder = std::move(*fetched);
  co_return holder.get();
}

asio::awaitable<HamtResult<void>> collect_slot(const NodeSource& source, const HamtSlot& slot,
                                               int depth, std::vector<HamtPair>& out) {
  if (const auto* entry = std::get_if<HamtEntry>(&slot)) {
    out.emplace_back(entry->key, entry->value);
    co_return HamtResult<void>{};
  }
  // Keeps a fetched node alive until the walk below it has ended; without a cache, nothing else
  // here owns it.
  std::shared_ptr<HamtNode> holder;
  auto node = co_await source.resolve(slot, holder);
  if (!node) co_return std::unexpected(node.error());
  co_return co_await collect_node(source, **node, depth + 1, out);
}

asio::awaitable<HamtResult<void>> collect_node(const NodeSource& source, const HamtNode& node,
                                               int depth, std::vector<HamtPair>& out) {
  if (depth > kMaxDepth) co_return std::unexpected(too_deep_error());
  for (const HamtSlot& slot : node.slots) {
    // Entries are taken here, which spares a coroutine for each.
    if (const auto* entry = std::get_if<HamtEntry>(&slot)) {
      out.emplace_back(entry->key, entry->value);
      continue;
    }
    auto done = co_await collect_slot(source, slot, depth, out);
    if (!done) co_return done;
  }
  co_return HamtResult<void>{};
}

asio::awaitable<HamtResult<std::uint64_t>> count_slot(const NodeSource& source,
                                                      const HamtSlot* slot, int depth) {
  if (slot == nullptr) co_return 0;
  if (std::holds_alternative<HamtEntry>(*slot)) co_return 1;
  std::shared_ptr<HamtNode> holder;
  auto node = co_await source.resolve(*slot, holder);
  if (!node) co_return std::unexpected(node.error());
  co_return co_await count_node(source, **node, depth + 1);
}

asio::awaitable<HamtResult<std::uint64_t>> count_node(const NodeSource& source,
                                                      const HamtNode& node, int depth) {
  if (depth > kMaxDepth) co_return std::unexpected(too_deep_error());
  std::uint64_t total = 0;
  for (const HamtSlot& slot : node.slots) {
    if (std::holds_alternative<HamtEntry>(slot)) {
      ++total;
      continue;
    }
    auto n = co_await count_slot(source, &slot, depth);
    if (!n) co_return n;
    total += *n;
  }
  co_return total;
}

HamtResult<bool> insert_in_memory(HamtNode& start, const HamtEntry& entry, int depth) {
  HamtNode* node = &start;
  for (int d = depth;; ++d) {
    // Cleared on every node of the path, even if the value turns out to be the same: persist skips
    // a node that has a `cid`, and a change below it would not be stored.
    node->cid.reset();
    if (d > kMaxDepth) return std::unexpected(too_deep_error());
    const std::uint8_t b = entry.key.bytes[static_cast<std::size_t>(d)];
    HamtSlot* slot = node->slot_at(b);
    if (slot == nullptr) {
      if (node->has(b)) return std::unexpected(inconsistent_node_error());
      node->set_slot(b, HamtSlot{entry});
      return true;
    }
    if (auto* child = std::get_if<HamtChild>(slot)) {
      // A copy of the map may share this child, so the walk goes on in a node that can be changed
      // without the copy seeing it.
      node = &make_private(child->node);
      continue;
    }
    if (std::holds_alternative<HamtStub>(*slot)) {
      return std::unexpected(read_error("HAMT insert reached a node that is not loaded"));
    }
    auto& existing = std::get<HamtEntry>(*slot);
    // Equal keys end here, so the split below only sees keys that differ in some later byte.
    if (existing.key == entry.key) {
      existing.value = entry.value;
      return false;
    }
    // Two keys meet at this position: both move into a new node one level down, which splits
    // them again for as long as they agree.
    auto split = std::make_shared<HamtNode>();
    // Keys 05 07 and 05 09 that meet at depth 0 land at positions 07 and 09 of the new node at
    // depth 1. `existing` refers into the slot, which is overwritten only after both inserts have
    // succeeded, so a failure leaves the old entry in place.
    auto moved = insert_in_memory(*split, existing, d + 1);
    if (!moved) return moved;
    auto added = insert_in_memory(*split, entry, d + 1);
    if (!added) return added;
    *slot = HamtChild{std::move(split)};
    return true;
  }
}

}  // namespace detail

asio::awaitable<HamtResult<std::shared_ptr<HamtNode>>> fetch_node(
    const blockstore::BlockStore& store, NodeCache* cache, Cid cid) {
  if (cache != nullptr) {
    if (auto cached = cache->get(cid)) co_return cached;
  }
  auto block = co_await store.get(cid);
  if (!block) co_return std::unexpected(block.error());
  // The read itself succeeded, but the store has no such block.
  if (!*block) {
    co_return std::unexpected(
        detail::read_error("HAMT node block not found: " + blockstore::cid_hex(cid)));
  }
  auto decoded = decode_node_block(***block);
  if (!decoded) co_return std::unexpected(core::SystemError(decoded.error()));
  // Marks the node as stored, so a persist passes over it until an insert clears this. Set before
  // the node goes into the cache, where others may share it.
  decoded->cid = cid;
  auto node = std::make_shared<HamtNode>(std::move(*decoded));
  if (cache != nullptr) cache->put(cid, node);
  co_return node;
}

}  // namespace zinq::hamt
