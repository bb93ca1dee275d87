// Four inputs at once in 128-bit SSE4.1 registers, and one input at a time with a row of the
// state in each of four of them. Compiled with -msse4.1 (see blake3.cmake) and run only where
// the CPU reports SSE4.1.
#if defined(ZINQ_BLAKE3_X86_KERNELS)

#include <immintrin.h>

#include "blake3_block.hpp"
#include "blake3_wide.hpp"

namespace zinq::core::blake3_detail {
namespace {

struct Sse41 {
  using Vec = __m128i;
  static constexpr std::size_t kLanes = 4;

  static Vec add(Vec a, Vec b) { return _mm_add_epi32(a, b); }
  static Vec xor_(Vec a, Vec b) { return _mm_xor_si128(a, b); }
  static Vec and_(Vec a, Vec b) { return _mm_and_si128(a, b); }
  static Vec set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  // Rotations by whole bytes are one byte shuffle; the others need two shifts.
  static Vec rot16(Vec x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static Vec rot8(Vec x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static Vec rot12(Vec x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static Vec rot7(Vec x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

  static Vec load_u32(const std::uint32_t* lanes) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes));
  }

  // Rows of four words in, columns out (and the reverse: the transpose is its own inverse).
  static void transpose(Vec& a, Vec& b, Vec& c, Vec& d) {
    const Vec ab_lo = _mm_unpacklo_epi32(a, b);
    const Vec cd_lo = _mm_unpacklo_epi32(c, d);
    const Vec ab_hi = _mm_unpackhi_epi32(a, b);
    const Vec cd_hi = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(ab_lo, cd_lo);
    b = _mm_unpackhi_epi64(ab_lo, cd_lo);
    c = _mm_unpacklo_epi64(ab_hi, cd_hi);
    d = _mm_unpackhi_epi64(ab_hi, cd_hi);
  }

  static void load_message(const std::uint8_t* const* inputs, std::size_t offset, Vec m[16]) {
    for (int quarter = 0; quarter < 4; ++quarter) {
      Vec* q = m + 4 * quarter;
      for (int lane = 0; lane < 4; ++lane)
        q[lane] = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(inputs[lane] + offset + 16 * quarter));
      transpose(q[0], q[1], q[2], q[3]);
    }
  }

  static void store_cvs(const Vec h[8], std::uint8_t* out) {
    for (int half = 0; half < 2; ++half) {
      Vec a = h[4 * half], b = h[4 * half + 1], c = h[4 * half + 2], d = h[4 * half + 3];
      transpose(a, b, c, d);
      const Vec rows[4] = {a, b, c, d};
      for (int lane = 0; lane < 4; ++lane)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * lane + 16 * half), rows[lane]);
    }
  }
};

}  // namespace

void hash_wide_sse41(const WideBatch& batch, std::uint8_t* out) {
  const std::size_t done = hash_groups<Sse41>(batch, out);
  if (done < batch.count) hash_wide_portable(rest_of(batch, done), out + 32 * done);
}

extern const ManyKernel kManySse41 = {Sse41::kLanes, hash_short_group<Sse41>};

extern const BlockKernels kBlockSse41 = row_kernels<Rows128>();

}  // namespace zinq::core::blake3_detail

#endif
