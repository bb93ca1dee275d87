// The stored forms of a Dictionary. A dictionary whose single block would be at most
// kDictBlockLimit bytes is one "DICT" version-1 block; a larger one is a "DICT" version-2
// directory block holding the triple terms and naming "DKCK" chunk blocks of IRI entries, each
// at most kDictBlockLimit bytes unless one entry alone is larger. Byte layouts are in this
// component's README.md.
//
// serialize_dictionary and load_dictionary store and fetch through the block store one block
// at a time; the other functions are pure and are what those two are built from. Malformed
// blocks are storage read errors with fixed texts; custody client errors pass through
// unchanged. A failed load returns no partial dictionary. The dictionary and the store passed
// to a coroutine must outlive the returned awaitable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/shared_bytes.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/storage/dictionary.hpp>

namespace zinq::storage {

inline constexpr std::size_t kDictBlockLimit = 262144;

// One "DKCK" block with the ids of its first and last entry.
struct DictChunk {
  blockstore::Bytes bytes;
  blockstore::TermId first;
  blockstore::TermId last;
};

// A version-2 dictionary before its chunks are stored.
struct DictV2Parts {
  std::vector<DictChunk> chunks;
  blockstore::Bytes triple_section;  // u32 count and the 64-byte triple-term entries
  std::uint32_t iri_count = 0;
};

struct DictDirectoryEntry {
  blockstore::TermId first;
  blockstore::TermId last;
  blockstore::Cid cid;
  friend bool operator==(const DictDirectoryEntry&, const DictDirectoryEntry&) = default;
};

// A version-2 directory block read, with its triple terms already in `dictionary`.
struct DictV2Directory {
  Dictionary dictionary;
  std::uint32_t iri_count = 0;
  std::vector<DictDirectoryEntry> chunks;
};

// What serialize_dictionary stored: the "DICT" block's Cid and every Cid written, in write
// order (chunks first, the directory block last).
struct DictionaryWrite {
  blockstore::Cid cid;
  std::vector<blockstore::Cid> written;
};

template <class T>
using DictResult = std::expected<T, core::StorageError>;

// Sorts the entries and builds either the version-1 block or the version-2 parts. No I/O.
// Fails when a count or an IRI length exceeds its 32-bit field.
[[nodiscard]] DictResult<std::variant<blockstore::Bytes, DictV2Parts>> encode_dictionary(
    const Dictionary& dictionary);
// The version-2 directory block once the chunks' Cids are known; sized exactly.
[[nodiscard]] blockstore::Bytes write_dict_v2_header(
    std::uint32_t iri_count, std::span<const std::uint8_t> triple_section,
    std::span<const DictDirectoryEntry> directory);

// Encodes a copy of the dictionary on the runtime's blocking pool and stores the blocks. The
// caller's dictionary is left as it is, whatever happens.
[[nodiscard]] asio::awaitable<std::expected<DictionaryWrite, core::SystemError>>
serialize_dictionary(const Dictionary& dictionary, const blockstore::BlockStore& store);
// The same for a dictionary shared read-only (a context's, which a change after this call
// leaves alone: it goes to a layer of its own), encoded without a copy.
[[nodiscard]] asio::awaitable<std::expected<DictionaryWrite, core::SystemError>>
serialize_dictionary(std::shared_ptr<const Dictionary> dictionary,
                     const blockstore::BlockStore& store);

// Stores what encode_dictionary gave, as serialize_dictionary does once it has encoded.
[[nodiscard]] asio::awaitable<std::expected<DictionaryWrite, core::SystemError>>
store_encoded_dictionary(const std::variant<blockstore::Bytes, DictV2Parts>& encoded,
                         const blockstore::BlockStore& store);

// Fetches the "DICT" block under `cid` and, for version 2, its chunks in directory order.
[[nodiscard]] asio::awaitable<std::expected<Dictionary, core::SystemError>> load_dictionary(
    blockstore::Cid cid, const blockstore::BlockStore& store);

// The checks every reader of a "DICT" block makes first: length, magic, version 1 or 2.
[[nodiscard]] DictResult<std::uint8_t> check_dict_header(std::span<const std::uint8_t> bytes);
[[nodiscard]] DictResult<Dictionary> read_dict_v1_block(std::span<const std::uint8_t> bytes);
[[nodiscard]] DictResult<DictV2Directory> read_dict_v2_directory(
    std::span<const std::uint8_t> bytes);
// Adds a chunk's IRI entries to the dictionary.
[[nodiscard]] DictResult<void> read_dkck_chunk(std::span<const std::uint8_t> bytes,
                                               Dictionary& dictionary);
// Reads `count` IRI entries at the cursor into the dictionary and advances the cursor.
[[nodiscard]] DictResult<void> read_dict_entries(std::span<const std::uint8_t> bytes,
                                                 std::size_t& cursor, std::uint64_t count,
                                                 Dictionary& dictionary);
// Reads the triple-term section at the cursor (absent when fewer than 4 bytes remain).
[[nodiscard]] DictResult<void> read_triple_term_section(std::span<const std::uint8_t> bytes,
                                                        std::size_t& cursor,
                                                        Dictionary& dictionary);
[[nodiscard]] DictResult<std::uint32_t> dict_read_u32(std::span<const std::uint8_t> bytes,
                                                      std::size_t& cursor);

}  // namespace zinq::storage
