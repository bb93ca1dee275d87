// Eight inputs at once in 256-bit AVX2 registers, and the SSE4.1 row kernel for one input at a
// time in its VEX encoding (three operands, no register copies). Compiled with -mavx2 (see
// blake3.cmake) and run only where the CPU reports AVX2.
#if defined(ZINQ_BLAKE3_X86_KERNELS)

#include <immintrin.h>

#include "blake3_block.hpp"
#include "blake3_wide.hpp"

namespace zinq::core::blake3_detail {
namespace {

struct Avx2 {
  using Vec = __m256i;
  static constexpr std::size_t kLanes = 8;

  static Vec add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  static Vec xor_(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
  static Vec and_(Vec a, Vec b) { return _mm256_and_si256(a, b); }
  static Vec set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  // Rotations by whole bytes are one byte shuffle; the others need two shifts.
  static Vec rot16(Vec x) {
    return _mm256_shuffle_epi8(
        x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6,
                            7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static Vec rot8(Vec x) {
    return _mm256_shuffle_epi8(
        x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5,
                            6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static Vec rot12(Vec x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
  }
  static Vec rot7(Vec x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
  }

  static Vec load_u32(const std::uint32_t* lanes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes));
  }

  // Eight rows of eight words in, eight columns out (its own inverse).
  static void transpose(Vec r[8]) {
    Vec t[8];
    for (int i = 0; i < 4; ++i) {
      t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
      t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    // Each 128-bit half now holds, per pair of rows, words {0,1} / {2,3} (low half) and
    // {4,5} / {6,7} (high half); pairing the pairs gives runs of four rows per word.
    Vec u[8];
    for (int i = 0; i < 2; ++i) {
      u[4 * i] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
      u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
      u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
      u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
    }
    // u[k] (rows 0-3) and u[4 + k] (rows 4-7) hold word k low and word k + 4 high.
    for (int k = 0; k < 4; ++k) {
      r[k] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x20);
      r[k + 4] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x31);
    }
  }

  static void load_message(const std::uint8_t* const* inputs, std::size_t offset, Vec m[16]) {
    for (int half = 0; half < 2; ++half) {
      Vec* q = m + 8 * half;
      for (int lane = 0; lane < 8; ++lane)
        q[lane] = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(inputs[lane] + offset + 32 * half));
      transpose(q);
    }
  }

  static void store_cvs(const Vec h[8], std::uint8_t* out) {
    Vec rows[8];
    for (int i = 0; i < 8; ++i) rows[i] = h[i];
    transpose(rows);
    for (int lane = 0; lane < 8; ++lane)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * lane), rows[lane]);
  }
};

}  // namespace

void hash_wide_avx2(const WideBatch& batch, std::uint8_t* out) {
  const std::size_t done = hash_groups<Avx2>(batch, out);
  // Every CPU with AVX2 also has SSE4.1.
  if (done < batch.count) hash_wide_sse41(rest_of(batch, done), out + 32 * done);
}

extern const ManyKernel kManyAvx2 = {Avx2::kLanes, hash_short_group<Avx2>};

extern const BlockKernels kBlockAvx2 = row_kernels<Rows128>();

}  // namespace zinq::core::blake3_detail

#endif
