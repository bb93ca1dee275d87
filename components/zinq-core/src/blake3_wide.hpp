// The batch kernel written once over a vector type: lane i of every vector belongs to input i
// of the batch, so one pass of the compression function hashes as many inputs as there are
// lanes. Included only by the SIMD kernel files, each with its own instruction-set flags;
// everything here has internal linkage (see the note in blake3_internal.hpp).
//
// A vector type V provides:
//   V::Vec, V::kLanes
//   add, xor_, set1, rot16, rot12, rot8, rot7
//   load_u32(const std::uint32_t* lanes)               - one word per lane
//   load_message(const std::uint8_t* const* inputs, std::size_t offset, Vec m[16])
//                                                        - word w of each lane's block into m[w]
//   store_cvs(const Vec h[8], std::uint8_t* out)         - lane i's 8 words to out + 32 * i
//   and_
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "blake3_internal.hpp"

namespace zinq::core::blake3_detail {
namespace {

template <class V>
[[gnu::always_inline]] inline void mix_wide(typename V::Vec* v, int a, int b, int c, int d,
                                            typename V::Vec mx, typename V::Vec my) {
  v[a] = V::add(V::add(v[a], v[b]), mx);
  v[d] = V::rot16(V::xor_(v[d], v[a]));
  v[c] = V::add(v[c], v[d]);
  v[b] = V::rot12(V::xor_(v[b], v[c]));
  v[a] = V::add(V::add(v[a], v[b]), my);
  v[d] = V::rot8(V::xor_(v[d], v[a]));
  v[c] = V::add(v[c], v[d]);
  v[b] = V::rot7(V::xor_(v[b], v[c]));
}

template <class V>
[[gnu::always_inline]] inline void rounds_wide(typename V::Vec* v, const typename V::Vec* m) {
  for (int r = 0; r < kRounds; ++r) {
    const std::uint8_t* s = kSchedule.index[r];
    mix_wide<V>(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix_wide<V>(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix_wide<V>(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix_wide<V>(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix_wide<V>(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix_wide<V>(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix_wide<V>(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix_wide<V>(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

// Hashes inputs [first, first + V::kLanes) of the batch.
template <class V>
void hash_group(const WideBatch& batch, std::size_t first, std::uint8_t* out) {
  using Vec = typename V::Vec;
  constexpr std::size_t kLanes = V::kLanes;

  const std::uint8_t* inputs[kLanes];
  std::uint32_t counter_lo[kLanes];
  std::uint32_t counter_hi[kLanes];
  for (std::size_t i = 0; i < kLanes; ++i) {
    inputs[i] = batch.data + (first + i) * batch.stride;
    const std::uint64_t counter = batch.counter + (batch.increment_counter ? first + i : 0);
    counter_lo[i] = static_cast<std::uint32_t>(counter);
    counter_hi[i] = static_cast<std::uint32_t>(counter >> 32);
  }
  const Vec lo = V::load_u32(counter_lo);
  const Vec hi = V::load_u32(counter_hi);

  Vec h[8];
  for (int i = 0; i < 8; ++i) h[i] = V::set1(batch.key[i]);
  for (std::size_t b = 0; b < batch.blocks; ++b) {
    std::uint32_t flags = batch.flags;
    if (b == 0) flags |= batch.first_flags;
    if (b + 1 == batch.blocks) flags |= batch.last_flags;
    // Each lane reads its own stream 1 KiB away from the next; the hardware prefetchers
    // keep up with fewer streams than that, so ask for each a little ahead (measured best at
    // two blocks: a third faster on inputs larger than the caches). The address may lie past
    // the input, which a prefetch tolerates but pointer arithmetic does not, hence integers.
    for (std::size_t i = 0; i < kLanes; ++i) {
      const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(inputs[i]) + 64 * (b + 2);
      __builtin_prefetch(reinterpret_cast<const void*>(ahead));
    }
    Vec m[16];
    V::load_message(inputs, 64 * b, m);
    Vec v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                 V::set1(kIvPlain[0]), V::set1(kIvPlain[1]), V::set1(kIvPlain[2]),
                 V::set1(kIvPlain[3]), lo, hi, V::set1(64), V::set1(flags)};
    rounds_wide<V>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = V::xor_(v[i], v[i + 8]);
  }
  V::store_cvs(h, out + 32 * first);
}

// Hashes the largest multiple of V::kLanes inputs from the front of the batch; returns how
// many that was.
template <class V>
std::size_t hash_groups(const WideBatch& batch, std::uint8_t* out) {
  std::size_t done = 0;
  for (; done + V::kLanes <= batch.count; done += V::kLanes) hash_group<V>(batch, done, out);
  return done;
}

// One group of a ShortBatch (see blake3_internal.hpp). Lanes past `count` repeat input 0 and
// are thrown away. Each lane reads its whole blocks in place and its last block, zero-padded,
// from a copy; once its last block is done a lane's result is held by a mask.
template <class V>
void hash_short_group(const ShortBatch& batch, std::uint8_t* out) {
  using Vec = typename V::Vec;
  constexpr std::size_t kLanes = V::kLanes;

  const std::uint8_t* base[kLanes];
  std::size_t blocks[kLanes];
  std::uint32_t tail_len[kLanes];
  alignas(64) std::uint8_t tails[kLanes][64];
  std::size_t most = 0;
  for (std::size_t i = 0; i < kLanes; ++i) {
    const std::size_t from = i < batch.count ? i : 0;
    const std::size_t len = batch.len[from];
    base[i] = batch.data[from];
    blocks[i] = len == 0 ? 1 : (len + 63) / 64;
    const std::size_t tail = len - 64 * (blocks[i] - 1);
    tail_len[i] = static_cast<std::uint32_t>(tail);
    std::memset(tails[i], 0, 64);
    if (tail > 0) std::memcpy(tails[i], base[i] + 64 * (blocks[i] - 1), tail);
    if (blocks[i] > most) most = blocks[i];
  }

  const Vec zero = V::set1(0);
  Vec h[8];
  for (int i = 0; i < 8; ++i) h[i] = V::set1(batch.key[i]);
  for (std::size_t b = 0; b < most; ++b) {
    const std::uint8_t* block[kLanes];
    std::uint32_t block_len[kLanes];
    std::uint32_t flags[kLanes];
    std::uint32_t live[kLanes];
    for (std::size_t i = 0; i < kLanes; ++i) {
      const bool last = b + 1 == blocks[i];
      const bool whole = b + 1 < blocks[i];
      block[i] = whole ? base[i] + 64 * b : tails[i];
      block_len[i] = whole ? 64 : tail_len[i];
      flags[i] = batch.flags | (b == 0 ? kChunkStart : 0) | (last ? kChunkEnd | kRoot : 0);
      live[i] = b < blocks[i] ? ~std::uint32_t{0} : 0;
    }
    Vec m[16];
    V::load_message(block, 0, m);
    Vec v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                 V::set1(kIvPlain[0]), V::set1(kIvPlain[1]), V::set1(kIvPlain[2]),
                 V::set1(kIvPlain[3]), zero, zero, V::load_u32(block_len), V::load_u32(flags)};
    rounds_wide<V>(v, m);
    const Vec keep = V::load_u32(live);
    for (int i = 0; i < 8; ++i) {
      const Vec next = V::xor_(v[i], v[i + 8]);
      h[i] = V::xor_(h[i], V::and_(V::xor_(next, h[i]), keep));
    }
  }
  alignas(64) std::uint8_t digests[kLanes * 32];
  V::store_cvs(h, digests);
  std::memcpy(out, digests, 32 * batch.count);
}

// The inputs hash_groups left over, for the next narrower kernel.
inline WideBatch rest_of(const WideBatch& batch, std::size_t done) {
  WideBatch rest = batch;
  rest.data += done * batch.stride;
  rest.count -= done;
  if (batch.increment_counter) rest.counter += done;
  return rest;
}

}  // namespace
}  // namespace zinq::core::blake3_detail
