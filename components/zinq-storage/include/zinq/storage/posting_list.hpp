// PostingList: the set of 16-byte ids one key of a term index points to, and its stored form.
//
// A list of at most LARGE_POSTING_THRESHOLD ids is one "PLST" version-1 block holding the ids.
// A larger one is a "PLST" version-3 block (a bloom filter over the ids and a directory of
// chunks) naming "PLCK" chunk blocks of POSTING_CHUNK_IDS ids each, the last holding the rest.
// Version 2 (a directory without bloom filter) is read, never written. The byte layouts are in
// this component's README.md.
//
// write_posting_list and read_posting_block are the one writer and the one reader; the pure
// functions below them parse single blocks and are what they are built from. Failures are
// storage errors ("block store read error: ..." / "block not found: ..."); the custody client's
// own errors pass through unchanged. Nothing here is shared between calls. The list and the
// store passed to a coroutine must outlive the returned awaitable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <initializer_list>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/shared_bytes.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/storage/bloom_filter.hpp>

namespace zinq::storage {

inline constexpr std::size_t LARGE_POSTING_THRESHOLD = 256;
inline constexpr std::size_t POSTING_CHUNK_IDS = 1024;

// The ids of one list: a flat array, ascending by unsigned byte order, without duplicates.
// Look-ups are binary searches; an insertion or removal in the middle moves the ids after it,
// so callers changing many ids at once collect them and merge them in one pass (the term
// index keeps an append buffer for that).
class PostingIds {
 public:
  using value_type = blockstore::TermId;
  using const_iterator = std::vector<blockstore::TermId>::const_iterator;
  using iterator = const_iterator;
  using size_type = std::size_t;

  PostingIds() = default;
  PostingIds(std::initializer_list<blockstore::TermId> ids)
      : PostingIds(std::vector<blockstore::TermId>(ids)) {}
  template <class It>
  PostingIds(It first, It last) : PostingIds(std::vector<blockstore::TermId>(first, last)) {}
  // Sorts the ids and drops repeats.
  explicit PostingIds(std::vector<blockstore::TermId> ids);
  // Takes ids already ascending and without duplicates, as they are.
  [[nodiscard]] static PostingIds from_sorted(std::vector<blockstore::TermId> ids) {
    PostingIds out;
    out.ids_ = std::move(ids);
    return out;
  }

  [[nodiscard]] const_iterator begin() const noexcept { return ids_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return ids_.end(); }
  [[nodiscard]] auto rbegin() const noexcept { return ids_.rbegin(); }
  [[nodiscard]] auto rend() const noexcept { return ids_.rend(); }
  [[nodiscard]] std::size_t size() const noexcept { return ids_.size(); }
  [[nodiscard]] bool empty() const noexcept { return ids_.empty(); }
  [[nodiscard]] const blockstore::TermId& front() const { return ids_.front(); }
  [[nodiscard]] const blockstore::TermId& back() const { return ids_.back(); }
  [[nodiscard]] std::span<const blockstore::TermId> span() const noexcept { return ids_; }
  [[nodiscard]] const std::vector<blockstore::TermId>& vector() const noexcept { return ids_; }
  // Bytes held, counting the array's spare capacity.
  [[nodiscard]] std::size_t heap_bytes() const noexcept {
    return ids_.capacity() * sizeof(blockstore::TermId);
  }

  [[nodiscard]] bool contains(const blockstore::TermId& id) const;
  [[nodiscard]] std::size_t count(const blockstore::TermId& id) const { return contains(id); }
  // Adds one id where it belongs; false when it was there.
  std::pair<const_iterator, bool> insert(const blockstore::TermId& id);
  // The id is a hint only, kept for set-like callers; the id goes where it belongs.
  const_iterator insert(const_iterator, const blockstore::TermId& id) { return insert(id).first; }
  // Adds every id of the range, in one merge.
  template <class It>
  void insert(It first, It last) {
    unite(std::vector<blockstore::TermId>(first, last));
  }
  // Adds the ids (any order, repeats allowed) in one merge.
  void unite(std::vector<blockstore::TermId> more);
  // Removes the ids (any order, repeats allowed) in one pass.
  void subtract(std::vector<blockstore::TermId> gone);
  std::size_t erase(const blockstore::TermId& id);
  void clear() noexcept { ids_.clear(); }
  void reserve(std::size_t n) { ids_.reserve(n); }
  // Appends an id larger than every id held (the caller knows it is).
  void push_back_ordered(const blockstore::TermId& id) { ids_.push_back(id); }
  [[nodiscard]] std::vector<blockstore::TermId> release() && { return std::move(ids_); }

  friend bool operator==(const PostingIds&, const PostingIds&) = default;

 private:
  std::vector<blockstore::TermId> ids_;
};

struct PostingList {
  // Present only on a list read from a version-3 block.
  std::optional<BloomFilter> bloom;
  // Ascending by unsigned byte order, without duplicates.
  PostingIds ids;

  friend bool operator==(const PostingList&, const PostingList&) = default;
};

// One chunk of a large list: its smallest and largest id and the Cid of its "PLCK" block.
struct PostingDirectoryEntry {
  blockstore::TermId first;
  blockstore::TermId last;
  blockstore::Cid cid;
  friend bool operator==(const PostingDirectoryEntry&, const PostingDirectoryEntry&) = default;
};

// What a write stored: the "PLST" block's Cid and every Cid written, in write order (chunks
// first, the "PLST" block last).
struct PostingWrite {
  blockstore::Cid cid;
  std::vector<blockstore::Cid> written;
};

// A "PLST" block with its header read: version 1 carries the ids, versions 2 and 3 a chunk
// directory (version 3 also the bloom filter).
struct ParsedPostingBlock {
  std::uint8_t version = 0;
  PostingIds ids;
  std::optional<BloomFilter> bloom;
  std::vector<PostingDirectoryEntry> directory;
};

template <class T>
using StorageResult = std::expected<T, core::StorageError>;

// The version-1 block of the list's ids (9 + 16n bytes). Fails beyond 2^32 - 1 ids.
[[nodiscard]] StorageResult<blockstore::Bytes> encode_posting_v1(const PostingList& list);
// The same block of ascending, duplicate-free ids.
[[nodiscard]] StorageResult<blockstore::Bytes> encode_posting_v1(
    std::span<const blockstore::TermId> ids);
// One "PLCK" block of the given ascending ids.
[[nodiscard]] StorageResult<blockstore::Bytes> encode_plck_chunk(
    std::span<const blockstore::TermId> ids);
// The version-3 block: the total id count, the filter's bytes and the chunk directory.
[[nodiscard]] StorageResult<blockstore::Bytes> encode_posting_v3(
    std::uint64_t id_count, const BloomFilter& bloom,
    std::span<const PostingDirectoryEntry> directory);

// Stores the list (version 1 up to LARGE_POSTING_THRESHOLD ids, else chunks and version 3),
// the chunks as one batch, then the "PLST" block. A failing put ends the write; chunks already
// stored stay stored.
[[nodiscard]] asio::awaitable<std::expected<PostingWrite, core::SystemError>> write_posting_list(
    const PostingList& list, const blockstore::BlockStore& store);
// The same for ascending, duplicate-free ids held in a flat array.
[[nodiscard]] asio::awaitable<std::expected<PostingWrite, core::SystemError>> write_posting_list(
    std::span<const blockstore::TermId> ids, const blockstore::BlockStore& store);
// The same, given the "PLST" block the key held before (parsed). When the chunks written
// are that block's chunks, its bloom filter is the one the ids give and is taken rather than
// built again; the blocks stored are the same either way.
[[nodiscard]] asio::awaitable<std::expected<PostingWrite, core::SystemError>> write_posting_list(
    const PostingList& list, const blockstore::BlockStore& store,
    const ParsedPostingBlock& before);

namespace detail {
class BloomSeedCache;
// The same, with the block it replaces when `before` is given, a large list's filter built
// from the seeds `cache` keeps for the list's key: the same blocks, fewer hashes.
[[nodiscard]] asio::awaitable<std::expected<PostingWrite, core::SystemError>>
write_posting_list_cached(const PostingList& list, const blockstore::BlockStore& store,
                          const ParsedPostingBlock* before, BloomSeedCache& cache,
                          const blockstore::TermId& key);
}  // namespace detail

// Fetches the list stored under `cid` with all its chunks. Returns no partial list.
[[nodiscard]] asio::awaitable<std::expected<PostingList, core::SystemError>> read_posting_block(
    blockstore::Cid cid, const blockstore::BlockStore& store);

// Fetches the chunks one after another, in directory order, adding their ids to `ids`.
[[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> load_posting_chunks(
    std::span<const PostingDirectoryEntry> directory, PostingIds& ids,
    const blockstore::BlockStore& store);

// Reads a "PLST" block of any version without fetching chunks.
[[nodiscard]] StorageResult<ParsedPostingBlock> parse_posting_block(
    std::span<const std::uint8_t> bytes);
// The ids of a version-1 block.
[[nodiscard]] StorageResult<PostingIds> read_posting_ids(std::span<const std::uint8_t> bytes);
// Adds a "PLCK" chunk's ids to `ids`.
[[nodiscard]] StorageResult<void> read_plck_chunk(std::span<const std::uint8_t> bytes,
                                                  PostingIds& ids);
// The `count` 64-byte directory entries starting at `offset`.
[[nodiscard]] StorageResult<std::vector<PostingDirectoryEntry>> read_chunk_directory(
    std::span<const std::uint8_t> bytes, std::size_t offset, std::uint32_t count);
[[nodiscard]] StorageResult<std::uint32_t> posting_read_u32(std::span<const std::uint8_t> bytes,
                                                            std::size_t offset);

}  // namespace zinq::storage
