#include "zinq/hamt/hamt_node.hpp"

#include <bit>

namespace zinq::hamt {

// Every walk down the tree counts bits here. Built for the baseline x86-64, std::popcount is a
// library call that counts a byte at a time; the processors that have the instruction get a
// version that uses it, chosen once when the program loads. Sanitizer builds keep the one
// version: their runtimes are not up yet when the loader makes that choice.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZINQ_HAMT_ONE_POPCOUNT
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZINQ_HAMT_ONE_POPCOUNT
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(ZINQ_HAMT_ONE_POPCOUNT)
__attribute__((target_clones("popcnt", "default")))
#endif
std::size_t slot_index(const Bitmap& bitmap, std::uint8_t b) noexcept {
  const unsigned word = b >> 6;
  const unsigned bit = b & 63;
  std::size_t index = 0;
  for (unsigned w = 0; w < word; ++w) index += static_cast<std::size_t>(std::popcount(bitmap[w]));
  const std::uint64_t below = bit == 0 ? 0 : (bitmap[word] & ((std::uint64_t{1} << bit) - 1));
  return index + static_cast<std::size_t>(std::popcount(below));
}

const HamtSlot* HamtNode::slot_at(std::uint8_t b) const noexcept {
  if (!has(b)) return nullptr;
  const std::size_t i = slot_index(bitmap, b);
  return i < slots.size() ? &slots[i] : nullptr;
}

HamtSlot* HamtNode::slot_at(std::uint8_t b) noexcept {
  return const_cast<HamtSlot*>(static_cast<const HamtNode*>(this)->slot_at(b));
}

void HamtNode::set_slot(std::uint8_t b, std::optional<HamtSlot> slot) {
  const std::size_t i = slot_index(bitmap, b);
  const std::uint64_t mask = std::uint64_t{1} << (b & 63);
  if (has(b)) {
    if (i >= slots.size()) return;  // a broken node is left as it is
    if (slot) {
      slots[i] = std::move(*slot);
    } else {
      slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(i));
      bitmap[b >> 6] &= ~mask;
    }
  } else if (slot) {
    if (i > slots.size()) return;
    slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(i), std::move(*slot));
    bitmap[b >> 6] |= mask;
  }
}

std::size_t HamtNode::bit_count() const noexcept {
  std::size_t n = 0;
  for (auto word : bitmap) n += static_cast<std::size_t>(std::popcount(word));
  return n;
}

std::size_t HamtNode::memory_bytes() const noexcept {
  return sizeof(HamtNode) + slots.capacity() * sizeof(HamtSlot);
}

HamtNode& make_private(std::shared_ptr<HamtNode>& child) {
  if (child.use_count() > 1) child = std::make_shared<HamtNode>(*child);
  return *child;
}

}  // namespace zinq::hamt
