/*
 * Turns one 64-bit seed into a repeatable stream of 32-bit words and draws bounded numbers from
 * it. The seed is stretched into a ChaCha key, refill buffers blocks of keystream, and next_word
 * hands them out in order. The range and selection methods draw through next_word, so an added,
 * dropped or reordered draw changes the values that follow.
 */
#include <zinq/test_data/lubm_random.hpp>

#include <bit>
#include <cstdio>
#include <cstdlib>

namespace zinq::test_data {

namespace {

// "expand 32-byte k" as four little-endian words.
constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

inline void quarter_round(ChaChaBlock& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

[[noreturn]] void empty_range() {
  std::fputs("cannot sample empty range\n", stderr);
  std::abort();
}

}  // namespace

ChaChaBlock chacha_block(const ChaChaKey& key, std::uint64_t counter, std::uint64_t nonce,
                         unsigned rounds) {
  ChaChaBlock input{};
  for (int i = 0; i < 4; ++i) input[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) input[4 + i] = key[i];
  input[12] = static_cast<std::uint32_t>(counter);
  input[13] = static_cast<std::uint32_t>(counter >> 32);
  input[14] = static_cast<std::uint32_t>(nonce);
  input[15] = static_cast<std::uint32_t>(nonce >> 32);
  ChaChaBlock x = input;
  // One pass is two rounds, first the columns and then the diagonals, so an odd count is rounded
  // up.
  for (unsigned r = 0; r < rounds; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

ChaChaKey lubm_key_from_seed(std::uint64_t seed) {
  constexpr std::uint64_t kMultiplier = 6364136223846793005ULL;
  constexpr std::uint64_t kIncrement = 11634580027462260723ULL;
  ChaChaKey key{};
  std::uint64_t state = seed;
  for (auto& word : key) {
    state = state * kMultiplier + kIncrement;
    const auto x = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    // The top five bits of the state pick a rotation from 0 to 31.
    const auto rot = static_cast<unsigned>(state >> 59);
    word = std::rotr(x, static_cast<int>(rot));
  }
  return key;
}

LubmRandom seed_lubm_random(std::uint64_t seed) { return LubmRandom(lubm_key_from_seed(seed)); }

void LubmRandom::refill() {
  for (unsigned b = 0; b < kBlocksAhead; ++b) {
    // The counter runs on across refills, so successive buffers continue the same keystream
    // instead of repeating it.
    const ChaChaBlock block = chacha_block(key_, counter_++, 0, kRounds);
    for (unsigned i = 0; i < 16; ++i) words_[b * 16 + i] = block[i];
  }
  next_ = 0;
}

std::uint32_t LubmRandom::next_word() {
  if (next_ == words_.size()) refill();
  ++drawn_;
  return words_[next_++];
}

std::uint32_t LubmRandom::draw_range(std::uint32_t low, std::uint64_t size) {
  constexpr std::uint64_t kWordRange = std::uint64_t{1} << 32;
  // A size of 2^32 comes only from uniform_between(0, 0xffffffff), so low is 0 and can be left
  // out.
  if (size == kWordRange) return next_word();
  const std::uint64_t m = std::uint64_t{next_word()} * size;
  std::uint32_t r = static_cast<std::uint32_t>(m >> 32);
  const std::uint64_t lo = m & 0xffffffffULL;
  // The low half is close enough to overflow that a second word may carry into r. With size 3 and
  // word 1431655765, m is 4294967295, so r is 0 and a second word of 1431655766 or more makes it
  // 1. When r is already size - 1, lo is at most 2^32 - size, so r never reaches size.
  if (lo > kWordRange - size) {
    const std::uint64_t carry_in = (std::uint64_t{next_word()} * size) >> 32;
    if (lo + carry_in >= kWordRange) ++r;
  }
  return low + r;
}

std::uint32_t LubmRandom::uniform_below(std::uint32_t n) {
  if (n == 0) empty_range();
  return draw_range(0, n);
}

std::uint32_t LubmRandom::uniform_between(std::uint32_t low, std::uint32_t high) {
  if (low > high) empty_range();
  // Widening before the subtraction lets the full range give 2^32 instead of wrapping to 0.
  return draw_range(low, std::uint64_t{high} - low + 1);
}

std::uint32_t LubmRandom::draw_count(std::uint32_t min, std::uint32_t max) {
  // Equal or reversed bounds give min without using a word, whereas uniform_between(5, 5) uses
  // one.
  return min >= max ? min : uniform_between(min, max);
}

void LubmRandom::choose_distinct_into(std::uint32_t k, std::uint32_t lo, std::uint32_t hi,
                                      std::vector<std::uint32_t>& pool,
                                      std::vector<std::uint32_t>& out) {
  out.clear();
  pool.clear();
  if (k == 0 || hi < lo) return;
  // The 64-bit v can pass hi even when hi is 0xffffffff, so the loop ends.
  for (std::uint64_t v = lo; v <= hi; ++v) pool.push_back(static_cast<std::uint32_t>(v));
  // If k exceeds the range, the result is the whole range in drawn order.
  while (!pool.empty() && out.size() < k) {
    const std::uint32_t at = uniform_below(static_cast<std::uint32_t>(pool.size()));
    out.push_back(pool[at]);
    // Erasing keeps the rest ascending. From 3, 4, 5, 6, drawing index 1 twice gives 4 and then 5;
    // swapping in the last element would give 4 and then 6.
    pool.erase(pool.begin() + at);
  }
}

std::vector<std::uint32_t> LubmRandom::choose_distinct(std::uint32_t k, std::uint32_t lo,
                                                       std::uint32_t hi) {
  std::vector<std::uint32_t> pool;
  std::vector<std::uint32_t> out;
  choose_distinct_into(k, lo, hi, pool, out);
  return out;
}

}  // namespace zinq::test_data
