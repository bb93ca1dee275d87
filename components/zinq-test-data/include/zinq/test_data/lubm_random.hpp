// LubmRandom: the seeded random source of the LUBM data generator. Every draw of one university
// comes from one LubmRandom, so the generated data is the same bit for bit for the same seed on
// every machine and in every build.
//
// The source is the ChaCha keystream with 12 rounds, in the layout with a 64-bit block counter
// (state words 12 and 13, low word first) and a 64-bit nonce (words 14 and 15), counter and
// nonce starting at 0. The 256-bit key comes from the seed through eight steps of PCG32. Draws
// turn keystream words into numbers by a widening multiply (at most two words per draw).
//
// A LubmRandom is a plain value owned by one generator; it is not shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace zinq::test_data {

using ChaChaKey = std::array<std::uint32_t, 8>;
using ChaChaBlock = std::array<std::uint32_t, 16>;

// One ChaCha block: the input state ("expand 32-byte k", key, counter, nonce) after `rounds`
// rounds (an even number), added word by word to the input state.
[[nodiscard]] ChaChaBlock chacha_block(const ChaChaKey& key, std::uint64_t counter,
                                       std::uint64_t nonce, unsigned rounds);

// The eight key words that `seed_lubm_random` derives from a seed, in PCG32 step order.
[[nodiscard]] ChaChaKey lubm_key_from_seed(std::uint64_t seed);

class LubmRandom {
 public:
  static constexpr unsigned kRounds = 12;

  explicit LubmRandom(const ChaChaKey& key) : key_(key) {}

  // The next 32-bit keystream word. Every draw below takes its words through this alone.
  [[nodiscard]] std::uint32_t next_word();
  // A number in [0, n). n = 0 is a caller's fault: the process stops with
  // "cannot sample empty range".
  [[nodiscard]] std::uint32_t uniform_below(std::uint32_t n);
  // A number in [low, high], inclusive; low > high stops the process as above.
  [[nodiscard]] std::uint32_t uniform_between(std::uint32_t low, std::uint32_t high);
  // `min` without a draw when min >= max; otherwise uniform_between(min, max).
  [[nodiscard]] std::uint32_t draw_count(std::uint32_t min, std::uint32_t max);
  // At most k distinct numbers of [lo, hi] (empty when hi < lo), in the order drawn: each
  // draw removes one number from the ascending pool at a uniform position. The range is held
  // in memory, so it must be small.
  [[nodiscard]] std::vector<std::uint32_t> choose_distinct(std::uint32_t k, std::uint32_t lo,
                                                           std::uint32_t hi);
  // The same into `out` (cleared first), with `pool` as working space; both keep their
  // capacity from call to call.
  void choose_distinct_into(std::uint32_t k, std::uint32_t lo, std::uint32_t hi,
                            std::vector<std::uint32_t>& pool, std::vector<std::uint32_t>& out);

  // Keystream words taken so far.
  [[nodiscard]] std::uint64_t words_drawn() const noexcept { return drawn_; }
  [[nodiscard]] const ChaChaKey& key() const noexcept { return key_; }

 private:
  // One draw over a range of `size` numbers starting at `low`; size 0 stands for 2^32.
  std::uint32_t draw_range(std::uint32_t low, std::uint64_t size);
  void refill();

  static constexpr unsigned kBlocksAhead = 4;
  ChaChaKey key_;
  std::uint64_t counter_ = 0;  // the block computed next
  std::array<std::uint32_t, 16 * kBlocksAhead> words_{};
  unsigned next_ = 16 * kBlocksAhead;  // position of the next unused word; all used at first
  std::uint64_t drawn_ = 0;
};

// A fresh source whose first draw takes word 0 of block 0 of the key derived from `seed`.
[[nodiscard]] LubmRandom seed_lubm_random(std::uint64_t seed);

}  // namespace zinq::test_data
