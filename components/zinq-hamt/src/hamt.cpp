#include "zinq/hamt/hamt.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <zinq/core/run_parts.hpp>
#include <zinq/hamt/lookup_step.hpp>
#include <zinq/hamt/node_block.hpp>
#include <zinq/telemetry/log.hpp>

#include "tree_walk.hpp"

namespace zinq::hamt {
namespace {

constexpr const char* kTarget = "zinq_hamt";

// The slot at key byte b of a node met at depth d, or null when the node's bitmap and slot list
// disagree (logged: a read then answers "absent" rather than read past the list).
template <class Node>
auto checked_slot(Node& node, int d, std::uint8_t b) -> decltype(node.slot_at(b)) {
  auto* slot = node.slot_at(b);
  if (slot == nullptr) {
    ZINQ_ERROR(kTarget, "HAMT node bitmap/slots inconsistency", field("level", d),
               field("slots_len", node.slots.size()), field("dense", slot_index(node.bitmap, b)));
  }
  return slot;
}

}  // namespace

Hamt::Hamt(blockstore::BlockStore store, std::shared_ptr<NodeCache> cache)
    : store_(std::move(store)), cache_(std::move(cache)) {}

asio::awaitable<HamtResult<Hamt>> Hamt::load(blockstore::BlockStore store, Cid root,
                                             std::shared_ptr<NodeCache> cache) {
  const auto start = std::chrono::steady_clock::now();
  Hamt map(std::move(store), std::move(cache));
  auto block = co_await map.store_.get(root);
  if (!block) co_return std::unexpected(block.error());
  if (!*block) {
    co_return std::unexpected(
        detail::read_error("HAMT root block not found: " + blockstore::cid_hex(root)));
  }
  const blockstore::SharedBytes bytes = std::move(**block);

  if (is_root_descriptor(*bytes)) {
    auto descriptor = decode_root_descriptor(*bytes);
    if (!descriptor) co_return std::unexpected(core::SystemError(descriptor.error()));
    std::shared_ptr<HamtNode> node = map.cache_ ? map.cache_->get(descriptor->root) : nullptr;
    if (node) {
      map.root_ = *node;
    } else {
      auto root_block = co_await map.store_.get(descriptor->root);
      if (!root_block) co_return std::unexpected(root_block.error());
      if (!*root_block) {
        co_return std::unexpected(detail::read_error("HAMT root node block not found: " +
                                                     blockstore::cid_hex(descriptor->root)));
      }
      auto decoded = decode_node_block(***root_block);
      if (!decoded) co_return std::unexpected(core::SystemError(decoded.error()));
      map.root_ = std::move(*decoded);
      map.root_.cid = descriptor->root;
    }
    map.entry_count_ = descriptor->entry_count;
    map.descriptor_cid_ = root;
    ZINQ_DEBUG(kTarget, "hamt::load", field("load_ms", detail::elapsed_ms(start)),
               field("entries", map.entry_count_), field("format", "descriptor"));
    co_return map;
  }

  ZINQ_WARN(kTarget, "hamt::load using legacy format (full traversal)");
  auto decoded = decode_node_block(*bytes);
  if (!decoded) co_return std::unexpected(core::SystemError(decoded.error()));
  map.root_ = std::move(*decoded);
  map.root_.cid = root;
  const detail::NodeSource source{&map.store_, map.cache_.get()};
  auto count = co_await detail::count_node(source, map.root_, 0);
  if (!count) co_return std::unexpected(count.error());
  map.entry_count_ = *count;
  ZINQ_DEBUG(kTarget, "hamt::load", field("load_ms", detail::elapsed_ms(start)),
             field("entries", map.entry_count_), field("format", "legacy"));
  co_return map;
}

HamtResult<LookupStep> lookup_step(const HamtNode& node, int depth, const HamtKey& key) {
  if (depth > kMaxDepth) return std::unexpected(detail::too_deep_error());
  const std::uint8_t b = key.bytes[static_cast<std::size_t>(depth)];
  if (!node.has(b)) return LookupStep{};
  const HamtSlot* slot = checked_slot(node, depth, b);
  if (slot == nullptr) return LookupStep{};
  if (const auto* entry = std::get_if<HamtEntry>(slot)) {
    LookupStep done;
    if (entry->key == key) done.value = entry->value;
    return done;
  }
  if (const auto* child = std::get_if<HamtChild>(slot)) {
    return LookupStep{LookupStep::Kind::Descend, std::nullopt, child->node.get(), {}};
  }
  return LookupStep{LookupStep::Kind::Fetch, std::nullopt, nullptr, std::get<HamtStub>(*slot).cid};
}

asio::awaitable<HamtResult<std::optional<Cid>>> Hamt::get(HamtKey key) const {
  const detail::NodeSource source{&store_, cache_.get()};
  const HamtNode* node = &root_;
  std::shared_ptr<HamtNode> holder;  // keeps a fetched node alive while it is read
  for (int d = 0;; ++d) {
    auto step = lookup_step(*node, d, key);
    if (!step) co_return std::unexpected(step.error());
    if (step->kind == LookupStep::Kind::Done) co_return step->value;
    if (step->kind == LookupStep::Kind::Descend) {
      node = step->child;
      continue;
    }
    auto fetched = co_await source.fetch(step->stub);
    if (!fetched) co_return std::unexpected(fetched.error());
    holder = std::move(*fetched);
    node = holder.get();
  }
}

asio::awaitable<HamtResult<std::optional<Cid>>> Hamt::get_and_keep(HamtKey key) {
  const detail::NodeSource source{&store_, cache_.get()};
  HamtNode* node = &root_;
  for (int d = 0;; ++d) {
    if (d > kMaxDepth) co_return std::unexpected(detail::too_deep_error());
    const std::uint8_t b = key.bytes[static_cast<std::size_t>(d)];
    if (!node->has(b)) co_return std::nullopt;
    HamtSlot* slot = checked_slot(*node, d, b);
    if (slot == nullptr) co_return std::nullopt;
    if (const auto* entry = std::get_if<HamtEntry>(slot)) {
      if (entry->key == key) co_return entry->value;
      co_return std::nullopt;
    }
    if (const auto* stub = std::get_if<HamtStub>(slot)) {
      // The fetched node has the stub's content and keeps its `cid`: nothing is marked changed.
      auto fetched = co_await source.fetch(stub->cid);
      if (!fetched) co_return std::unexpected(fetched.error());
      *slot = HamtChild{std::move(*fetched)};
    }
    node = &make_private(std::get<HamtChild>(*slot).node);
  }
}

asio::awaitable<HamtResult<bool>> Hamt::insert(HamtKey key, Cid value) {
  const detail::NodeSource source{&store_, cache_.get()};
  for (;;) {
    HamtSlot* stub = nullptr;
    std::optional<HamtResult<bool>> done = insert_loaded(key, value, stub);
    if (done) co_return std::move(*done);
    // The fetched node has the stub's content; the walk starts again from the root.
    auto fetched = co_await source.fetch(std::get<HamtStub>(*stub).cid);
    if (!fetched) co_return std::unexpected(fetched.error());
    *stub = HamtChild{std::move(*fetched)};
  }
}

std::optional<HamtResult<bool>> Hamt::insert_loaded(const HamtKey& key, const Cid& value,
                                                    HamtSlot*& stub) {
  HamtNode* node = &root_;
  for (int d = 0;; ++d) {
    node->cid.reset();
    if (d > kMaxDepth) return std::unexpected(detail::too_deep_error());
    const std::uint8_t b = key.bytes[static_cast<std::size_t>(d)];
    if (!node->has(b)) {
      node->set_slot(b, HamtSlot{HamtEntry{key, value}});
      break;
    }
    HamtSlot* slot = node->slot_at(b);
    if (slot == nullptr) return std::unexpected(detail::inconsistent_node_error());
    if (std::holds_alternative<HamtStub>(*slot)) {
      stub = slot;
      return std::nullopt;
    }
    if (auto* child = std::get_if<HamtChild>(slot)) {
      node = &make_private(child->node);
      continue;
    }
    auto& entry = std::get<HamtEntry>(*slot);
    if (entry.key == key) {
      entry.value = value;
      descriptor_cid_.reset();
      return false;
    }
    auto split = std::make_shared<HamtNode>();
    if (auto moved = detail::insert_in_memory(*split, entry, d + 1); !moved) {
      return std::unexpected(moved.error());
    }
    if (auto added = detail::insert_in_memory(*split, HamtEntry{key, value}, d + 1); !added) {
      return std::unexpected(added.error());
    }
    *slot = HamtChild{std::move(split)};
    break;
  }
  ++entry_count_;
  descriptor_cid_.reset();
  return true;
}

asio::awaitable<HamtResult<std::uint64_t>> Hamt::insert_many(std::span<const HamtPair> pairs) {
  std::uint64_t added = 0;
  for (const auto& [key, value] : pairs) {
    HamtSlot* stub = nullptr;
    std::optional<HamtResult<bool>> done = insert_loaded(key, value, stub);
    if (!done) done = co_await insert(key, value);
    if (!*done) co_return std::unexpected(std::move(done->error()));
    if (**done) ++added;
  }
  co_return added;
}

asio::awaitable<HamtResult<bool>> Hamt::remove(HamtKey key) {
  const detail::NodeSource source{&store_, cache_.get()};
  for (;;) {
    HamtSlot* stub = nullptr;
    std::optional<HamtResult<bool>> done = remove_loaded(key, stub);
    if (done) co_return std::move(*done);
    // The fetched node has the stub's content; the walk starts again from the root.
    auto fetched = co_await source.fetch(std::get<HamtStub>(*stub).cid);
    if (!fetched) co_return std::unexpected(fetched.error());
    *stub = HamtChild{std::move(*fetched)};
  }
}

std::optional<HamtResult<bool>> Hamt::remove_loaded(const HamtKey& key, HamtSlot*& stub) {
  // The nodes passed through and the key byte of the child taken in each.
  std::array<std::pair<HamtNode*, std::uint8_t>, HamtKey::kSize> path{};
  std::size_t depth = 0;
  HamtNode* node = &root_;
  bool removed = false;
  for (;; ++depth) {
    if (depth > static_cast<std::size_t>(kMaxDepth)) return std::unexpected(detail::too_deep_error());
    const std::uint8_t b = key.bytes[depth];
    if (!node->has(b)) break;
    HamtSlot* slot = node->slot_at(b);
    if (slot == nullptr) return std::unexpected(detail::inconsistent_node_error());
    if (const auto* entry = std::get_if<HamtEntry>(slot)) {
      if (entry->key == key) {
        node->cid.reset();
        node->set_slot(b, std::nullopt);
        removed = true;
      }
      break;
    }
    if (std::holds_alternative<HamtStub>(*slot)) {
      stub = slot;
      return std::nullopt;
    }
    path[depth] = {node, b};
    node = &make_private(std::get<HamtChild>(*slot).node);
  }
  if (removed) {
    // Back up the path: each parent changed, and a child left holding one entry gives it up
    // to its parent, so a key returns to the highest level at which it has no neighbour.
    while (depth > 0) {
      --depth;
      auto [parent, b] = path[depth];
      parent->cid.reset();
      HamtSlot* slot = parent->slot_at(b);
      const HamtNode& child = *std::get<HamtChild>(*slot).node;
      if (child.slots.size() == 1 && std::holds_alternative<HamtEntry>(child.slots.front())) {
        HamtEntry lifted = std::get<HamtEntry>(child.slots.front());
        *slot = lifted;
      }
    }
    --entry_count_;
  }
  descriptor_cid_.reset();
  return removed;
}

namespace {

// Removes keys in strictly ascending order in one pass down the tree, leaving every node as
// removing them one after another would: the keys under one node are consecutive, so a node
// is walked to (and copied when shared) once for its run of keys instead of once per key.
// What one removal does to the nodes above it is done at once as well: a removed entry
// changes its node and every node above it, and a node that a removal leaves holding one
// entry, and nothing else, gives that entry up to its parent at once, as a remove does on its
// way back up; the keys after it then meet the entry in the parent. The root never gives its
// entry up.
//
// The entries of a node that go are not erased one at a time: the slots behind a removed
// one move down only when the next one goes or the node is left, so that a node's slots move
// once for the whole run. While a node is walked its removed slots form one gap that lies
// before every slot still to be visited (the keys ascend), so a position's slot is its rank
// among the bits still set plus the gap's length.
class SortedRemoval {
 public:
  explicit SortedRemoval(std::span<const HamtKey> keys) : keys_(keys) {}

  // Handles keys from `next` on until all are handled or one cannot be here: `next` is then
  // the key whose path reaches a node that is not loaded (`stub_met`) or that failed (`error`).
  void run(HamtNode& root) {
    while (next < keys_.size() && !stopped()) walk(root, 0, keys_.size());
  }

  [[nodiscard]] bool stopped() const noexcept { return stub_met || error.has_value(); }

  // Handles keys from `next` up to `end`, all below `node`, a loaded child at `depth`, as the
  // walk of its parent hands them down: true when a removal left the child holding a lone
  // entry, for the parent to take, the keys after it left to the parent.
  bool walk_below(HamtNode& node, int depth, std::size_t end) { return walk(node, depth, end); }

  std::size_t next = 0;
  std::uint64_t removed = 0;
  bool stub_met = false;
  std::optional<core::SystemError> error;

 private:
  // The removed slots of the node being walked: [begin, end) of its slot list.
  struct Gap {
    std::size_t begin = 0;
    std::size_t end = 0;
    [[nodiscard]] std::size_t size() const noexcept { return end - begin; }
  };

  static void close(HamtNode& node, Gap& gap) {
    if (gap.size() == 0) return;
    auto first = node.slots.begin() + static_cast<std::ptrdiff_t>(gap.begin);
    node.slots.erase(first, first + static_cast<std::ptrdiff_t>(gap.size()));
    gap = {};
  }

  static void drop(HamtNode& node, Gap& gap, std::size_t at, std::uint8_t b) {
    auto slots = node.slots.begin();
    std::move(slots + static_cast<std::ptrdiff_t>(gap.end), slots + static_cast<std::ptrdiff_t>(at),
              slots + static_cast<std::ptrdiff_t>(gap.begin));
    gap.begin += at - gap.end;
    gap.end = at + 1;
    node.bitmap[b >> 6] &= ~(std::uint64_t{1} << (b & 63));
  }

  // Whether the node holds one slot, an entry, and nothing else (the gap closed first).
  static bool lone_entry(HamtNode& node, Gap& gap) {
    if (node.slots.size() - gap.size() != 1) return false;
    close(node, gap);
    return std::holds_alternative<HamtEntry>(node.slots.front());
  }

  static constexpr std::size_t kAhead = 8;
  static constexpr std::size_t kPrefetchedSlots = 8;

  // Starts loading the node below the slot that key i takes in `node`, if a loaded child: its
  // header and reference count, or (asked for later, once the header is likely in) the start
  // of its slot list.
  void prefetch_child(const HamtNode& node, const Gap& gap, std::size_t d, std::size_t i,
                      bool slots) const {
    const std::uint8_t b = keys_[i].bytes[d];
    if (!node.has(b)) return;
    const std::size_t at = slot_index(node.bitmap, b) + gap.size();
    if (at >= node.slots.size()) return;
    const auto* child = std::get_if<HamtChild>(&node.slots[at]);
    if (child == nullptr) return;
    const HamtNode* below = child->node.get();
    if (!slots) {
      detail::prefetch_node(below);
      return;
    }
    const HamtSlot* first = below->slots.data();
    const std::size_t n = std::min(below->slots.size(), kPrefetchedSlots);
    for (std::size_t k = 0; k < n; ++k) __builtin_prefetch(first + k);
  }

  // Handles keys [next, end), all below `node` (at depth `depth`), one after another. True when
  // a removal just left the node holding a lone entry, for the parent to take; the keys after
  // that removal are left to the parent.
  bool walk(HamtNode& node, int depth, std::size_t end) {
    if (depth > kMaxDepth) {
      error = detail::too_deep_error();
      return false;
    }
    const auto d = static_cast<std::size_t>(depth);
    Gap gap;
    bool lift = false;
    while (next < end) {
      // The walk mostly waits on memory for the nodes below: those of the keys a few places
      // ahead are asked for first, header then slots, so that their waits overlap.
      if (next + kAhead < end) prefetch_child(node, gap, d, next + kAhead, false);
      if (next + kAhead / 2 < end) prefetch_child(node, gap, d, next + kAhead / 2, true);
      const HamtKey& key = keys_[next];
      const std::uint8_t b = key.bytes[d];
      if (!node.has(b)) {
        ++next;
        continue;
      }
      const std::size_t at = slot_index(node.bitmap, b) + gap.size();
      if (at >= node.slots.size()) {
        error = detail::inconsistent_node_error();
        break;
      }
      HamtSlot& slot = node.slots[at];
      if (const auto* entry = std::get_if<HamtEntry>(&slot)) {
        ++next;
        if (entry->key != key) continue;
        drop(node, gap, at, b);
        ++removed;
        node.cid.reset();
        if (depth > 0 && lone_entry(node, gap)) {
          lift = true;
          break;
        }
        continue;
      }
      if (std::holds_alternative<HamtStub>(slot)) {
        stub_met = true;
        break;
      }
      // The run of keys below this child.
      std::size_t run_end = next + 1;
      while (run_end < end && keys_[run_end].bytes[d] == b) ++run_end;
      HamtNode& child = make_private(std::get<HamtChild>(slot).node);
      const std::uint64_t child_before = removed;
      const bool child_lifts = walk(child, depth + 1, run_end);
      if (removed != child_before) node.cid.reset();
      if (child_lifts) {
        // The slot has not moved: the walk below changed nothing of this node's list.
        HamtEntry lifted = std::get<HamtEntry>(child.slots.front());
        slot = lifted;
        if (depth > 0 && lone_entry(node, gap)) {
          lift = true;
          break;
        }
      }
      if (stopped()) break;
    }
    close(node, gap);
    return lift;
  }

  std::span<const HamtKey> keys_;
};

// Removals of many ascending keys are made below the root's children side by side: the runs of
// keys under the root's loaded children are cut into a few parts, each walked by a removal of
// its own on a thread of its own, as the root's walk would hand them down. The subtrees share
// no node that changes (a node also held elsewhere is copied first), and each part changes
// only its own children's slots of the root, never its slot list. What needs the root's own
// walk is left to it: keys at the root's entries and stubs, the keys of a child met at a node
// not loaded, and the keys after a child gave its lone entry up.
constexpr std::size_t kRemovedSideBySide = 16384;
constexpr std::size_t kRemovalParts = 4;

struct BelowRoot {
  std::uint64_t removed = 0;
  // Ascending, for the root's walk.
  std::vector<HamtKey> left;
  // The first failure in key order; the map is then fit only to be dropped.
  std::optional<core::SystemError> error;
};

BelowRoot remove_below_root(HamtNode& root, std::span<const HamtKey> keys) {
  struct Run {
    std::size_t begin;
    std::size_t end;
    HamtSlot* child;  // null: the run is left to the root's walk
  };
  std::vector<Run> runs;
  for (std::size_t begin = 0; begin < keys.size();) {
    const std::uint8_t b = keys[begin].bytes[0];
    std::size_t end = begin + 1;
    while (end < keys.size() && keys[end].bytes[0] == b) ++end;
    HamtSlot* slot = root.slot_at(b);
    if (slot != nullptr && !std::holds_alternative<HamtChild>(*slot)) slot = nullptr;
    runs.push_back({begin, end, slot});
    begin = end;
  }
  struct Part {
    std::uint64_t removed = 0;
    std::vector<std::pair<std::size_t, std::size_t>> left;
    std::optional<core::SystemError> error;
  };
  std::vector<Part> parts(std::min(kRemovalParts, runs.size()));
  core::run_parts(parts.size(), [&](std::size_t t) {
    Part& part = parts[t];
    SortedRemoval removal(keys);
    for (std::size_t r = runs.size() * t / parts.size(); r < runs.size() * (t + 1) / parts.size();
         ++r) {
      const Run& run = runs[r];
      if (run.child == nullptr) {
        part.left.emplace_back(run.begin, run.end);
        continue;
      }
      removal.next = run.begin;
      HamtNode& child = make_private(std::get<HamtChild>(*run.child).node);
      const bool lifts = removal.walk_below(child, 1, run.end);
      if (removal.error) {
        part.error = std::move(removal.error);
        break;
      }
      if (lifts) {
        // The slot has not moved: nothing of the root's slot list changes here.
        HamtEntry lifted = std::get<HamtEntry>(child.slots.front());
        *run.child = lifted;
      }
      removal.stub_met = false;
      if (removal.next < run.end) part.left.emplace_back(removal.next, run.end);
    }
    part.removed = removal.removed;
  });
  BelowRoot out;
  for (Part& part : parts) {
    out.removed += part.removed;
    if (part.error && !out.error) out.error = std::move(part.error);
    for (const auto& [begin, end] : part.left) {
      out.left.insert(out.left.end(), keys.begin() + static_cast<std::ptrdiff_t>(begin),
                      keys.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  if (out.removed != 0) root.cid.reset();
  return out;
}

}  // namespace

asio::awaitable<HamtResult<std::uint64_t>> Hamt::remove_many(std::span<const HamtKey> keys) {
  const bool ascending =
      std::adjacent_find(keys.begin(), keys.end(),
                         [](const HamtKey& a, const HamtKey& b) { return !(a < b); }) == keys.end();
  std::uint64_t removed = 0;
  if (ascending) {
    std::vector<HamtKey> left;
    if (keys.size() >= kRemovedSideBySide) {
      BelowRoot below = remove_below_root(root_, keys);
      entry_count_ -= below.removed;
      removed = below.removed;
      descriptor_cid_.reset();
      if (below.error) co_return std::unexpected(std::move(*below.error));
      left = std::move(below.left);
      keys = left;
    }
    SortedRemoval removal(keys);
    while (removal.next < keys.size()) {
      removal.run(root_);
      // Every key before `next` was handled, as a remove would have handled it.
      entry_count_ -= removal.removed;
      removed += std::exchange(removal.removed, 0);
      if (removal.next > 0) descriptor_cid_.reset();
      if (removal.error) co_return std::unexpected(std::move(*removal.error));
      if (!removal.stub_met) break;
      // The key's path reaches a node that is not loaded: remove fetches it for this key, and
      // the pass goes on with the next.
      removal.stub_met = false;
      auto done = co_await remove(keys[removal.next]);
      if (!done) co_return std::unexpected(std::move(done.error()));
      if (*done) ++removed;
      ++removal.next;
    }
    co_return removed;
  }
  for (const HamtKey& key : keys) {
    HamtSlot* stub = nullptr;
    std::optional<HamtResult<bool>> done = remove_loaded(key, stub);
    if (!done) done = co_await remove(key);
    if (!*done) co_return std::unexpected(std::move(done->error()));
    if (**done) ++removed;
  }
  co_return removed;
}

asio::awaitable<HamtResult<std::vector<HamtPair>>> Hamt::entries() const {
  const detail::NodeSource source{&store_, cache_.get()};
  std::vector<HamtPair> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry_count_, 1U << 20)));
  auto done = co_await detail::collect_node(source, root_, 0, out);
  if (!done) co_return std::unexpected(done.error());
  co_return out;
}

namespace {

asio::awaitable<HamtResult<bool>> holds_entry(const detail::NodeSource& source,
                                              const HamtNode& node, int depth) {
  if (depth > kMaxDepth) co_return std::unexpected(detail::too_deep_error());
  for (const HamtSlot& slot : node.slots) {
    if (std::holds_alternative<HamtEntry>(slot)) co_return true;
  }
  for (const HamtSlot& slot : node.slots) {
    std::shared_ptr<HamtNode> holder;
    auto child = co_await source.resolve(slot, holder);
    if (!child) co_return std::unexpected(child.error());
    auto found = co_await holds_entry(source, **child, depth + 1);
    if (!found || *found) co_return found;
  }
  co_return false;
}

}  // namespace

asio::awaitable<HamtResult<bool>> Hamt::is_empty() const {
  const detail::NodeSource source{&store_, cache_.get()};
  auto found = co_await holds_entry(source, root_, 0);
  if (!found) co_return std::unexpected(found.error());
  co_return !*found;
}

}  // namespace zinq::hamt
