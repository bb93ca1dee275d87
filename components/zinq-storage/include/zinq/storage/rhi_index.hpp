// RhiIndex: one term index of a branch state. It maps a 16-byte key (a graph id, a predicate
// id, an object id or a predicate-object pair key) to the posting list of the subjects that
// occur with it. The committed part is a persistent HAMT from key to the Cid of the key's
// "PLST" block; on top of it the index keeps in memory the lists read or changed since the
// last persist, each with two flags: whether it must be written again (`dirty`) and whether
// its in-memory list holds only ids added while the stored list was not read (`needs_merge`).
//
// A list is a flat ascending array. Ids added out of order, and removed ids, wait in the
// entry's buffers and are merged in one pass when a buffer grows past a share of the list or
// when the lists are read: the first reader after a change sorts every waiting entry, under
// a lock that only readers of a changed index ever take.
//
// An index opened lazily (load_index_hamt) answers look-ups only for the lists it holds in
// memory; ensure_postings_loaded completes it. Readers never fetch: get_posting_list is a
// hash-map look-up.
//
// Stored ids are never lost by what memory does not know: a key in `needs_merge` keeps its
// stored ids even when every id added in memory was removed again, and the emptiness of the
// HAMT is tested on the tree, never on a count. A persist either succeeds as a whole or leaves
// the index exactly as it was (blocks already put stay in the store, unlisted).
//
// Copies of an index (a fork of a state per write) share its lists until one of them changes
// them; the changing copy then keeps its changes in a layer over the shared lists, copying
// only each list it changes, so a copy costs nothing for the lists it never writes and little
// for the ones it does. Layers are folded together when they stack deep or grow large.
//
// No lock: changes need exclusive access, which the owning storage context provides;
// get_posting_list needs shared access. Coroutines run on the caller's executor; the index
// and the store must outlive the awaitables that refer to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/storage/flat_node_map.hpp>
#include <zinq/storage/posting_list.hpp>

namespace zinq::storage {

using IndexKey = blockstore::TermId;
using IndexKeySet = std::unordered_set<IndexKey, blockstore::TermIdHash>;

// One key's list in memory and its flags. Readers see the list whole: `added` and `removed`
// are empty whenever a list is handed out.
struct PostingEntry : PostingList {
  PostingEntry() = default;
  explicit PostingEntry(PostingList list) : PostingList(std::move(list)) {}

  // Ids added out of order since the list was last merged (repeats allowed); empty while
  // `removed` holds ids.
  std::vector<blockstore::TermId> added;
  // Ids of `ids` removed since then, each once; empty while `added` holds ids.
  std::vector<blockstore::TermId> removed;
  bool dirty = false;
  bool needs_merge = false;

  friend bool operator==(const PostingEntry&, const PostingEntry&) = default;
};

using PostingMap = FlatNodeMap<IndexKey, PostingEntry, blockstore::TermIdHash>;

namespace detail {
struct PostingTable;
class BloomSeedCache;
}

// Large lists written at once by one persist, beside the sequential batch of small ones.
inline constexpr std::size_t kMaxParallelListWriters = 8;

// What a successful persist stored.
struct IndexPersistOutput {
  // The HAMT's root descriptor; absent when the index holds no entry.
  std::optional<blockstore::Cid> root;
  // Every block stored: the lists' blocks (a large list's chunks before its "PLST" block),
  // then the HAMT's nodes and descriptor.
  std::vector<blockstore::Cid> blocks_written;
};

class RhiIndex;

// The new ids of one key of a bulk build: ascending, without duplicates.
struct KeyIds {
  IndexKey key;
  std::vector<blockstore::TermId> ids;
};

// The blocks one bulk load has put and had acknowledged, by the Cid of their own bytes, each
// with the Cid the store answered (the same for a store that names a block by its bytes;
// another for one that seals blocks first, whose sealing gives equal stored bytes for equal
// bytes). The load's later builds use that Cid for equal bytes instead of putting them again
// (equal small lists are common: a subject's one-id list under each of its unique objects
// and under each such object's pair key).
using AcknowledgedBlocks = std::unordered_map<blockstore::Cid, blockstore::Cid, blockstore::CidHash>;

// Gives the keys of a bulk build one at a time, each once, in ascending order; nothing once
// they are all given.
class KeyIdsSource {
 public:
  [[nodiscard]] virtual std::expected<std::optional<KeyIds>, core::SystemError> next() = 0;

 protected:
  ~KeyIdsSource() = default;
};

// Writes every dirty list (small ones in one sequential batch, large ones by at most
// kMaxParallelListWriters writers at once), then the HAMT entries and the HAMT itself. The
// index comes back whatever the outcome, so that its owner can put it back in place; on an
// error it equals the index passed in.
[[nodiscard]] asio::awaitable<
    std::pair<RhiIndex, std::expected<IndexPersistOutput, core::SystemError>>>
persist(RhiIndex index);

// Opens the index stored under the HAMT root and reads every list it names.
[[nodiscard]] asio::awaitable<std::expected<RhiIndex, core::SystemError>> load_index_postings(
    blockstore::Cid root, blockstore::BlockStore store,
    std::shared_ptr<hamt::NodeCache> cache = nullptr);

// Opens the index stored under the HAMT root without reading its lists; the index is lazy.
[[nodiscard]] asio::awaitable<std::expected<RhiIndex, core::SystemError>> load_index_hamt(
    blockstore::Cid root, blockstore::BlockStore store,
    std::shared_ptr<hamt::NodeCache> cache = nullptr);

class RhiIndex {
 public:
  // An empty index over the store.
  explicit RhiIndex(blockstore::BlockStore store, std::shared_ptr<hamt::NodeCache> cache = nullptr);
  explicit RhiIndex(hamt::Hamt map, bool lazy = false);

  // Adds the id to the key's list and marks the key dirty, even when the id was there.
  void add_posting(const IndexKey& key, const blockstore::TermId& id);
  // Removes the id from the key's in-memory list; false when the list is not in memory or
  // lacks the id. A list emptied this way leaves the key dirty, so persist deletes it.
  bool remove_posting(const IndexKey& key, const blockstore::TermId& id);
  // remove_posting of each (key, id) in turn, with the same outcome; the entries of a few
  // removals ahead are looked up first, so that their cache misses overlap.
  void remove_postings(const std::vector<std::pair<IndexKey, blockstore::TermId>>& removals);

  // Three-way merge of the same index of another state, given their common ancestor's. Both
  // are only read. Lists of keys the HAMT merge reports as conflicting are read from both
  // sides and united; the other index's in-memory lists are united into this one's. Nothing
  // is written; the next persist writes the merged lists.
  [[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> merge_hamt_from(
      const RhiIndex& other, const RhiIndex& ancestor);

  // Unites each key's new ids from the source into the key's whole list (the stored ids, as
  // persist would unite them, and the ids held in memory) and stores every such list once,
  // small lists in batches; the HAMT takes their entries and is stored with them.
  // Those keys are then clean: their lists stay in memory only when `keep_lists` (the index
  // becomes lazy otherwise). Returns the blocks stored, in order. On an error the index is as
  // it was (blocks already stored stay in the store, unlisted). With `acknowledged`, a block
  // whose bytes it holds, or that an earlier block of the same batch has, is not put again
  // (it is still listed); every block the store acknowledges under its bytes' Cid joins it.
  [[nodiscard]] asio::awaitable<std::expected<std::vector<blockstore::Cid>, core::SystemError>>
  build_lists(KeyIdsSource& source, bool keep_lists, AcknowledgedBlocks* acknowledged = nullptr);

  // Reads every stored list not held in memory, and the stored ids of every needs-merge key.
  // On an error what was read stays read and a later call reads the rest.
  [[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> ensure_postings_loaded();

  // The in-memory list of the key (also one that load_stored_lists read), or null. No I/O,
  // whatever `lazy` says.
  [[nodiscard]] const PostingList* get_posting_list(const IndexKey& key) const;
  // A lazy index only: reads the stored lists of the keys that memory does not hold, so that
  // get_posting_list answers them (and stored_list_absent the keys without one) until the
  // index next changes. Keys held, changed or awaiting a merge are left alone: their lists
  // are not the stored ones. Safe beside other readers; `keys` must outlive the call.
  [[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> load_stored_lists(
      std::span<const IndexKey> keys) const;
  // Whether load_stored_lists found no stored list for the key.
  [[nodiscard]] bool stored_list_absent(const IndexKey& key) const;

  [[nodiscard]] const hamt::Hamt& hamt() const noexcept { return hamt_; }
  // Every list in memory, each whole.
  [[nodiscard]] const PostingMap& postings() const;
  // Whether the key's list must be written again (also when removals emptied it).
  [[nodiscard]] bool is_dirty(const IndexKey& key) const;
  // Whether the key's stored ids are still to be united with what memory holds.
  [[nodiscard]] bool awaits_merge(const IndexKey& key) const;
  [[nodiscard]] bool any_awaits_merge() const noexcept;
  // The dirty keys and the needs-merge keys, collected (for checks and diagnostics; the
  // flags are the cheap way to ask about one key).
  [[nodiscard]] IndexKeySet dirty() const;
  [[nodiscard]] IndexKeySet needs_merge() const;
  // How many times keys were noted dirty since the last persist, repeats included: a cheap
  // bound of what the next persist writes.
  [[nodiscard]] std::size_t noted_dirty_keys() const noexcept;
  [[nodiscard]] bool lazy() const noexcept { return lazy_; }
  [[nodiscard]] const blockstore::BlockStore& store() const noexcept { return hamt_.store(); }
  // Bytes the in-memory lists hold: entries, id arrays with their spare capacity, buffers
  // and flags' side tables, and the ids and filter seeds kept of the large lists written.
  [[nodiscard]] std::uint64_t memory_bytes() const;

  // Folds this index's layer of changes into the lists below it when no other index shares
  // those any more (as after a fork replaced the state it was made from). Changes no content.
  void fold_layers();

  friend asio::awaitable<std::pair<RhiIndex, std::expected<IndexPersistOutput, core::SystemError>>>
  persist(RhiIndex index);
  friend asio::awaitable<std::expected<RhiIndex, core::SystemError>> load_index_postings(
      blockstore::Cid root, blockstore::BlockStore store, std::shared_ptr<hamt::NodeCache> cache);

 private:
  // Whether the HAMT may hold an entry: true unless it certainly holds none.
  [[nodiscard]] bool hamt_may_hold_entries() const noexcept;
  // The lists for changing: a private layer over them while another index shares them.
  detail::PostingTable& own_table();
  // The same, as one table with nothing below.
  detail::PostingTable& own_flat_table();
  // The same, with no flags left in the tables below (what clearing flags needs).
  detail::PostingTable& own_flags_table();
  // Replaces the (private) lists by one table with nothing below.
  void flatten_own();
  // The key's entry, whole, or null.
  [[nodiscard]] const PostingEntry* entry_of(const IndexKey& key) const;
  // Merges every entry's buffers; safe beside other readers of a shared table.
  void sort_for_readers() const;

  // The stored lists read for readers of a lazy index; replaced by an empty one whenever the
  // index changes, so what it holds always matches the stored state it was read from.
  struct StoredLists;
  void forget_stored_lists();

  hamt::Hamt hamt_;
  std::shared_ptr<StoredLists> stored_;
  // Never changed in place while shared (but for merging buffers, which changes no content);
  // null only in a moved-from index, which reads as empty. May be a layer over lists shared
  // with other indexes.
  std::shared_ptr<detail::PostingTable> table_;
  bool lazy_ = false;
  // The filters' seeds of the large lists as last written; shared by copies.
  std::shared_ptr<detail::BloomSeedCache> bloom_seeds_;
};

}  // namespace zinq::storage
