// What storing a dictionary encoded, kept on the dictionary so that the next store of it (or
// of a layer over it, or of the layer it is folded into) encodes, hashes and puts only what
// changed. The stored blocks are the same bytes a fresh encode gives: the ids are kept in the
// encoder's order with their entries' sizes, so that the chunks are cut where a fresh encode
// cuts them, and a chunk ahead of the first change is the same block and is not put again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/storage/dictionary.hpp>
#include <zinq/storage/dictionary_blocks.hpp>

namespace zinq::storage {

struct DictionaryEncoding {
  struct Chunk {
    std::size_t begin = 0;  // index of its first entry in `ids`
    blockstore::Cid cid;
  };
  // Every IRI id in id order, with its entry's size (id, length and text).
  std::vector<blockstore::TermId> ids;
  std::vector<std::uint32_t> entry_sizes;
  std::uint64_t iri_bytes = 0;
  // The u32 count and the triple-term entries, as both block versions hold them.
  blockstore::Bytes triple_section;
  std::size_t triple_count = 0;
  // Empty for a single block. The chunks were put in `store` and are only reused there.
  std::vector<Chunk> chunks;
  std::weak_ptr<blockstore::CustodyClient> store;
  // The stored blocks' bytes (the single block, or each chunk), each with the index of its
  // first entry, whose entries start after the 9-byte block head: an unchanged entry after the
  // first change is copied from them instead of looked up. Empty above kKeptEntryBytes.
  struct Run {
    std::size_t begin = 0;
    std::shared_ptr<const blockstore::Bytes> bytes;
  };
  std::vector<Run> runs;
  static constexpr std::uint64_t kKeptEntryBytes = std::uint64_t{64} << 20;
};

// What a store must do: the blocks to put, the leading chunks already stored, and the
// encoding to keep once every put has succeeded (its fresh chunks' cids still to be filled).
struct DictionaryEncodePlan {
  std::variant<blockstore::Bytes, DictV2Parts> encoded;  // v2: only the chunks to put
  std::vector<DictDirectoryEntry> reused;
  std::shared_ptr<DictionaryEncoding> encoding;
};

struct DictionaryEncodingAccess {
  // The encoding the dictionary's content was last stored under and every IRI id written since
  // (with repeats), or none when no level below keeps one.
  struct Since {
    std::shared_ptr<const DictionaryEncoding> encoding;
    std::vector<blockstore::TermId> changed_iris;
    bool triples_changed = false;
  };
  [[nodiscard]] static std::optional<Since> since_stored(const Dictionary& dictionary);
  // Records that the dictionary, unchanged since it was encoded, is now stored as `encoding`.
  static void stored(const Dictionary& dictionary,
                     std::shared_ptr<const DictionaryEncoding> encoding);
};

// Encodes the dictionary as encode_dictionary does, from its last stored encoding when it has
// one in `store` (then re-encoding only from the first chunk a change touches).
[[nodiscard]] DictResult<DictionaryEncodePlan> plan_dictionary_encode(
    const Dictionary& dictionary, const blockstore::BlockStore& store);

}  // namespace zinq::storage
