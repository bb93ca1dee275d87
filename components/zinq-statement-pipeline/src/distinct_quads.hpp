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
    const std::size_t hash = blockstore::EncodedQuadHash{}(quad);
    if (2 * (quads_.size() + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const std::size_t slot = slots_[at];
      if (slot == kEmpty) {
        slots_[at] = quads_.size();
        quads_.push_back(std::move(quad));
        hashes_.push_back(hash);
        return true;
      }
      if (hashes_[slot] == hash && quads_[slot] == quad) return false;
    }
  }

  // Room for `n` quads, made once: growing by doubling would write every quad again, into
  // memory the system must supply afresh each time. Room never used costs no memory touched.
  void reserve(std::size_t n) {
    quads_.reserve(n);
    hashes_.reserve(n);
  }

  [[nodiscard]] const std::vector<blockstore::EncodedQuad>& quads() const noexcept {
    return quads_;
  }
  [[nodiscard]] bool empty() const noexcept { return quads_.empty(); }

 private:
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

  // Doubles the table (at least 16 slots) and puts every position back in.
  void grow() {
    const std::size_t size = slots_.empty() ? 16 : 2 * slots_.size();
    slots_.assign(size, kEmpty);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < quads_.size(); ++i) {
      std::size_t at = hashes_[i] & mask;
      while (slots_[at] != kEmpty) at = (at + 1) & mask;
      slots_[at] = i;
    }
  }

  std::vector<blockstore::EncodedQuad> quads_;
  std::vector<std::size_t> hashes_;
  std::vector<std::size_t> slots_;  // positions in quads_, or kEmpty
};

}  // namespace zinq::statement_pipeline::detail
