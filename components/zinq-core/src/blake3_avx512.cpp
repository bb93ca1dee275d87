// Sixteen inputs at once in 512-bit AVX-512 registers, whose native rotations save the
// shuffles and shift pairs of the narrower kernels, and one input at a time in 128-bit rows
// with the same rotations and two-register word permutes for the message. Compiled with
// -mavx512f -mavx512vl (see blake3.cmake) and run only where the CPU reports both.
#if defined(ZINQ_BLAKE3_X86_KERNELS)

// GCC 12's AVX-512 intrinsics start from a deliberately undefined register, which its own
// flow analysis then reports at every call (as "maybe" or, where it inlines further, as
// certainly uninitialized).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <immintrin.h>

#include "blake3_block.hpp"
#include "blake3_wide.hpp"

namespace zinq::core::blake3_detail {
namespace {

struct Avx512 {
  using Vec = __m512i;
  static constexpr std::size_t kLanes = 16;

  static Vec add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
  static Vec xor_(Vec a, Vec b) { return _mm512_xor_si512(a, b); }
  static Vec and_(Vec a, Vec b) { return _mm512_and_si512(a, b); }
  static Vec set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static Vec rot16(Vec x) { return _mm512_ror_epi32(x, 16); }
  static Vec rot12(Vec x) { return _mm512_ror_epi32(x, 12); }
  static Vec rot8(Vec x) { return _mm512_ror_epi32(x, 8); }
  static Vec rot7(Vec x) { return _mm512_ror_epi32(x, 7); }

  static Vec load_u32(const std::uint32_t* lanes) { return _mm512_loadu_si512(lanes); }

  // Sixteen rows of sixteen words in, sixteen columns out.
  static void transpose(Vec r[16]) {
    Vec t[16];
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
      t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    // u[4g + k]: 128-bit lane l holds word 4l + k of rows 4g .. 4g + 3.
    Vec u[16];
    for (int g = 0; g < 4; ++g) {
      u[4 * g] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
      u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
      u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
      u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
    }
    // Gather lane l of the four row groups into one register, in two steps of two.
    constexpr int kEven = _MM_SHUFFLE(2, 0, 2, 0);
    constexpr int kOdd = _MM_SHUFFLE(3, 1, 3, 1);
    for (int k = 0; k < 4; ++k) {
      const Vec front_even = _mm512_shuffle_i32x4(u[k], u[4 + k], kEven);
      const Vec front_odd = _mm512_shuffle_i32x4(u[k], u[4 + k], kOdd);
      const Vec back_even = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], kEven);
      const Vec back_odd = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], kOdd);
      r[k] = _mm512_shuffle_i32x4(front_even, back_even, kEven);
      r[8 + k] = _mm512_shuffle_i32x4(front_even, back_even, kOdd);
      r[4 + k] = _mm512_shuffle_i32x4(front_odd, back_odd, kEven);
      r[12 + k] = _mm512_shuffle_i32x4(front_odd, back_odd, kOdd);
    }
  }

  static void load_message(const std::uint8_t* const* inputs, std::size_t offset, Vec m[16]) {
    for (int lane = 0; lane < 16; ++lane) m[lane] = _mm512_loadu_si512(inputs[lane] + offset);
    transpose(m);
  }

  // A group writes its sixteen chaining values once, after all its blocks, so a plain copy
  // through memory costs too little to be worth a second transpose.
  static void store_cvs(const Vec h[8], std::uint8_t* out) {
    alignas(64) std::uint32_t words[8][16];
    for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], h[i]);
    for (int lane = 0; lane < 16; ++lane) {
      alignas(32) std::uint32_t cv[8];
      for (int i = 0; i < 8; ++i) cv[i] = words[i][lane];
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * lane),
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(cv)));
    }
  }
};

// The row kernel with AVX-512VL's rotations, one instruction each. A round's sixteen message
// words come from the block's two halves by two word permutes (any eight of sixteen each),
// which depend on the block alone and so run ahead of the rounds.
struct Rows512 : Rows128 {
  struct Message {
    __m256i lo, hi;
  };

  static Row rot16(Row x) { return _mm_ror_epi32(x, 16); }
  static Row rot12(Row x) { return _mm_ror_epi32(x, 12); }
  static Row rot8(Row x) { return _mm_ror_epi32(x, 8); }
  static Row rot7(Row x) { return _mm_ror_epi32(x, 7); }

  static Message load_message(const std::uint8_t* block) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32))};
  }
  static void gather(const Message& m, const std::uint8_t index[16], Row out[4]) {
    for (int half = 0; half < 2; ++half) {
      const std::uint8_t* i = index + 8 * half;
      const __m256i picked = _mm256_permutex2var_epi32(
          m.lo, _mm256_setr_epi32(i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7]), m.hi);
      out[2 * half] = _mm256_castsi256_si128(picked);
      out[2 * half + 1] = _mm256_extracti128_si256(picked, 1);
    }
  }
};

}  // namespace

void hash_wide_avx512(const WideBatch& batch, std::uint8_t* out) {
  const std::size_t done = hash_groups<Avx512>(batch, out);
  // Every CPU with AVX-512 also has AVX2.
  if (done < batch.count) hash_wide_avx2(rest_of(batch, done), out + 32 * done);
}

extern const ManyKernel kManyAvx512 = {Avx512::kLanes, hash_short_group<Avx512>};

extern const BlockKernels kBlockAvx512 = row_kernels<Rows512>();

}  // namespace zinq::core::blake3_detail

#endif
