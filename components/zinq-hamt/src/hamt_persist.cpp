#include <algorithm>
#include <chrono>
#include <span>
#include <vector>
#include <limits>
#include <string>

#include <zinq/core/run_parts.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/hamt/node_block.hpp>
#include <zinq/telemetry/log.hpp>

#include "tree_walk.hpp"

namespace zinq::hamt {
namespace {

using detail::prefetch_node;

// Gathers the nodes without a stored form under `node` (itself included) by height: a node's
// height is one more than that of its highest unstored child, so every node of one height
// links only to nodes stored at lower heights or before. Every child on the way is made
// private first, since setting its `cid` changes it. Returns the node's height.
std::size_t gather_unstored(HamtNode& node, std::vector<std::vector<HamtNode*>>& levels) {
  // Each child's `cid` is read, mostly a wait on memory for a node met nowhere else: those of
  // the children a few slots ahead are asked for first, so that their waits overlap.
  constexpr std::size_t kAhead = 8;
  std::size_t height = 0;
  const std::size_t n = node.slots.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      if (const auto* ahead = std::get_if<HamtChild>(&node.slots[i + kAhead])) {
        prefetch_node(ahead->node.get());
      }
    }
    auto* child = std::get_if<HamtChild>(&node.slots[i]);
    // A child stored already has nothing changed below it.
    if (child == nullptr || child->node->cid) continue;
    height = std::max(height, gather_unstored(make_private(child->node), levels) + 1);
  }
  if (levels.size() <= height) levels.resize(height + 1);
  levels[height].push_back(&node);
  return height;
}

// gather_unstored of the root, its unstored children gathered side by side when there are
// many (a large write changes most of them): the children are cut into a few consecutive
// parts, each gathered into levels of its own on a thread of its own, which are then joined
// part after part, so that every level lists its nodes in the order one walk would.
constexpr std::size_t kChildrenGatheredSideBySide = 64;
constexpr std::size_t kGatherParts = 4;

void gather_root(HamtNode& root, std::vector<std::vector<HamtNode*>>& levels) {
  std::vector<std::shared_ptr<HamtNode>*> children;
  for (HamtSlot& slot : root.slots) {
    auto* child = std::get_if<HamtChild>(&slot);
    if (child != nullptr && !child->node->cid) children.push_back(&child->node);
  }
  if (children.size() < kChildrenGatheredSideBySide) {
    gather_unstored(root, levels);
    return;
  }
  struct Part {
    std::vector<std::vector<HamtNode*>> levels;
    std::size_t height = 0;  // the root's height as this part's children make it
  };
  std::vector<Part> parts(kGatherParts);
  core::run_parts(parts.size(), [&](std::size_t t) {
    Part& part = parts[t];
    const std::size_t n = children.size();
    for (std::size_t i = n * t / parts.size(); i < n * (t + 1) / parts.size(); ++i) {
      part.height =
          std::max(part.height, gather_unstored(make_private(*children[i]), part.levels) + 1);
    }
  });
  std::size_t height = 0;
  for (Part& part : parts) {
    height = std::max(height, part.height);
    if (levels.size() < part.levels.size()) levels.resize(part.levels.size());
    for (std::size_t h = 0; h < part.levels.size(); ++h) {
      levels[h].insert(levels[h].end(), part.levels[h].begin(), part.levels[h].end());
    }
  }
  if (levels.size() <= height) levels.resize(height + 1);
  levels[height].push_back(&root);
}

// A level of fewer nodes is encoded on the calling thread alone; a larger one on up to
// kEncodeThreads threads, as its nodes' encodings are independent of one another.
constexpr std::size_t kNodesPerThread = 512;
constexpr std::size_t kEncodeThreads = 4;

void encode_level(const std::vector<HamtNode*>& level, std::vector<blockstore::Bytes>& blocks) {
  // The nodes of a large level were mostly changed long enough ago to have left the caches:
  // the header of the node a few places ahead, then the start of the slots of the next ones,
  // are asked for first.
  constexpr std::size_t kAhead = 8;
  constexpr std::size_t kPrefetchedSlots = 8;
  const std::size_t n = level.size();
  const std::size_t parts = std::clamp<std::size_t>(n / kNodesPerThread, 1, kEncodeThreads);
  core::for_each_in_parts(n, parts, [&](std::size_t i) {
    if (i + kAhead < n) prefetch_node(level[i + kAhead]);
    if (i + kAhead / 2 < n) {
      const std::vector<HamtSlot>& slots = level[i + kAhead / 2]->slots;
      const std::size_t count = std::min(slots.size(), kPrefetchedSlots);
      for (std::size_t k = 0; k < count; ++k) __builtin_prefetch(&slots[k]);
    }
    blocks[i] = encode_node_block(*level[i]);
  });
}

// Stores the unstored nodes under `root`, one batch per height from the leaves up, so that a
// durable store syncs a few times per persist rather than once per node. A failure leaves the
// nodes of the failed batch and above without `cid`; those stored before keep theirs.
asio::awaitable<HamtResult<Cid>> persist_tree(const blockstore::BlockStore& store, HamtNode& root,
                                              std::vector<Cid>& stored) {
  if (root.cid) co_return *root.cid;
  std::vector<std::vector<HamtNode*>> levels;
  gather_root(root, levels);
  for (const std::vector<HamtNode*>& level : levels) {
    // Every loaded child of these nodes now has its `cid`, which the blocks link to.
    std::vector<blockstore::Bytes> blocks(level.size());
    encode_level(level, blocks);
    // Handed over: a store that keeps its blocks in memory keeps these buffers, uncopied.
    auto cids = co_await store.put_many_owned(std::move(blocks));
    if (!cids) co_return std::unexpected(cids.error());
    for (std::size_t i = 0; i < level.size(); ++i) {
      level[i]->cid = (*cids)[i];
      stored.push_back((*cids)[i]);
    }
  }
  co_return *root.cid;
}

}  // namespace

asio::awaitable<HamtResult<PersistResult>> Hamt::persist() {
  if (descriptor_cid_) co_return PersistResult{*descriptor_cid_, {}};
  if (entry_count_ > std::numeric_limits<std::uint32_t>::max()) {
    // The descriptor records 32 bits; a truncated count would reopen as a wrong one.
    co_return std::unexpected(core::SystemError(core::StorageError::Write{
        "HAMT of " + std::to_string(entry_count_) + " entries does not fit a root descriptor"}));
  }
  const auto start = std::chrono::steady_clock::now();
  PersistResult result;
  auto root = co_await persist_tree(store_, root_, result.stored);
  if (!root) co_return std::unexpected(root.error());
  const auto descriptor =
      encode_root_descriptor(HamtRootDescriptor{static_cast<std::uint32_t>(entry_count_), *root});
  auto cid = co_await store_.put(descriptor);
  if (!cid) co_return std::unexpected(cid.error());
  result.stored.push_back(*cid);
  result.descriptor = *cid;
  ZINQ_DEBUG("zinq_hamt", "hamt::persist", field("persist_ms", detail::elapsed_ms(start)),
             field("blocks_written", result.stored.size()), field("entries", entry_count_));
  descriptor_cid_ = *cid;
  co_return result;
}

}  // namespace zinq::hamt
