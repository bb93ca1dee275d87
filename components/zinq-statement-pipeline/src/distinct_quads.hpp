// The distinct quads an update's templates produce, in the order first produced. Positions in
// the list are kept in one open-addressing table with each quad's hash beside it, so a quad
// costs no allocation of its own and is held once (a node-based set would allocate a node per
// quad and hold a second copy of each).
#pragma once

#include <array>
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
    settle();
    const std::uint32_t hash = static_cast<std::uint32_t>(blockstore::EncodedQuadHash{}(quad));
    make_room(1);
    return insert(hash, std::move(quad));
  }

  // add for a caller that does not need the answer at once: the quad is settled a few adds
  // later, its slot meanwhile on its way from memory (a table of many quads is far larger
  // than the caches, and a probe made at once would wait for it). The order is that of the
  // calls all the same; quads(), size() and empty() count it once settle() has run.
  void add_soon(blockstore::EncodedQuad quad) {
    const std::uint32_t hash = static_cast<std::uint32_t>(blockstore::EncodedQuadHash{}(quad));
    make_room(waiting_ + 1);
    __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    if (waiting_ == kWaiting) {
      Waiting& oldest = waiting_quads_[first_waiting_];
      insert(oldest.hash, std::move(oldest.quad));
      first_waiting_ = (first_waiting_ + 1) % kWaiting;
      --waiting_;
    }
    waiting_quads_[(first_waiting_ + waiting_) % kWaiting] = {hash, std::move(quad)};
    ++waiting_;
  }

  // Adds every quad add_soon still holds, in the order given.
  void settle() {
    for (; waiting_ > 0; --waiting_) {
      Waiting& oldest = waiting_quads_[first_waiting_];
      insert(oldest.hash, std::move(oldest.quad));
      first_waiting_ = (first_waiting_ + 1) % kWaiting;
    }
  }

  // Room for `n` quads, made once: growing by doubling would write every quad again, into
  // memory the system must supply afresh each time. The quads' room never used costs no memory
  // touched; the table, a word a slot, is made at its final size.
  void reserve(std::size_t n) {
    settle();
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

  // Quads add_soon holds at most: enough adds between a slot's prefetch and its probe for
  // the memory to answer.
  static constexpr std::size_t kWaiting = 8;
  struct Waiting {
    std::uint32_t hash = 0;
    blockstore::EncodedQuad quad;
  };

  // Grows the table, if need be, for `more` quads beyond those in the list.
  void make_room(std::size_t more) {
    if (2 * (quads_.size() + more) > slots_.size()) grow(2 * (quads_.size() + more));
  }

  // The probe of add, with the quad's hash made and the table's room made.
  bool insert(std::uint32_t hash, blockstore::EncodedQuad&& quad) {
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
  // add_soon's quads not yet settled: waiting_ of them from first_waiting_ on, round the ring.
  std::array<Waiting, kWaiting> waiting_quads_;
  std::size_t first_waiting_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace zinq::statement_pipeline::detail
