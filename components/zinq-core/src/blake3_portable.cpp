// The portable compression function, the portable batch and block kernels and the choice of
// kernel at run time.
#include <atomic>
#include <bit>
#include <cstring>

#if defined(ZINQ_BLAKE3_X86_KERNELS)
#include <cpuid.h>
#endif

#include "blake3_internal.hpp"

namespace zinq::core::blake3_detail {
namespace {

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Everything down to the rounds is forced inline and unrolled: with constant indices the
// state and message live in registers instead of being reloaded through array indexing, which
// makes a compression about half again as fast. Each message word is added before the word
// the previous step produced last, off the chain of dependent instructions.
[[gnu::always_inline]] inline void mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                                       std::uint32_t& d, std::uint32_t mx, std::uint32_t my) {
  a = a + mx + b;
  d = rotr(d ^ a, 16);
  c = c + d;
  b = rotr(b ^ c, 12);
  a = a + my + b;
  d = rotr(d ^ a, 8);
  c = c + d;
  b = rotr(b ^ c, 7);
}

template <int R>
[[gnu::always_inline]] inline void one_round(std::uint32_t* v, const std::uint32_t* m) {
  constexpr const std::uint8_t* s = kSchedule.index[R];
  mix(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  mix(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  mix(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  mix(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  mix(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  mix(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  mix(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  mix(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// Runs the seven rounds over `v` (16 words) with message `m` (16 words).
[[gnu::always_inline]] inline void rounds(std::uint32_t* v, const std::uint32_t* m) {
  static_assert(kRounds == 7);
  one_round<0>(v, m);
  one_round<1>(v, m);
  one_round<2>(v, m);
  one_round<3>(v, m);
  one_round<4>(v, m);
  one_round<5>(v, m);
  one_round<6>(v, m);
}

// On little-endian machines the words are the bytes as they are: one copy.
inline void load_block(std::uint32_t* m, const std::uint8_t* block) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(m, block, 64);
  } else {
    for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  }
}

// The compression of one block into `out`: the chaining value (8 words), or with kFull all
// 16 words of root output. Without kFull, `out` may be `cv`.
template <bool kFull>
[[gnu::always_inline]] inline void compress_words(const std::uint32_t* cv,
                                                  const std::uint8_t* block,
                                                  std::uint32_t block_len, std::uint64_t counter,
                                                  std::uint32_t flags, std::uint32_t* out) {
  std::uint32_t m[16];
  load_block(m, block);
  std::uint32_t v[16] = {cv[0],       cv[1],       cv[2],
                         cv[3],       cv[4],       cv[5],
                         cv[6],       cv[7],       kIvPlain[0],
                         kIvPlain[1], kIvPlain[2], kIvPlain[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,   flags};
  rounds(v, m);
  if constexpr (kFull) {
    for (int i = 0; i < 8; ++i) out[8 + i] = v[8 + i] ^ cv[i];
  }
  for (int i = 0; i < 8; ++i) out[i] = v[i] ^ v[i + 8];
}

}  // namespace

std::array<std::uint32_t, 16> compress(const Words8& cv, const std::uint8_t* block,
                                       std::uint8_t block_len, std::uint64_t counter,
                                       std::uint8_t flags) {
  std::array<std::uint32_t, 16> out;
  compress_words<true>(cv.data(), block, block_len, counter, flags, out.data());
  return out;
}

Words8 compress_cv(const Words8& cv, const std::uint8_t* block, std::uint8_t block_len,
                   std::uint64_t counter, std::uint8_t flags) {
  Words8 out;
  compress_words<false>(cv.data(), block, block_len, counter, flags, out.data());
  return out;
}

void hash_wide_portable(const WideBatch& batch, std::uint8_t* out) {
  std::uint64_t counter = batch.counter;
  for (std::size_t i = 0; i < batch.count; ++i) {
    const std::uint8_t* input = batch.data + i * batch.stride;
    std::uint32_t cv[8];
    for (int w = 0; w < 8; ++w) cv[w] = batch.key[w];
    for (std::size_t b = 0; b < batch.blocks; ++b) {
      std::uint32_t flags = batch.flags;
      if (b == 0) flags |= batch.first_flags;
      if (b + 1 == batch.blocks) flags |= batch.last_flags;
      compress_words<false>(cv, input + 64 * b, 64, counter, flags, cv);
    }
    for (int w = 0; w < 8; ++w) store_le32(out + 32 * i + 4 * w, cv[w]);
    if (batch.increment_counter) ++counter;
  }
}

namespace {

void portable_compress_cv(std::uint32_t cv[8], const std::uint8_t* block, std::uint32_t block_len,
                          std::uint64_t counter, std::uint32_t flags) {
  compress_words<false>(cv, block, block_len, counter, flags, cv);
}

void portable_compress_blocks(std::uint32_t cv[8], const std::uint8_t* data, std::size_t blocks,
                              std::uint64_t counter, std::uint32_t flags,
                              std::uint32_t first_flags) {
  std::uint32_t block_flags = flags | first_flags;
  for (std::size_t i = 0; i < blocks; ++i) {
    compress_words<false>(cv, data + 64 * i, 64, counter, block_flags, cv);
    block_flags = flags;
  }
}

void portable_root_block(const std::uint32_t cv[8], const std::uint8_t* block,
                         std::uint32_t block_len, std::uint64_t counter, std::uint32_t flags,
                         std::uint8_t out[64]) {
  std::uint32_t words[16];
  compress_words<true>(cv, block, block_len, counter, flags, words);
  for (int i = 0; i < 16; ++i) store_le32(out + 4 * i, words[i]);
}

void portable_hash_short(const std::uint32_t key[8], const std::uint8_t* data, std::size_t len,
                         std::uint32_t flags, std::uint8_t out[32]) {
  const std::size_t blocks = len == 0 ? 1 : (len + 63) / 64;
  std::uint32_t cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = key[i];
  portable_compress_blocks(cv, data, blocks - 1, 0, flags, kChunkStart);
  const std::size_t tail = len - 64 * (blocks - 1);
  std::uint8_t last[64] = {};
  if (tail > 0) std::memcpy(last, data + 64 * (blocks - 1), tail);
  const std::uint32_t start = blocks == 1 ? kChunkStart : 0;
  portable_compress_cv(cv, last, static_cast<std::uint32_t>(tail), 0,
                       flags | start | kChunkEnd | kRoot);
  for (int i = 0; i < 8; ++i) store_le32(out + 4 * i, cv[i]);
}

}  // namespace

extern const BlockKernels kBlockPortable = {portable_compress_cv, portable_compress_blocks,
                                            portable_root_block, portable_hash_short};

// ---- choice of kernel ----

namespace {

constexpr HashWideFn kernel_of(Backend backend) {
  switch (backend) {
#if defined(ZINQ_BLAKE3_X86_KERNELS)
    case Backend::kSse41: return hash_wide_sse41;
    case Backend::kAvx2: return hash_wide_avx2;
    case Backend::kAvx512: return hash_wide_avx512;
#else
    case Backend::kSse41:
    case Backend::kAvx2:
    case Backend::kAvx512:
#endif
    case Backend::kPortable: break;
  }
  return hash_wide_portable;
}

const BlockKernels& block_kernels_of(Backend backend) {
  switch (backend) {
#if defined(ZINQ_BLAKE3_X86_KERNELS)
    case Backend::kSse41: return kBlockSse41;
    case Backend::kAvx2: return kBlockAvx2;
    case Backend::kAvx512: return kBlockAvx512;
#else
    case Backend::kSse41:
    case Backend::kAvx2:
    case Backend::kAvx512:
#endif
    case Backend::kPortable: break;
  }
  return kBlockPortable;
}

Backend best_backend() {
  for (Backend b : {Backend::kAvx512, Backend::kAvx2, Backend::kSse41})
    if (backend_supported(b)) return b;
  return Backend::kPortable;
}

// Whether one input at a time is faster in vector rows than in general-purpose registers. The
// row kernel is a chain of dependent instructions (six per half mix, 84 per block), so it
// is as fast as the vector unit's latency allows: where simple vector integer operations take
// one cycle it should run ahead of the scalar code, which is limited by its instruction count
// and register spills instead. AMD's family 1Ah (Zen 5) takes two cycles for even a vector
// xor or add; measured there, a KiB in rows takes about 1.8 us with AVX-512's rotations
// against 1.3 for the scalar code, so that family keeps the scalar one.
bool rows_pay_for_one_input() {
#if defined(ZINQ_BLAKE3_X86_KERNELS)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return true;
  // "AuthenticAMD" in ebx, edx, ecx.
  const bool amd = ebx == 0x68747541u && edx == 0x69746e65u && ecx == 0x444d4163u;
  if (!amd || __get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return true;
  const unsigned family = ((eax >> 8) & 0xFu) + ((eax >> 20) & 0xFFu);
  return family < 0x1Au;
#else
  return false;
#endif
}

Backend best_block_backend() {
  return rows_pay_for_one_input() ? best_backend() : Backend::kPortable;
}

// Chosen once on first use; tests may switch them.
std::atomic<Backend>& current() {
  static std::atomic<Backend> backend{best_backend()};
  return backend;
}

std::atomic<Backend>& current_block() {
  static std::atomic<Backend> backend{best_block_backend()};
  return backend;
}

}  // namespace

bool backend_supported(Backend backend) {
  switch (backend) {
    case Backend::kPortable: return true;
#if defined(ZINQ_BLAKE3_X86_KERNELS)
    case Backend::kSse41: return __builtin_cpu_supports("sse4.1");
    case Backend::kAvx2: return __builtin_cpu_supports("avx2");
    case Backend::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
    default: return false;
#endif
  }
  return false;
}

HashWideFn active_kernel() { return kernel_of(current().load(std::memory_order_relaxed)); }

ManyKernel active_many_kernel() {
  switch (current().load(std::memory_order_relaxed)) {
#if defined(ZINQ_BLAKE3_X86_KERNELS)
    case Backend::kSse41: return kManySse41;
    case Backend::kAvx2: return kManyAvx2;
    case Backend::kAvx512: return kManyAvx512;
#else
    case Backend::kSse41:
    case Backend::kAvx2:
    case Backend::kAvx512:
#endif
    case Backend::kPortable: break;
  }
  return {0, nullptr};
}

const BlockKernels& active_block_kernels() {
  return block_kernels_of(current_block().load(std::memory_order_relaxed));
}

void force_backend(Backend backend) {
  current().store(backend, std::memory_order_relaxed);
  current_block().store(backend, std::memory_order_relaxed);
}

void reset_backend() {
  current().store(best_backend(), std::memory_order_relaxed);
  current_block().store(best_block_backend(), std::memory_order_relaxed);
}

}  // namespace zinq::core::blake3_detail
