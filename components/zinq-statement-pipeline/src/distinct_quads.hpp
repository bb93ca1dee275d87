// The distinct quads an update's templates produce, in the order first produced. Positions in
// the list are kept in one open-addressing table with each quad's hash beside it, so a quad
// costs no allocation of its own and is held once (a node-based set would allocate a node per
// quad and hold a second copy of each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <zinq/blockstore/encoded_quad.hpp>

namespace zinq::statement_pipeline::detail {

class DistinctQuads {
 public:
  // Adds the quad unless an equal one is there; whether it was added.
  bool add(blockstore::EncodedQuad quad) {
    const std::uint32_t hash = static_cast<std::uint32_t>(blockstore::EncodedQuadHash{}(quad));
    if (2 * (quads_.size() + 1) > slots_.size()) grow(2 * (quads_.size() + 1));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const std::uint64_t slot = slots_[at];
      if (slot == kEmpty) {
        slots_[at] = pack(hash, quads_.size());
        quads_.push_back(std::move(quad));
        return true;
      }
      // The hash kept in the slot settles most probes without reading the quad.
      if (static_cast<std::uint32_t>(slot) == hash && quads_[position(slot)] == quad) return false;
    }
  }

  // Room for `n` quads, made once: growing by doubling would write every quad again, into
  // memory the system must supply afresh each time. The quads' room never used costs no memory
  // touched; the table, a word a slot, is made at its final size.
  void reserve(std::size_t n) {
    quads_.reserve(n);
    if (2 * n > slots_.size()) grow(2 * n);
  }

  [[nodiscard]] const std::vector<blockstore::EncodedQuad>& quads() const noexcept {
    return quads_;
  }
  [[nodiscard]] bool empty() const noexcept { return quads_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return quads_.size(); }

 private:
  // A slot holds the low half of its quad's hash and, above it, one more than the quad's
  // position in quads_; zero is an empty slot.
  static constexpr std::uint64_t kEmpty = 0;
  static std::uint64_t pack(std::uint32_t hash, std::size_t at) {
    return (static_cast<std::uint64_t>(at + 1) << 32) | hash;
  }
  static std::size_t position(std::uint64_t slot) { return static_cast<std::size_t>(slot >> 32) - 1; }

  // Makes the table the smallest power of two (at least 16 slots) holding `slots` and puts
  // every position back in.
  void grow(std::size_t slots) {
    std::size_t size = 16;
    while (size < slots) size *= 2;
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(size, kEmpty);
    const std::size_t mask = size - 1;
    for (const std::uint64_t slot : old) {
      if (slot == kEmpty) continue;
      std::size_t at = static_cast<std::uint32_t>(slot) & mask;
      while (slots_[at] != kEmpty) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<blockstore::EncodedQuad> quads_;
  std::vector<std::uint64_t> slots_;  // see pack
};

}  // namespace zinq::statement_pipeline::detail
