// BLAKE3: plain hash, keyed hash, key derivation and extendable output, one-shot and
// incremental. Written from the BLAKE3 paper's algorithm; every content id, term id and
// checksum of the system goes through it.
//
// A Blake3Hasher is a value: copy it to fork a running hash. It is not safe to share one
// hasher between threads without a lock; distinct hashers are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zinq::core {

inline constexpr std::size_t kBlake3OutLen = 32;
inline constexpr std::size_t kBlake3KeyLen = 32;
inline constexpr std::size_t kBlake3BlockLen = 64;
inline constexpr std::size_t kBlake3ChunkLen = 1024;

using Blake3Digest = std::array<std::uint8_t, kBlake3OutLen>;
using Blake3Key = std::array<std::uint8_t, kBlake3KeyLen>;

class Blake3Hasher {
 public:
  // Plain (unkeyed) hashing.
  Blake3Hasher();
  // Keyed hashing (the MAC mode).
  [[nodiscard]] static Blake3Hasher keyed(const Blake3Key& key);
  // Key derivation: `context` should be a hard-coded, globally unique string.
  [[nodiscard]] static Blake3Hasher derive_key(std::string_view context);

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);

  // Finalizing does not consume the hasher: more input may follow.
  [[nodiscard]] Blake3Digest finalize() const;
  // Extendable output: fills `out` with the output stream starting at byte `seek`.
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;

  // Back to the empty input, keeping the mode and key.
  void reset();

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t chunk_counter;
    std::array<std::uint8_t, kBlake3BlockLen> block;
    std::uint8_t block_len;
    std::uint8_t blocks_compressed;
    std::uint8_t flags;
  };

  Blake3Hasher(const std::array<std::uint32_t, 8>& key_words, std::uint8_t flags);
  // Feeds bytes that fit in the chunk in progress.
  void absorb_into_chunk(std::span<const std::uint8_t> data);
  // Merges completed sibling subtrees on the stack until it holds one entry per set bit of
  // `total_chunks`; called only once more input is known to follow them.
  void merge_stack(std::uint64_t total_chunks);
  // update's loop over whole subtrees for a large input, the subtrees hashed on a few threads;
  // returns the input left.
  std::span<const std::uint8_t> update_side_by_side(std::span<const std::uint8_t> data);

  std::array<std::uint32_t, 8> key_;
  ChunkState chunk_;
  // Chaining values of completed subtrees, largest first: one per level of the tree (2^54
  // chunks at most) plus one pair whose merge waits for more input, since it may be the root.
  std::array<std::array<std::uint32_t, 8>, 55> cv_stack_;
  std::uint8_t cv_stack_len_;
  std::uint8_t flags_;
};

// One-shot forms.
[[nodiscard]] Blake3Digest blake3(std::span<const std::uint8_t> data);
[[nodiscard]] Blake3Digest blake3(std::string_view data);
[[nodiscard]] Blake3Digest blake3_keyed(const Blake3Key& key, std::span<const std::uint8_t> data);
[[nodiscard]] Blake3Digest blake3_derive_key(std::string_view context,
                                             std::span<const std::uint8_t> key_material);

// Many independent plain hashes: out[i] = blake3(inputs[i]), `out` as long as `inputs`. Inputs
// of one chunk (1024 bytes) or less are hashed side by side, one per SIMD lane, in groups of
// about equal length; longer ones one at a time. For batches of blocks, such as those a commit
// writes, this costs a fraction of hashing them one by one.
void blake3_many(std::span<const std::span<const std::uint8_t>> inputs,
                 std::span<Blake3Digest> out);

}  // namespace zinq::core
