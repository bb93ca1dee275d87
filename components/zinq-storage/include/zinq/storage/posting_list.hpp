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
#include <set>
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

using PostingIds = std::set<blockstore::TermId>;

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
