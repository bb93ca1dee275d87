#include "zinq/core/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include <zinq/core/run_parts.hpp>

#include "blake3_internal.hpp"

namespace zinq::core {
namespace {

using namespace blake3_detail;

// Whole subtrees of up to this many chunks are hashed in one go through the batch kernel:
// large enough to keep the widest kernel busy on every tree level but the top few, small
// enough for their chaining values to live on the stack.
constexpr std::size_t kMaxSubtreeChunks = 64;
// Inputs of at least this many bytes have their largest subtrees hashed on a few threads.
constexpr std::size_t kSideBySideBytes = std::size_t{1} << 20;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Words8 words_of(const std::array<std::uint8_t, 32>& bytes) {
  Words8 words;
  for (int i = 0; i < 8; ++i) words[i] = load_le32(bytes.data() + 4 * i);
  return words;
}

// Everything needed to run the last compression of a node: as a child it gives its chaining
// value, as the root it gives as many output bytes as wanted.
struct Output {
  Words8 input_cv;
  std::array<std::uint8_t, kBlake3BlockLen> block;
  std::uint64_t counter;
  std::uint8_t block_len;
  std::uint8_t flags;

  Words8 chaining_value() const {
    Words8 cv = input_cv;
    active_block_kernels().compress_cv(cv.data(), block.data(), block_len, counter, flags);
    return cv;
  }

  // The root output stream from byte `seek` on; the counter of a root compression numbers
  // 64-byte output blocks. Whole output blocks are written in place.
  void root_bytes(std::span<std::uint8_t> out, std::uint64_t seek) const {
    const BlockKernels& kernels = active_block_kernels();
    const std::uint32_t root_flags = flags | kRoot;
    std::uint64_t block_index = seek / kBlake3BlockLen;
    std::size_t skip = seek % kBlake3BlockLen;
    std::size_t done = 0;
    while (done < out.size()) {
      const std::size_t take = std::min(out.size() - done, kBlake3BlockLen - skip);
      if (take == kBlake3BlockLen) {
        kernels.root_block(input_cv.data(), block.data(), block_len, block_index, root_flags,
                           out.data() + done);
      } else {
        std::uint8_t bytes[kBlake3BlockLen];
        kernels.root_block(input_cv.data(), block.data(), block_len, block_index, root_flags,
                           bytes);
        std::memcpy(out.data() + done, bytes + skip, take);
      }
      done += take;
      skip = 0;
      ++block_index;
    }
  }
};

Output parent_output(const Words8& left, const Words8& right, const Words8& key,
                     std::uint8_t flags) {
  Output out{key, {}, 0, kBlake3BlockLen, static_cast<std::uint8_t>(flags | kParent)};
  for (int i = 0; i < 8; ++i) {
    store_le32(out.block.data() + 4 * i, left[i]);
    store_le32(out.block.data() + 32 + 4 * i, right[i]);
  }
  return out;
}

// Hashes the complete subtree over `chunks` whole chunks (a power of two, at most
// kMaxSubtreeChunks) whose first chunk has index `counter`: all chunks side by side, then each
// level of parents side by side. Stops short of the subtree's own root, which could be the
// root of the whole input: writes the chaining values of its two children to `out` (or of
// the single chunk) and returns how many it wrote.
std::size_t subtree_children(const std::uint8_t* data, std::size_t chunks, std::uint64_t counter,
                             const Words8& key, std::uint8_t flags, Words8 out[2]) {
  const HashWideFn hash_wide = active_kernel();
  std::uint8_t level_a[kMaxSubtreeChunks * kBlake3OutLen];
  std::uint8_t level_b[kMaxSubtreeChunks / 2 * kBlake3OutLen];
  hash_wide({data, chunks, kBlake3ChunkLen, kBlake3ChunkLen / kBlake3BlockLen, key.data(),
                    counter, true, flags, kChunkStart, kChunkEnd},
                   level_a);
  std::uint8_t* cvs = level_a;
  std::uint8_t* next = level_b;
  std::size_t n = chunks;
  for (; n > 2; n /= 2) {
    hash_wide({cvs, n / 2, 2 * kBlake3OutLen, 1, key.data(), 0, false,
                      static_cast<std::uint8_t>(flags | kParent), 0, 0},
                     next);
    std::swap(cvs, next);
  }
  for (std::size_t c = 0; c < n; ++c)
    for (int i = 0; i < 8; ++i) out[c][i] = load_le32(cvs + kBlake3OutLen * c + 4 * i);
  return n;
}

// The whole hash of an input of at most one chunk, in one call of the block kernel: no hasher
// state, whole blocks read in place.
Blake3Digest hash_short(const std::uint32_t* key, std::span<const std::uint8_t> data,
                        std::uint8_t flags) {
  Blake3Digest digest;
  active_block_kernels().hash_short(key, data.data(), data.size(), flags, digest.data());
  return digest;
}

Output chunk_output(const Words8& cv, const std::array<std::uint8_t, kBlake3BlockLen>& block,
                    std::uint64_t counter, std::uint8_t block_len, std::uint8_t blocks_compressed,
                    std::uint8_t flags) {
  const int start = blocks_compressed == 0 ? kChunkStart : 0;
  return {cv, block, counter, block_len, static_cast<std::uint8_t>(flags | kChunkEnd | start)};
}

}  // namespace

Blake3Hasher::Blake3Hasher() : Blake3Hasher(kIv, 0) {}

Blake3Hasher::Blake3Hasher(const std::array<std::uint32_t, 8>& key_words, std::uint8_t flags)
    : key_(key_words), chunk_{}, cv_stack_{}, cv_stack_len_(0), flags_(flags) {
  reset();
}

Blake3Hasher Blake3Hasher::keyed(const Blake3Key& key) {
  return Blake3Hasher(words_of(key), kKeyedHash);
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  if (context.size() <= kBlake3ChunkLen)
    return Blake3Hasher(words_of(hash_short(kIvPlain, bytes_of(context), kDeriveKeyContext)),
                        kDeriveKeyMaterial);
  Blake3Hasher context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  return Blake3Hasher(words_of(context_hasher.finalize()), kDeriveKeyMaterial);
}

void Blake3Hasher::reset() {
  chunk_ = ChunkState{key_, 0, {}, 0, 0, flags_};
  cv_stack_len_ = 0;
}

void Blake3Hasher::absorb_into_chunk(std::span<const std::uint8_t> data) {
  ChunkState& c = chunk_;
  const BlockKernels& kernels = active_block_kernels();
  while (!data.empty()) {
    // A full block is compressed only once more bytes arrive: the chunk's last block carries
    // the end flag (and, for a one-chunk input, the root flag).
    if (c.block_len == kBlake3BlockLen) {
      const std::uint32_t start = c.blocks_compressed == 0 ? kChunkStart : 0;
      kernels.compress_cv(c.cv.data(), c.block.data(), kBlake3BlockLen, c.chunk_counter,
                          c.flags | start);
      ++c.blocks_compressed;
      // A short last block is hashed zero-padded.
      c.block.fill(0);
      c.block_len = 0;
    }
    if (c.block_len == 0 && data.size() > kBlake3BlockLen) {
      // Whole blocks with more input after them need no copy.
      const std::size_t blocks = (data.size() - 1) / kBlake3BlockLen;
      kernels.compress_blocks(c.cv.data(), data.data(), blocks, c.chunk_counter, c.flags,
                              c.blocks_compressed == 0 ? kChunkStart : 0);
      c.blocks_compressed = static_cast<std::uint8_t>(c.blocks_compressed + blocks);
      data = data.subspan(blocks * kBlake3BlockLen);
    }
    std::size_t take = std::min(data.size(), kBlake3BlockLen - c.block_len);
    std::memcpy(c.block.data() + c.block_len, data.data(), take);
    c.block_len = static_cast<std::uint8_t>(c.block_len + take);
    data = data.subspan(take);
  }
}

void Blake3Hasher::merge_stack(std::uint64_t total_chunks) {
  // The stack holds the binary decomposition of the chunks done so far, largest subtree
  // first, except that the newest entries may not have been carried yet: merging the top two
  // while there are too many entries is exactly that carry.
  const auto wanted = static_cast<std::size_t>(std::popcount(total_chunks));
  while (cv_stack_len_ > wanted) {
    Output parent =
        parent_output(cv_stack_[cv_stack_len_ - 2], cv_stack_[cv_stack_len_ - 1], key_, flags_);
    cv_stack_len_ -= 1;
    cv_stack_[cv_stack_len_ - 1] = parent.chaining_value();
  }
}

void Blake3Hasher::update(std::span<const std::uint8_t> data) {
  const std::size_t in_chunk =
      static_cast<std::size_t>(chunk_.blocks_compressed) * kBlake3BlockLen + chunk_.block_len;
  if (in_chunk > 0) {
    std::size_t take = std::min(data.size(), kBlake3ChunkLen - in_chunk);
    absorb_into_chunk(data.first(take));
    data = data.subspan(take);
    if (data.empty()) return;
    // The chunk is full and more input follows, so neither it nor anything before it is the
    // root.
    const ChunkState& c = chunk_;
    Words8 cv = chunk_output(c.cv, c.block, c.chunk_counter, c.block_len, c.blocks_compressed,
                             c.flags).chaining_value();
    merge_stack(c.chunk_counter);
    cv_stack_[cv_stack_len_++] = cv;
    chunk_ = ChunkState{key_, c.chunk_counter + 1, {}, 0, 0, flags_};
  }
  // Whole subtrees, as large as the alignment of the chunk counter and the input allow. The
  // last chunk of this call stays in the chunk state unless it closes a subtree of two or
  // more chunks; either way the input's root is never reduced to a bare chaining value.
  while (data.size() > kBlake3ChunkLen) {
    const std::uint64_t counter = chunk_.chunk_counter;
    if (counter % kMaxSubtreeChunks == 0 && data.size() >= kSideBySideBytes) {
      data = update_side_by_side(data);
      continue;
    }
    std::size_t chunks = 1;
    while (chunks * 2 <= kMaxSubtreeChunks && counter % (chunks * 2) == 0 &&
           chunks * 2 * kBlake3ChunkLen <= data.size())
      chunks *= 2;
    merge_stack(counter);
    Words8 children[2];
    const std::size_t n = subtree_children(data.data(), chunks, counter, key_, flags_, children);
    for (std::size_t i = 0; i < n; ++i) cv_stack_[cv_stack_len_++] = children[i];
    chunk_ = ChunkState{key_, counter + chunks, {}, 0, 0, flags_};
    data = data.subspan(chunks * kBlake3ChunkLen);
  }
  if (data.empty()) return;
  // A chunk follows the stack now, so a pair left unmerged above is not the root: carry it,
  // or finalizing would fold the chunk into the wrong subtree.
  merge_stack(chunk_.chunk_counter);
  absorb_into_chunk(data);
}

std::span<const std::uint8_t> Blake3Hasher::update_side_by_side(
    std::span<const std::uint8_t> data) {
  // The largest subtrees, as many as the input holds whole: each is the one the loop of update
  // would take in its turn (the counter stays aligned to them), so their children are hashed
  // side by side and then go on the stack one subtree after another, as the loop would put
  // them there.
  constexpr std::size_t kSubtreeBytes = kMaxSubtreeChunks * kBlake3ChunkLen;
  constexpr std::size_t kParts = 4;
  const std::uint64_t counter = chunk_.chunk_counter;
  const std::size_t count = data.size() / kSubtreeBytes;
  std::vector<std::array<Words8, 2>> children(count);
  std::vector<std::size_t> sizes(count);
  for_each_in_parts(count, std::min(kParts, count), [&](std::size_t r) {
    sizes[r] = subtree_children(data.data() + r * kSubtreeBytes, kMaxSubtreeChunks,
                                counter + r * kMaxSubtreeChunks, key_, flags_, children[r].data());
  });
  for (std::size_t r = 0; r < count; ++r) {
    merge_stack(counter + r * kMaxSubtreeChunks);
    for (std::size_t i = 0; i < sizes[r]; ++i) cv_stack_[cv_stack_len_++] = children[r][i];
  }
  chunk_ = ChunkState{key_, counter + count * kMaxSubtreeChunks, {}, 0, 0, flags_};
  return data.subspan(count * kSubtreeBytes);
}

void Blake3Hasher::update(std::string_view data) { update(bytes_of(data)); }

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const {
  const ChunkState& c = chunk_;
  std::size_t i = cv_stack_len_;
  Output node;
  if (c.blocks_compressed > 0 || c.block_len > 0 || i == 0) {
    node = chunk_output(c.cv, c.block, c.chunk_counter, c.block_len, c.blocks_compressed,
                        c.flags);
  } else {
    // The input ended with a whole subtree, whose two children are the top of the stack.
    node = parent_output(cv_stack_[i - 2], cv_stack_[i - 1], key_, flags_);
    i -= 2;
  }
  // Fold the right edge of the tree: each completed subtree on the stack, smallest first, is
  // the left sibling of everything after it; the final parent is the root.
  for (; i > 0; --i) node = parent_output(cv_stack_[i - 1], node.chaining_value(), key_, flags_);
  node.root_bytes(out, seek);
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest digest;
  finalize_xof(digest);
  return digest;
}

// Almost everything the database hashes (term ids, page and index blocks) is one chunk or
// less, which the one-shot forms hash without building a hasher.

Blake3Digest blake3(std::span<const std::uint8_t> data) {
  if (data.size() <= kBlake3ChunkLen) return hash_short(kIvPlain, data, 0);
  Blake3Hasher hasher;
  hasher.update(data);
  return hasher.finalize();
}

Blake3Digest blake3(std::string_view data) { return blake3(bytes_of(data)); }

Blake3Digest blake3_keyed(const Blake3Key& key, std::span<const std::uint8_t> data) {
  if (data.size() <= kBlake3ChunkLen) return hash_short(words_of(key).data(), data, kKeyedHash);
  Blake3Hasher hasher = Blake3Hasher::keyed(key);
  hasher.update(data);
  return hasher.finalize();
}

void blake3_many(std::span<const std::span<const std::uint8_t>> inputs,
                 std::span<Blake3Digest> out) {
  const ManyKernel many = active_many_kernel();
  if (many.lanes < 2) {
    for (std::size_t i = 0; i < inputs.size(); ++i) out[i] = blake3(inputs[i]);
    return;
  }
  // Short inputs ordered by their number of blocks (a counting sort), so that the lanes of a
  // group finish together; the rest hashed on their own.
  constexpr std::size_t kMaxBlocks = kBlake3ChunkLen / kBlake3BlockLen;
  std::array<std::size_t, kMaxBlocks + 1> starts{};
  const auto blocks_of = [](std::size_t len) {
    return len == 0 ? std::size_t{1} : (len + kBlake3BlockLen - 1) / kBlake3BlockLen;
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].size() <= kBlake3ChunkLen) {
      ++starts[blocks_of(inputs[i].size())];
    } else {
      out[i] = blake3(inputs[i]);
    }
  }
  std::size_t shorts = 0;
  for (std::size_t& s : starts) {
    const std::size_t n = s;
    s = shorts;
    shorts += n;
  }
  std::vector<std::size_t> order(shorts);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i].size() <= kBlake3ChunkLen) order[starts[blocks_of(inputs[i].size())]++] = i;

  constexpr std::size_t kMaxLanes = 16;
  const std::uint8_t* data[kMaxLanes];
  std::size_t len[kMaxLanes];
  std::uint8_t digests[kMaxLanes * kBlake3OutLen];
  for (std::size_t at = 0; at < shorts; at += many.lanes) {
    const std::size_t count = std::min(many.lanes, shorts - at);
    if (count == 1) {
      out[order[at]] = blake3(inputs[order[at]]);
      break;
    }
    for (std::size_t k = 0; k < count; ++k) {
      data[k] = inputs[order[at + k]].data();
      len[k] = inputs[order[at + k]].size();
    }
    many.hash({data, len, count, kIvPlain, 0}, digests);
    for (std::size_t k = 0; k < count; ++k)
      std::memcpy(out[order[at + k]].data(), digests + kBlake3OutLen * k, kBlake3OutLen);
  }
}

Blake3Digest blake3_derive_key(std::string_view context,
                               std::span<const std::uint8_t> key_material) {
  if (context.size() <= kBlake3ChunkLen && key_material.size() <= kBlake3ChunkLen) {
    const Words8 key = words_of(hash_short(kIvPlain, bytes_of(context), kDeriveKeyContext));
    return hash_short(key.data(), key_material, kDeriveKeyMaterial);
  }
  Blake3Hasher hasher = Blake3Hasher::derive_key(context);
  hasher.update(key_material);
  return hasher.finalize();
}

}  // namespace zinq::core
