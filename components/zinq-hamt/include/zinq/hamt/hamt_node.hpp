// HamtNode: one node of the persistent HAMT. The node at depth d (the root has depth 0) is
// addressed by byte d of the 16-byte key, so a node has 256 positions; the occupied ones are
// marked in a 256-bit bitmap and kept as a dense slot list in ascending key-byte order.
//
// A slot holds an entry (key and value), a loaded child node shared by reference count, or a
// stub: a child that is not loaded, known only by the content id of its stored block. A node's
// `cid` names the block that encodes its present slots; it is cleared whenever the node (or
// anything below it) changes, which is all the dirty tracking there is.
//
// Children are shared between copies of a map and with the node cache, so a child that anyone
// else also references is never changed in place: `make_private` copies it first. Nodes have
// no lock; the map that holds a node decides who may change it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/term_id.hpp>

namespace zinq::hamt {

using blockstore::Cid;
// Keys are used as they are, never hashed: a TermId or a page key.
using HamtKey = blockstore::TermId;

// Depths 0 to 15: one level per key byte.
inline constexpr int kMaxDepth = static_cast<int>(HamtKey::kSize) - 1;

struct HamtNode;

struct HamtEntry {
  HamtKey key;
  Cid value;
  friend bool operator==(const HamtEntry&, const HamtEntry&) = default;
};

// A loaded child node; copies of the slot share the node.
struct HamtChild {
  std::shared_ptr<HamtNode> node;
};

// A child node that is not loaded.
struct HamtStub {
  Cid cid;
};

// Kinds in their stored order: entry 0, child 1, stub 2.
using HamtSlot = std::variant<HamtEntry, HamtChild, HamtStub>;

using Bitmap = std::array<std::uint64_t, 4>;

// The dense index of key byte b: the number of set bits of the bitmap below b.
[[nodiscard]] std::size_t slot_index(const Bitmap& bitmap, std::uint8_t b) noexcept;

struct HamtNode {
  // The occupied positions in ascending key-byte order; as many as the bitmap has set bits.
  std::vector<HamtSlot> slots;
  // Key byte b is bit (b mod 64) of word (b div 64).
  Bitmap bitmap{};
  // The content id of the block holding the node's present content, when stored.
  std::optional<Cid> cid;

  [[nodiscard]] bool has(std::uint8_t b) const noexcept {
    return ((bitmap[b >> 6] >> (b & 63)) & 1U) != 0;
  }
  // The slot at position b, or null when the position is empty or the bitmap and the slot list
  // disagree (a node that breaks its invariant answers "empty" rather than read past its end).
  [[nodiscard]] const HamtSlot* slot_at(std::uint8_t b) const noexcept;
  [[nodiscard]] HamtSlot* slot_at(std::uint8_t b) noexcept;
  // Sets, replaces or (given nothing) removes the slot at position b. Does not touch `cid`.
  void set_slot(std::uint8_t b, std::optional<HamtSlot> slot);
  [[nodiscard]] std::size_t bit_count() const noexcept;
  // Rough bytes held by the node itself (not its children), for cache accounting.
  [[nodiscard]] std::size_t memory_bytes() const noexcept;
};

// The child's node, copied first when anyone else also holds it, so that the caller may change
// it. The slot then refers to the private copy (which keeps the `cid`).
HamtNode& make_private(std::shared_ptr<HamtNode>& child);

[[nodiscard]] inline bool is_subtree(const HamtSlot& slot) noexcept {
  return !std::holds_alternative<HamtEntry>(slot);
}

}  // namespace zinq::hamt
