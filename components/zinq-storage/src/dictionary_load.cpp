/*
 * Turns a stored dictionary block back into an in-memory Dictionary, following its chunks when it
 * has been split. load_dictionary fetches the root block and picks the reader by its version byte:
 * a single block holds its IRI entries itself, a chunked one holds a directory of further blocks
 * to fetch. The readers share one byte cursor, passed by reference, so sections must be read in
 * the order they are laid out. Entries go straight into the dictionary being built, and
 * load_dictionary drops that dictionary when a later step fails.
 */
#include "zinq/storage/dictionary_blocks.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <zinq/blockstore/utf8.hpp>

#include "dictionary_format.hpp"
#include "little_endian.hpp"

namespace zinq::storage {
namespace {

using blockstore::TermId;

// The most IRI entries one chunk can hold as written: entries of an empty IRI.
constexpr std::uint64_t kMaxEntriesPerChunk =
    (kDictBlockLimit - detail::kDictHeaderSize) / detail::kIriEntryFixedSize;

core::StorageError read_error(std::string text) {
  return core::StorageError::Read{std::move(text)};
}

// Does no bounds check of its own: callers first make sure that the whole entry around `pos` lies
// within the block.
TermId id_at(std::span<const std::uint8_t> bytes, std::size_t pos) {
  TermId id;
  std::memcpy(id.bytes.data(), bytes.data() + pos, TermId::kSize);
  return id;
}

// Gives 0 for a cursor at or past the end, where a plain subtraction would wrap to a huge size and
// let a bounds check pass.
std::size_t remaining(std::span<const std::uint8_t> bytes, std::size_t cursor) {
  return cursor < bytes.size() ? bytes.size() - cursor : 0;
}

}  // namespace

// The cursor moves only on success, so after an error it still points at the value that could not
// be read.
DictResult<std::uint32_t> dict_read_u32(std::span<const std::uint8_t> bytes, std::size_t& cursor) {
  if (remaining(bytes, cursor) < 4) {
    return std::unexpected(read_error("dictionary block: unexpected end of data"));
  }
  const std::uint32_t value = detail::load_u32(bytes, cursor);
  cursor += 4;
  return value;
}

// Reads `count` entries from the cursor, each a 16-byte id, a u32 length and the text. On an
// error, the entries before the bad one stay in `dictionary`.
DictResult<void> read_dict_entries(std::span<const std::uint8_t> bytes, std::size_t& cursor,
                                   std::uint64_t count, Dictionary& dictionary) {
  // The count comes from the block, so the reservation is capped by what the remaining bytes could
  // hold: with 200 bytes left, a count of a million reserves room for 10 more entries.
  dictionary.reserve_iris(dictionary.iris().size() +
                          std::min<std::uint64_t>(count, remaining(bytes, cursor) /
                                                             detail::kIriEntryFixedSize));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (remaining(bytes, cursor) < detail::kIriEntryFixedSize) {
      return std::unexpected(read_error("dictionary block: truncated IRI entry"));
    }
    const std::uint64_t len = detail::load_u32(bytes, cursor + 16);
    // The check above guarantees at least 20 bytes here, so the subtraction cannot wrap. A length
    // equal to what is left is accepted: the last text may end exactly at the block's end.
    if (remaining(bytes, cursor) - detail::kIriEntryFixedSize < len) {
      return std::unexpected(read_error("dictionary block: truncated IRI string"));
    }
    const auto text_bytes = bytes.subspan(cursor + detail::kIriEntryFixedSize, len);
    if (auto fault = blockstore::check_utf8(text_bytes)) {
      return std::unexpected(read_error("dictionary block: invalid UTF-8 in IRI: " + fault->to_string()));
    }
    const std::string_view text(reinterpret_cast<const char*>(text_bytes.data()), len);
    auto iri = iri::Iri::parse(text);
    if (!iri) {
      return std::unexpected(read_error("dictionary block: invalid IRI: " + iri.error().to_string()));
    }
    dictionary.insert(id_at(bytes, cursor), std::move(*iri));
    // Steps over the fixed part and the text: an IRI of 25 bytes moves the cursor by 45.
    cursor += detail::kIriEntryFixedSize + len;
  }
  return {};
}

DictResult<void> read_triple_term_section(std::span<const std::uint8_t> bytes,
                                          std::size_t& cursor, Dictionary& dictionary) {
  // A block that ends after its IRI entries counts as having no triple terms. The cursor stays
  // put, so in a chunked block the read of the chunk count that follows reports the missing data.
  if (remaining(bytes, cursor) < 4) return {};
  const std::uint32_t count = detail::load_u32(bytes, cursor);
  cursor += 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (remaining(bytes, cursor) < detail::kTripleEntrySize) {
      return std::unexpected(read_error("dictionary block: truncated triple-term entry"));
    }
    // The stored id is not trusted: the id is recomputed from the three components.
    dictionary.insert_triple_term(id_at(bytes, cursor + 16), id_at(bytes, cursor + 32),
                                  id_at(bytes, cursor + 48));
    cursor += detail::kTripleEntrySize;
  }
  return {};
}

DictResult<std::uint8_t> check_dict_header(std::span<const std::uint8_t> bytes) {
  // The version is the fifth byte, so at least 5 bytes are needed before the magic and version are
  // looked at.
  if (bytes.size() <= 4) return std::unexpected(read_error("dictionary block too short for header"));
  if (std::memcmp(bytes.data(), detail::kDictMagic, 4) != 0) {
    return std::unexpected(read_error("dictionary block: invalid magic"));
  }
  const std::uint8_t version = bytes[4];
  if (version != detail::kDictVersionSingle && version != detail::kDictVersionChunked) {
    return std::unexpected(
        read_error("dictionary block: unsupported version " + std::to_string(version)));
  }
  return version;
}

DictResult<Dictionary> read_dict_v1_block(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 8) return std::unexpected(read_error("dictionary v1 block too short for header"));
  // Skips the magic and version, which check_dict_header has dealt with. The count takes bytes 5
  // to 8, so entries start at 9.
  std::size_t cursor = 5;
  auto count = dict_read_u32(bytes, cursor);
  if (!count) return std::unexpected(count.error());
  Dictionary dictionary;
  if (auto r = read_dict_entries(bytes, cursor, *count, dictionary); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = read_triple_term_section(bytes, cursor, dictionary); !r) {
    return std::unexpected(r.error());
  }
  return dictionary;
}

DictResult<DictV2Directory> read_dict_v2_directory(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 8) return std::unexpected(read_error("dictionary v2 block too short for header"));
  std::size_t cursor = 5;
  DictV2Directory directory;
  auto count = dict_read_u32(bytes, cursor);
  if (!count) return std::unexpected(count.error());
  directory.iri_count = *count;
  if (auto r = read_triple_term_section(bytes, cursor, directory.dictionary); !r) {
    return std::unexpected(r.error());
  }
  // The chunk count has no fixed offset: it follows the triple-term section, which must therefore
  // be read first.
  auto chunk_count = dict_read_u32(bytes, cursor);
  if (!chunk_count) return std::unexpected(chunk_count.error());
  // Checked before the reserve and the loop, so the count can neither reserve more entries than
  // the block holds nor send the unchecked copies below past its end.
  if (remaining(bytes, cursor) <
      static_cast<std::uint64_t>(*chunk_count) * detail::kDictDirectoryEntrySize) {
    return std::unexpected(read_error("dictionary v2 block: truncated chunk directory"));
  }
  directory.chunks.reserve(*chunk_count);
  for (std::uint32_t i = 0; i < *chunk_count; ++i) {
    DictDirectoryEntry entry{id_at(bytes, cursor), id_at(bytes, cursor + 16), {}};
    std::memcpy(entry.cid.bytes.data(), bytes.data() + cursor + 32, blockstore::Cid::kSize);
    directory.chunks.push_back(entry);
    cursor += detail::kDictDirectoryEntrySize;
  }
  // The stored total is only a size hint, trusted no further than the chunks could hold.
  directory.dictionary.reserve_iris(
      std::min<std::uint64_t>(*count, kMaxEntriesPerChunk * directory.chunks.size()));
  return directory;
}

// Adds one chunk's entries to a dictionary that may already hold those of earlier chunks, so a
// caller can pass the same one for the whole directory.
DictResult<void> read_dkck_chunk(std::span<const std::uint8_t> bytes, Dictionary& dictionary) {
  if (bytes.size() <= 8) return std::unexpected(read_error("DKCK block too short for header"));
  if (std::memcmp(bytes.data(), detail::kDkckMagic, 4) != 0) {
    return std::unexpected(read_error("DKCK block: invalid magic"));
  }
  if (bytes[4] != detail::kDkckVersion) {
    return std::unexpected(read_error("DKCK block: unsupported version " + std::to_string(bytes[4])));
  }
  std::size_t cursor = 5;
  auto count = dict_read_u32(bytes, cursor);
  if (!count) return std::unexpected(count.error());
  return read_dict_entries(bytes, cursor, *count, dictionary);
}

asio::awaitable<std::expected<Dictionary, core::SystemError>> load_dictionary(
    blockstore::Cid cid, const blockstore::BlockStore& store) {
  auto block = co_await store.get(cid);
  if (!block) co_return std::unexpected(block.error());
  // Two outcomes are told apart: the check above catches a failed read, this one a read that
  // worked but found no block.
  if (!*block) {
    co_return std::unexpected(core::StorageError(
        core::StorageError::Read{"dictionary block not found: " + blockstore::cid_hex(cid)}));
  }
  // Only a view: `block` owns or keeps hold of the bytes and has to outlive the parsing below.
  const std::span<const std::uint8_t> bytes(***block);
  auto version = check_dict_header(bytes);
  if (!version) co_return std::unexpected(version.error());
  if (*version == detail::kDictVersionSingle) {
    auto dictionary = read_dict_v1_block(bytes);
    if (!dictionary) co_return std::unexpected(dictionary.error());
    co_return std::move(*dictionary);
  }
  auto directory = read_dict_v2_directory(bytes);
  if (!directory) co_return std::unexpected(directory.error());
  // Chunks are fetched one after another in directory order. Reading them changes only the
  // directory's dictionary, not the chunk list being walked.
  for (const DictDirectoryEntry& entry : directory->chunks) {
    auto chunk = co_await store.get(entry.cid);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) {
      co_return std::unexpected(core::StorageError(core::StorageError::BlockNotFound{
          "dictionary chunk block not found: " + blockstore::cid_hex(entry.cid)}));
    }
    if (auto r = read_dkck_chunk(***chunk, directory->dictionary); !r) {
      co_return std::unexpected(r.error());
    }
  }
  // The dictionary is a member of the directory, so without the explicit move it would be copied.
  co_return std::move(directory->dictionary);
}

}  // namespace zinq::storage
