// What storing a dictionary encoded, kept on the dictionary so that the next store of it (or
// of a layer over it, or of the layer it is folded into) encodes, hashes and puts only what
// changed. The stored blocks are the same bytes a fresh encode gives: the ids are kept in the
// encoder's order with their entries' sizes, so that the chunks are cut where a fresh encode
// cuts them, and a chunk ahead of the first change is the same block and is not put again.
//
// A reused chunk is named in the new directory without being put again: this holds only while
// the custody client keeps every block the previous root names. Today only drop_workspace and
// the memory client's test-only remove take blocks away; whatever else comes to take blocks
// from a live client must first forget the kept encodings of the dictionaries stored in it.
#pragma once

#include <algorithm>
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
  // The u32 count and the triple-term entries, as both block versions hold them; shared with
  // the next encoding when no triple term changed.
  std::shared_ptr<const blockstore::Bytes> triple_section;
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

  // Past this many changes a fresh encode costs about what the merge does, and the list of
  // changes is not let grow towards the dictionary's size (a bulk load into it).
  [[nodiscard]] std::size_t most_changes() const noexcept {
    return std::max<std::size_t>(1024, ids.size() / 4);
  }
};

// What a store must do: the blocks to put, the leading chunks already stored, and the
// encoding to keep once every put has succeeded (its fresh chunks' cids still to be filled).
struct DictionaryEncodePlan {
  // v2: only the chunks to put; the triple section is the encoding's.
  std::variant<blockstore::Bytes, DictV2Parts> encoded;
  std::vector<DictDirectoryEntry> reused;
  std::shared_ptr<DictionaryEncoding> encoding;
};

struct DictionaryEncodingAccess {
  // The encoding the dictionary's content was last stored under and every IRI id written since
  // (with repeats), or none when no level below keeps one or the changes are more than the
  // encoding's most_changes. Past `most` changes the walk stops and the list is not complete.
  struct Since {
    std::shared_ptr<const DictionaryEncoding> encoding;
    std::vector<blockstore::TermId> changed_iris;
    bool triples_changed = false;
    bool complete = true;
  };
  [[nodiscard]] static std::optional<Since> since_stored(
      const Dictionary& dictionary, std::size_t most = static_cast<std::size_t>(-1));
  // Records that the dictionary, unchanged since it was encoded, is now stored as `encoding`.
  static void stored(const Dictionary& dictionary,
                     std::shared_ptr<const DictionaryEncoding> encoding);
};

// Encodes the dictionary, from `since` (a complete one) when given: then only from the first
// chunk a change touches, reusing the chunks before it when they were put in `client`. The
// encoding is for `client` (none: its chunks are reused nowhere). encode_dictionary is this
// with neither.
[[nodiscard]] DictResult<DictionaryEncodePlan> plan_dictionary_encode(
    const Dictionary& dictionary, std::optional<DictionaryEncodingAccess::Since> since,
    std::shared_ptr<blockstore::CustodyClient> client);

}  // namespace zinq::storage
