/*
 * Decodes stored posting lists back into id sets. A head block is checked and parsed by version:
 * version 1 carries its ids inline, while versions 2 and 3 carry a directory of chunk blocks,
 * preceded in version 3 by a bloom filter. Reading a whole list fetches the head, then each chunk
 * the directory names, and gathers the ids in one set. Lengths taken from a block are checked
 * against its size before the data they cover is read, and a failure comes back as a storage
 * error.
 */
#include "zinq/storage/posting_list.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "little_endian.hpp"
#include "posting_format.hpp"

namespace zinq::storage {
namespace {

using blockstore::TermId;

core::StorageError read_error(std::string text) {
  return core::StorageError::Read{std::move(text)};
}

// Adds `count` ids stored from `offset` on; the caller has checked that they fit.
void add_ids(std::span<const std::uint8_t> bytes, std::size_t offset, std::uint64_t count,
             PostingIds& ids) {
  std::vector<TermId> read(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::memcpy(read[i].bytes.data(), bytes.data() + offset + i * detail::kIdSize,
                detail::kIdSize);
  }
  // Stored ids are ascending; a block that is not still reads as the set of its ids.
  ids.unite(std::move(read));
}

core::StorageError not_found(const blockstore::Cid& cid) {
  return core::StorageError::BlockNotFound{blockstore::cid_hex(cid)};
}

}  // namespace

StorageResult<std::uint32_t> posting_read_u32(std::span<const std::uint8_t> bytes,
                                              std::size_t offset) {
  // The offset is tested first because the subtraction is unsigned and would wrap for an offset
  // past the end.
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    return std::unexpected(read_error("posting list block: unexpected end of data"));
  }
  return detail::load_u32(bytes, offset);
}

// Checks neither magic nor version; parse_posting_block has done so before it calls this.
StorageResult<PostingIds> read_posting_ids(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 8) return std::unexpected(read_error("PLST v1 block too short for header"));
  // Held in 64 bits so that the size computed below cannot wrap. Three ids need 9 + 16 * 3 = 57
  // bytes; bytes beyond that are ignored.
  const std::uint64_t n = detail::load_u32(bytes, 5);
  if (bytes.size() < detail::kCountedHeaderSize + detail::kIdSize * n) {
    return std::unexpected(read_error("PLST v1 block truncated"));
  }
  PostingIds ids;
  add_ids(bytes, detail::kCountedHeaderSize, n, ids);
  return ids;
}

// Adds the chunk's ids to those already in the set, so one set can collect many chunks. Every
// check comes before the first id is added, so a rejected chunk leaves the set as it was.
StorageResult<void> read_plck_chunk(std::span<const std::uint8_t> bytes, PostingIds& ids) {
  if (bytes.size() <= 8) return std::unexpected(read_error("PLCK block too short"));
  if (std::memcmp(bytes.data(), detail::kPlckMagic, 4) != 0) {
    return std::unexpected(read_error("PLCK block: invalid magic"));
  }
  if (bytes[4] != detail::kPlckVersion) {
    return std::unexpected(
        read_error("PLCK block: unsupported version " + std::to_string(bytes[4])));
  }
  const std::uint64_t k = detail::load_u32(bytes, 5);
  if (bytes.size() < detail::kCountedHeaderSize + detail::kIdSize * k) {
    return std::unexpected(read_error("PLCK block truncated"));
  }
  add_ids(bytes, detail::kCountedHeaderSize, k, ids);
  return {};
}

StorageResult<std::vector<PostingDirectoryEntry>> read_chunk_directory(
    std::span<const std::uint8_t> bytes, std::size_t offset, std::uint32_t count) {
  // Checked before the entries are allocated, so a count the block cannot back never sizes the
  // vector.
  if (offset > bytes.size() ||
      bytes.size() - offset < static_cast<std::uint64_t>(count) * detail::kDirectoryEntrySize) {
    return std::unexpected(read_error("PLST chunk directory truncated"));
  }
  std::vector<PostingDirectoryEntry> entries(count);
  std::size_t pos = offset;
  // An entry is 64 bytes: first id (16), last id (16), then the chunk's cid (32).
  for (PostingDirectoryEntry& e : entries) {
    std::memcpy(e.first.bytes.data(), bytes.data() + pos, 16);
    std::memcpy(e.last.bytes.data(), bytes.data() + pos + 16, 16);
    std::memcpy(e.cid.bytes.data(), bytes.data() + pos + 32, 32);
    pos += detail::kDirectoryEntrySize;
  }
  return entries;
}

StorageResult<ParsedPostingBlock> parse_posting_block(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 4) return std::unexpected(read_error("PLST block too short for header"));
  if (std::memcmp(bytes.data(), detail::kPlstMagic, 4) != 0) {
    return std::unexpected(read_error("PLST block: invalid magic"));
  }
  ParsedPostingBlock parsed;
  parsed.version = bytes[4];
  // Set by versions 2 and 3 to the start of the directory, just past the u32 chunk count; version
  // 1 returns before it is needed.
  std::size_t directory_offset;
  switch (parsed.version) {
    case 1: {
      auto ids = read_posting_ids(bytes);
      if (!ids) return std::unexpected(ids.error());
      parsed.ids = std::move(*ids);
      return parsed;
    }
    case 2:
      // The count sits at bytes 9 to 12, so the directory starts at 13. Bytes 5 to 8 are not read
      // here.
      if (bytes.size() < 13) return std::unexpected(read_error("PLST v2 block too short"));
      directory_offset = 13;
      break;
    case 3: {
      if (bytes.size() < 13) return std::unexpected(read_error("PLST v3 block too short"));
      const std::uint64_t bloom_len = detail::load_u32(bytes, 9);
      // The 17 covers the 13 bytes before the filter and the chunk count after it. A filter of 100
      // bytes needs a block of at least 117, with the count at 113 and the directory at 117.
      if (bytes.size() < 17 + bloom_len) {
        return std::unexpected(read_error("PLST v3 block truncated (bloom)"));
      }
      parsed.bloom = bloom_from_bytes(bytes.subspan(13, bloom_len));
      directory_offset = 17 + bloom_len;
      break;
    }
    default:
      return std::unexpected(
          read_error("PLST block: unsupported version " + std::to_string(parsed.version)));
  }
  auto count = posting_read_u32(bytes, directory_offset - 4);
  if (!count) return std::unexpected(count.error());
  auto directory = read_chunk_directory(bytes, directory_offset, *count);
  if (!directory) return std::unexpected(directory.error());
  parsed.directory = std::move(*directory);
  return parsed;
}

// Fetches the chunks one after another in directory order. When the chunks ascend, each one's ids
// land past the last id held and are simply appended. On an error the set keeps the ids of the
// chunks read before it, so the caller must discard it.
asio::awaitable<std::expected<void, core::SystemError>> load_posting_chunks(
    std::span<const PostingDirectoryEntry> directory, PostingIds& ids,
    const blockstore::BlockStore& store) {
  for (const PostingDirectoryEntry& entry : directory) {
    auto block = co_await store.get(entry.cid);
    if (!block) co_return std::unexpected(block.error());
    if (!*block) {
      co_return std::unexpected(not_found(entry.cid));
    }
    auto added = read_plck_chunk(***block, ids);
    if (!added) co_return std::unexpected(added.error());
  }
  co_return std::expected<void, core::SystemError>();
}

asio::awaitable<std::expected<PostingList, core::SystemError>> read_posting_block(
    blockstore::Cid cid, const blockstore::BlockStore& store) {
  auto block = co_await store.get(cid);
  if (!block) co_return std::unexpected(block.error());
  if (!*block) co_return std::unexpected(not_found(cid));
  auto parsed = parse_posting_block(***block);
  if (!parsed) co_return std::unexpected(parsed.error());
  // The filter is set only for version 3, and the ids are filled only for version 1. The directory
  // is left in place for the next step; for version 1 it is empty, so no chunk is fetched.
  PostingList list{std::move(parsed->bloom), std::move(parsed->ids)};
  auto loaded = co_await load_posting_chunks(parsed->directory, list.ids, store);
  if (!loaded) co_return std::unexpected(loaded.error());
  co_return list;
}

}  // namespace zinq::storage
