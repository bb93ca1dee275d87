// Internals of the BLAKE3 implementation shared by the hasher and the SIMD kernels: constants,
// the single-block compression function and the many-inputs-at-once interface the kernels
// implement. Not part of the component's contract.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zinq::core::blake3_detail {

using Words8 = std::array<std::uint32_t, 8>;

// The SIMD kernels are compiled with instruction-set flags, so they stay away from inline
// functions and templates shared with the rest of the program (std::array's accessors
// included): the linker keeps one copy of each, and the copy it keeps could carry AVX
// instructions into code that runs on any CPU. Plain arrays serve them instead.
//
// The initial chaining value of the plain mode (the SHA-256 IV), as a plain array and as the
// hasher's key type.
inline constexpr std::uint32_t kIvPlain[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u,
                                              0xA54FF53Au, 0x510E527Fu, 0x9B05688Cu,
                                              0x1F83D9ABu, 0x5BE0CD19u};
inline constexpr Words8 kIv = {kIvPlain[0], kIvPlain[1], kIvPlain[2], kIvPlain[3],
                               kIvPlain[4], kIvPlain[5], kIvPlain[6], kIvPlain[7]};

// Domain-separation flags, the last word of every compression.
enum Flag : std::uint8_t {
  kChunkStart = 1u << 0,
  kChunkEnd = 1u << 1,
  kParent = 1u << 2,
  kRoot = 1u << 3,
  kKeyedHash = 1u << 4,
  kDeriveKeyContext = 1u << 5,
  kDeriveKeyMaterial = 1u << 6,
};

inline constexpr int kRounds = 7;

// Message word order of every round: round 0 takes the words as they are and each further
// round applies the fixed permutation once more. Precomputing all seven saves the kernels from
// shuffling the message between rounds.
struct Schedule {
  std::uint8_t index[kRounds][16];
};
inline constexpr Schedule kSchedule = [] {
  constexpr std::uint8_t permutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule schedule{};
  for (std::uint8_t i = 0; i < 16; ++i) schedule.index[0][i] = i;
  for (int r = 1; r < kRounds; ++r)
    for (int i = 0; i < 16; ++i)
      schedule.index[r][i] = schedule.index[r - 1][permutation[i]];
  return schedule;
}();

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void store_le32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

// The full 16-word state after compressing one 64-byte block; words 0..7 are the next chaining
// value, all 16 are root output bytes.
std::array<std::uint32_t, 16> compress(const Words8& cv, const std::uint8_t* block,
                                       std::uint8_t block_len, std::uint64_t counter,
                                       std::uint8_t flags);

// Only the chaining value (the first half of `compress`).
Words8 compress_cv(const Words8& cv, const std::uint8_t* block, std::uint8_t block_len,
                   std::uint64_t counter, std::uint8_t flags);

// A batch of equally long inputs hashed side by side: `count` inputs, the i-th starting at
// `data + i * stride`, each `blocks` full 64-byte blocks long. Whole chunks use stride and
// length 1024 with an incrementing counter; parent nodes use stride 64, one block and counter 0
// (their input is two chaining values laid side by side). Input i's chaining value goes to
// `out + 32 * i`, little-endian. `out` must not overlap the input.
struct WideBatch {
  const std::uint8_t* data;
  std::size_t count;
  std::size_t stride;
  std::size_t blocks;
  const std::uint32_t* key;  // 8 words
  std::uint64_t counter;
  bool increment_counter;
  std::uint8_t flags;        // on every block
  std::uint8_t first_flags;  // added on the first block of each input
  std::uint8_t last_flags;   // added on the last block of each input
};

using HashWideFn = void (*)(const WideBatch& batch, std::uint8_t* out);

void hash_wide_portable(const WideBatch& batch, std::uint8_t* out);
// Defined by blake3.cmake on x86-64, where the kernel files get their instruction-set flags.
// Each kernel hands the inputs left over after its last full group to the next narrower one.
#if defined(ZINQ_BLAKE3_X86_KERNELS)
void hash_wide_sse41(const WideBatch& batch, std::uint8_t* out);
void hash_wide_avx2(const WideBatch& batch, std::uint8_t* out);
void hash_wide_avx512(const WideBatch& batch, std::uint8_t* out);
#endif

// The batch kernel every hasher uses: the widest this CPU runs, chosen on first use.
HashWideFn active_kernel();

// The same compression function for one input at a time, with the state in registers across
// the blocks of a chunk: what short inputs, the chunk in progress of an incremental hash,
// parent nodes and root output use. Plain arrays and integers only, so that the SIMD files can
// provide their own (see above). Chaining values are words in the CPU's order, outputs bytes.
struct BlockKernels {
  // Replaces `cv` with the chaining value after compressing `block`.
  void (*compress_cv)(std::uint32_t cv[8], const std::uint8_t* block, std::uint32_t block_len,
                      std::uint64_t counter, std::uint32_t flags);
  // Compresses `blocks` whole blocks of one chunk from `data` into `cv`; `first_flags` are
  // added on the first of them only.
  void (*compress_blocks)(std::uint32_t cv[8], const std::uint8_t* data, std::size_t blocks,
                          std::uint64_t counter, std::uint32_t flags, std::uint32_t first_flags);
  // The 64 bytes of root output that `counter` numbers (flags must include the root flag).
  void (*root_block)(const std::uint32_t cv[8], const std::uint8_t* block,
                     std::uint32_t block_len, std::uint64_t counter, std::uint32_t flags,
                     std::uint8_t out[64]);
  // The 32-byte hash of an input of at most one chunk, `flags` being the mode's.
  void (*hash_short)(const std::uint32_t key[8], const std::uint8_t* data, std::size_t len,
                     std::uint32_t flags, std::uint8_t out[32]);
};

extern const BlockKernels kBlockPortable;
#if defined(ZINQ_BLAKE3_X86_KERNELS)
extern const BlockKernels kBlockSse41;
extern const BlockKernels kBlockAvx2;
extern const BlockKernels kBlockAvx512;
#endif

// The block kernels every hasher and one-shot hash uses, chosen on first use: those of the
// batch kernel's instruction set, unless this CPU runs the portable ones faster.
const BlockKernels& active_block_kernels();

// Short inputs of any lengths side by side, one per lane: `count` inputs (at most the kernel's
// lanes), the i-th `len[i]` <= 1024 bytes long at `data[i]`, each hashed whole as the root of
// its own tree in the mode of `key` and `flags`. Input i's 32-byte hash goes to `out + 32 * i`.
// Lanes whose input has ended keep their result while the longer ones go on, so a group costs
// as many compressions as its longest input has blocks.
struct ShortBatch {
  const std::uint8_t* const* data;
  const std::size_t* len;
  std::size_t count;
  const std::uint32_t* key;  // 8 words
  std::uint32_t flags;
};

struct ManyKernel {
  std::size_t lanes;  // 0: none, hash one at a time
  void (*hash)(const ShortBatch& batch, std::uint8_t* out);
};

#if defined(ZINQ_BLAKE3_X86_KERNELS)
extern const ManyKernel kManySse41;
extern const ManyKernel kManyAvx2;
extern const ManyKernel kManyAvx512;
#endif

// The many-inputs kernel of the batch kernel's instruction set.
ManyKernel active_many_kernel();

// The kernels, narrowest first.
enum class Backend : std::uint8_t { kPortable, kSse41, kAvx2, kAvx512 };

// For tests and benchmarks: whether this CPU (and build) can run `backend`.
bool backend_supported(Backend backend);
// For tests and benchmarks: makes every hasher use `backend` (which must be supported) from
// now on, for both batch and block kernels. Not synchronised with hashing in progress on
// other threads.
void force_backend(Backend backend);
// For tests and benchmarks: back to the widest supported backend.
void reset_backend();

}  // namespace zinq::core::blake3_detail
