// The one-input kernels written once over a set of 128-bit row operations: the 4x4 state is
// four registers, one row each, so the four column mixes run side by side, and the rows are
// turned between the column and diagonal steps so that the diagonals line up as columns.
// Included only by the SIMD kernel files, each with its own instruction-set flags; everything
// here has internal linkage (see the note in blake3_internal.hpp).
//
// A row type V provides:
//   V::Row, V::Message
//   add, xor_, rot16, rot12, rot8, rot7
//   turn<Imm>(Row)                       - the lanes of one row reordered (pshufd immediate)
//   load_row(const std::uint32_t* words) / store_row(std::uint8_t* out, Row)
//   load_message(const std::uint8_t* block) -> Message
//   gather(const Message&, const std::uint8_t index[16], Row out[4])
//                                        - out[k] holds words index[4k .. 4k + 3] of the block
//   set_row(w0, w1, w2, w3)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE4_1__)
#include <immintrin.h>
#endif

#include "blake3_internal.hpp"

namespace zinq::core::blake3_detail {
namespace {

// Lane orders of turn<>: lane j takes lane (j + 1) % 4, lane (j + 2) % 4 or lane (j + 3) % 4.
constexpr int kTurnLeft1 = (0 << 6) | (3 << 4) | (2 << 2) | 1;
constexpr int kTurnLeft2 = (1 << 6) | (0 << 4) | (3 << 2) | 2;
constexpr int kTurnLeft3 = (2 << 6) | (1 << 4) | (0 << 2) | 3;

// The message words of each round in the order the row kernel consumes them: the column
// step's first and second words of its four mixes, then the diagonal step's, the latter in
// the lane order set up by diagonalise() below.
struct RowSchedule {
  std::uint8_t index[kRounds][16];
};
constexpr RowSchedule kRowSchedule = [] {
  RowSchedule rows{};
  for (int r = 0; r < kRounds; ++r) {
    const std::uint8_t* s = kSchedule.index[r];
    for (int j = 0; j < 4; ++j) {
      rows.index[r][j] = s[2 * j];
      rows.index[r][4 + j] = s[2 * j + 1];
      // Lane j of the diagonal step mixes the diagonal that starts at column (j + 3) % 4.
      const int g = (j + 3) % 4;
      rows.index[r][8 + j] = s[8 + 2 * g];
      rows.index[r][12 + j] = s[8 + 2 * g + 1];
    }
  }
  return rows;
}();

template <class V>
struct State {
  typename V::Row a, b, c, d;
};

// One mix of all four lanes; the message word is added before the row that depends on the
// previous step, keeping that add off the chain of dependent instructions.
template <class V>
[[gnu::always_inline]] inline void mix_rows(State<V>& s, typename V::Row mx,
                                            typename V::Row my) {
  s.a = V::add(V::add(s.a, mx), s.b);
  s.d = V::rot16(V::xor_(s.d, s.a));
  s.c = V::add(s.c, s.d);
  s.b = V::rot12(V::xor_(s.b, s.c));
  s.a = V::add(V::add(s.a, my), s.b);
  s.d = V::rot8(V::xor_(s.d, s.a));
  s.c = V::add(s.c, s.d);
  s.b = V::rot7(V::xor_(s.b, s.c));
}

// Diagonals as columns. Row b, the last one a mix finishes, stays where it is, so no lane
// shuffle waits on it: lane j then mixes the diagonal through b's word j, whose a word sits
// one lane to the left, c one and d two to the right.
template <class V>
[[gnu::always_inline]] inline void diagonalise(State<V>& s) {
  s.a = V::template turn<kTurnLeft3>(s.a);
  s.c = V::template turn<kTurnLeft1>(s.c);
  s.d = V::template turn<kTurnLeft2>(s.d);
}

template <class V>
[[gnu::always_inline]] inline void undiagonalise(State<V>& s) {
  s.a = V::template turn<kTurnLeft1>(s.a);
  s.c = V::template turn<kTurnLeft3>(s.c);
  s.d = V::template turn<kTurnLeft2>(s.d);
}

template <class V, int R>
[[gnu::always_inline]] inline void row_round(State<V>& s, const typename V::Message& msg) {
  typename V::Row m[4];
  V::gather(msg, kRowSchedule.index[R], m);
  mix_rows<V>(s, m[0], m[1]);
  diagonalise<V>(s);
  mix_rows<V>(s, m[2], m[3]);
  undiagonalise<V>(s);
}

// The seven rounds over a state set up from `cv`, `counter`, `block_len` and `flags`.
template <class V>
[[gnu::always_inline]] inline State<V> compress_rows(typename V::Row cv_lo, typename V::Row cv_hi,
                                                     const std::uint8_t* block,
                                                     std::uint64_t counter,
                                                     std::uint32_t block_len,
                                                     std::uint32_t flags) {
  const typename V::Message msg = V::load_message(block);
  State<V> s{cv_lo, cv_hi, V::load_row(kIvPlain),
             V::set_row(static_cast<std::uint32_t>(counter),
                        static_cast<std::uint32_t>(counter >> 32), block_len, flags)};
  static_assert(kRounds == 7);
  row_round<V, 0>(s, msg);
  row_round<V, 1>(s, msg);
  row_round<V, 2>(s, msg);
  row_round<V, 3>(s, msg);
  row_round<V, 4>(s, msg);
  row_round<V, 5>(s, msg);
  row_round<V, 6>(s, msg);
  return s;
}

// ---- the entry points of a block kernel ----

template <class V>
void row_compress_cv(std::uint32_t cv[8], const std::uint8_t* block, std::uint32_t block_len,
                     std::uint64_t counter, std::uint32_t flags) {
  const State<V> s =
      compress_rows<V>(V::load_row(cv), V::load_row(cv + 4), block, counter, block_len, flags);
  V::store_row(reinterpret_cast<std::uint8_t*>(cv), V::xor_(s.a, s.c));
  V::store_row(reinterpret_cast<std::uint8_t*>(cv + 4), V::xor_(s.b, s.d));
}

template <class V>
void row_compress_blocks(std::uint32_t cv[8], const std::uint8_t* data, std::size_t blocks,
                         std::uint64_t counter, std::uint32_t flags, std::uint32_t first_flags) {
  typename V::Row lo = V::load_row(cv), hi = V::load_row(cv + 4);
  std::uint32_t block_flags = flags | first_flags;
  for (std::size_t i = 0; i < blocks; ++i) {
    const State<V> s = compress_rows<V>(lo, hi, data + 64 * i, counter, 64, block_flags);
    lo = V::xor_(s.a, s.c);
    hi = V::xor_(s.b, s.d);
    block_flags = flags;
  }
  V::store_row(reinterpret_cast<std::uint8_t*>(cv), lo);
  V::store_row(reinterpret_cast<std::uint8_t*>(cv + 4), hi);
}

template <class V>
void row_root_block(const std::uint32_t cv[8], const std::uint8_t* block,
                    std::uint32_t block_len, std::uint64_t counter, std::uint32_t flags,
                    std::uint8_t out[64]) {
  const typename V::Row lo = V::load_row(cv), hi = V::load_row(cv + 4);
  const State<V> s = compress_rows<V>(lo, hi, block, counter, block_len, flags);
  V::store_row(out, V::xor_(s.a, s.c));
  V::store_row(out + 16, V::xor_(s.b, s.d));
  V::store_row(out + 32, V::xor_(s.c, lo));
  V::store_row(out + 48, V::xor_(s.d, hi));
}

template <class V>
void row_hash_short(const std::uint32_t key[8], const std::uint8_t* data, std::size_t len,
                    std::uint32_t flags, std::uint8_t out[32]) {
  // Every block but the last is whole and goes straight from the input; the last one (empty
  // for the empty input) is zero-padded and carries the end and root flags.
  const std::size_t blocks = len == 0 ? 1 : (len + 63) / 64;
  typename V::Row lo = V::load_row(key), hi = V::load_row(key + 4);
  std::uint32_t start = kChunkStart;
  for (std::size_t i = 0; i + 1 < blocks; ++i) {
    const State<V> s = compress_rows<V>(lo, hi, data + 64 * i, 0, 64, flags | start);
    lo = V::xor_(s.a, s.c);
    hi = V::xor_(s.b, s.d);
    start = 0;
  }
  const std::size_t tail = len - 64 * (blocks - 1);
  const std::uint8_t* last = data + 64 * (blocks - 1);
  alignas(16) std::uint8_t padded[64];
  if (tail < 64) {
    std::memset(padded, 0, sizeof padded);
    if (tail > 0) std::memcpy(padded, last, tail);
    last = padded;
  }
  const State<V> s = compress_rows<V>(lo, hi, last, 0, static_cast<std::uint32_t>(tail),
                                      flags | start | kChunkEnd | kRoot);
  V::store_row(out, V::xor_(s.a, s.c));
  V::store_row(out + 16, V::xor_(s.b, s.d));
}

#if defined(__SSE4_1__)
// Rows in SSE registers: rotations by 16 and 8 are byte shuffles, by 12 and 7 two shifts and
// an or; the message words of a round are read from the block, already in little-endian order
// on this machine, four to a register.
struct Rows128 {
  using Row = __m128i;
  using Message = const std::uint8_t*;

  static Row add(Row a, Row b) { return _mm_add_epi32(a, b); }
  static Row xor_(Row a, Row b) { return _mm_xor_si128(a, b); }
  static Row rot16(Row x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static Row rot8(Row x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static Row rot12(Row x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static Row rot7(Row x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }
  template <int Imm>
  static Row turn(Row x) {
    return _mm_shuffle_epi32(x, Imm);
  }

  static Row load_row(const std::uint32_t* words) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
  }
  static void store_row(std::uint8_t* out, Row x) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
  }
  static Row set_row(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3) {
    return _mm_setr_epi32(static_cast<int>(w0), static_cast<int>(w1), static_cast<int>(w2),
                          static_cast<int>(w3));
  }

  static Message load_message(const std::uint8_t* block) { return block; }
  static std::uint32_t word(Message block, int i) {
    std::uint32_t w;
    std::memcpy(&w, block + 4 * i, 4);
    return w;
  }
  static void gather(Message block, const std::uint8_t index[16], Row out[4]) {
    for (int k = 0; k < 4; ++k)
      out[k] = set_row(word(block, index[4 * k]), word(block, index[4 * k + 1]),
                       word(block, index[4 * k + 2]), word(block, index[4 * k + 3]));
  }
};
#endif

template <class V>
constexpr BlockKernels row_kernels() {
  return {row_compress_cv<V>, row_compress_blocks<V>, row_root_block<V>, row_hash_short<V>};
}

}  // namespace
}  // namespace zinq::core::blake3_detail
