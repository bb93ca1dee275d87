#include "zinq/storage/rhi_index.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <utility>

#include <zinq/telemetry/log.hpp>

#include "bloom_seed_cache.hpp"
#include "posting_table.hpp"
#include "posting_union.hpp"

namespace zinq::storage {

using blockstore::TermId;
using detail::PostingTable;
using telemetry::field;

RhiIndex::RhiIndex(blockstore::BlockStore store, std::shared_ptr<hamt::NodeCache> cache)
    : hamt_(std::move(store), std::move(cache)),
      table_(std::make_shared<PostingTable>()),
      bloom_seeds_(std::make_shared<detail::BloomSeedCache>()) {}

struct RhiIndex::StoredLists {
  std::mutex mutex;
  // Set once anything was read: until then readers never take the lock.
  std::atomic<bool> used{false};
  std::unordered_map<IndexKey, std::unique_ptr<const PostingList>, blockstore::TermIdHash> lists;
  IndexKeySet absent;
};

RhiIndex::RhiIndex(hamt::Hamt map, bool lazy)
    : hamt_(std::move(map)),
      stored_(lazy ? std::make_shared<StoredLists>() : nullptr),
      table_(std::make_shared<PostingTable>()),
      lazy_(lazy),
      bloom_seeds_(std::make_shared<detail::BloomSeedCache>()) {}

void RhiIndex::forget_stored_lists() {
  // Copies of this index made before the change keep theirs: it still matches them. One still
  // shared is replaced even when empty, or the copies, no longer alike, would fill it for
  // each other.
  if (lazy_) {
    if (!stored_ || stored_.use_count() > 1 || stored_->used.load(std::memory_order_relaxed)) {
      stored_ = std::make_shared<StoredLists>();
    }
  } else {
    stored_.reset();
  }
}

void RhiIndex::sort_for_readers() const {
  if (!table_ || !table_->has_unsorted.load(std::memory_order_acquire)) return;
  std::lock_guard lock(table_->sort_mutex);
  if (table_->has_unsorted.load(std::memory_order_relaxed)) table_->sort_all();
}

const PostingMap& RhiIndex::postings() const {
  static const PostingMap kEmpty;
  if (!table_) return kEmpty;
  sort_for_readers();
  return table_->view_map();
}

const PostingEntry* RhiIndex::entry_of(const IndexKey& key) const {
  if (!table_) return nullptr;
  sort_for_readers();
  return table_->find(key);
}

void RhiIndex::flatten_own() {
  table_->sort_all();
  table_ = table_->flattened();
}

PostingTable& RhiIndex::own_table() {
  forget_stored_lists();
  if (!table_) {
    table_ = std::make_shared<PostingTable>();
  } else if (table_.use_count() > 1) {
    // Shared: the changes go to a layer over the shared lists, which nobody changes again.
    sort_for_readers();
    if (table_->depth + 1 > detail::kMaxLayers) {
      table_ = table_->collapsed();
    } else {
      table_ = PostingTable::layer_over(table_);
    }
  } else if (table_->base != nullptr) {
    if (table_->base.use_count() == 1) {
      table_->sort_all();
      table_ = table_->fold_into_base();
    } else if (table_->layer_large()) {
      flatten_own();
    }
  }
  table_->drop_flat();
  return *table_;
}

PostingTable& RhiIndex::own_flat_table() {
  PostingTable& t = own_table();
  if (t.base == nullptr) return t;
  flatten_own();
  return *table_;
}

PostingTable& RhiIndex::own_flags_table() {
  PostingTable& t = own_table();
  if (!t.below_has_flags()) return t;
  flatten_own();
  return *table_;
}

void RhiIndex::fold_layers() {
  if (!table_ || table_.use_count() > 1 || table_->base == nullptr) return;
  if (table_->base.use_count() == 1) {
    table_->sort_all();
    table_ = table_->fold_into_base();
  }
}

bool RhiIndex::is_dirty(const IndexKey& key) const {
  return table_ && table_->view_dirty(key);
}

bool RhiIndex::awaits_merge(const IndexKey& key) const {
  return table_ && table_->view_needs_merge(key);
}

bool RhiIndex::any_awaits_merge() const noexcept { return table_ && table_->merging != 0; }

std::size_t RhiIndex::noted_dirty_keys() const noexcept {
  return table_ ? table_->noted_dirty_count() : 0;
}

IndexKeySet RhiIndex::dirty() const {
  IndexKeySet out;
  if (!table_) return out;
  table_->for_each_noted_dirty([&](const IndexKey& key) {
    if (is_dirty(key)) out.insert(key);
  });
  return out;
}

IndexKeySet RhiIndex::needs_merge() const {
  IndexKeySet out;
  if (!table_) return out;
  table_->for_each_noted_dirty([&](const IndexKey& key) {
    if (awaits_merge(key)) out.insert(key);
  });
  return out;
}

std::uint64_t RhiIndex::memory_bytes() const {
  // A node holds the key and the entry; each slot of the table a hash and a pointer. A layer
  // counts with the lists below it, as a copy that shares them does.
  constexpr std::uint64_t kNode = sizeof(PostingMap::value_type);
  std::uint64_t bytes = 0;
  for (const PostingTable* t = table_.get(); t != nullptr; t = t->base.get()) {
    if (t->map.empty() && t->emptied.empty() && t->hidden.empty() && t->dirty_keys.empty()) {
      continue;
    }
    bytes += t->map.capacity() * PostingMap::slot_bytes();
    for (const auto& [key, entry] : t->map) {
      bytes += kNode + entry.ids.heap_bytes() +
               (entry.added.capacity() + entry.removed.capacity()) * sizeof(blockstore::TermId);
      if (entry.bloom) bytes += entry.bloom->bits.capacity();
    }
    bytes += (t->emptied.capacity() + t->emptied_merging.capacity() + t->hidden.capacity()) *
             detail::FlatKeySet::slot_bytes();
    bytes += (t->dirty_keys.capacity() + t->unsorted.capacity()) * sizeof(IndexKey);
  }
  if (bloom_seeds_) {
    bytes += bloom_seeds_->held_ids() * (sizeof(blockstore::TermId) + sizeof(BloomSeeds));
  }
  return bytes;
}

bool RhiIndex::hamt_may_hold_entries() const noexcept {
  // The count is exact, and a root without slots holds nothing; asking both errs only
  // towards "may hold", which costs at most a look-up at the next persist.
  return hamt_.entry_count() != 0 || !hamt_.root().slots.empty();
}

void RhiIndex::add_posting(const IndexKey& key, const TermId& id) {
  PostingTable& t = own_table();
  auto [entry, created] = t.entry_for(key);
  t.mark_dirty(key, entry);
  if (lazy_ && created && hamt_may_hold_entries()) t.set_merging(entry, true);
  if (!entry.removed.empty()) PostingTable::sort_entry(entry);
  PostingIds& ids = entry.ids;
  if (entry.added.empty()) {
    // In order, or into a short list: straight in.
    if (ids.empty() || ids.back() < id) {
      ids.push_back_ordered(id);
      return;
    }
    if (ids.size() <= 64) {
      ids.insert(id);
      return;
    }
    t.note_unsorted(key);
  }
  entry.added.push_back(id);
  if (entry.added.size() > detail::buffer_limit(ids.size())) PostingTable::sort_entry(entry);
}

bool RhiIndex::remove_posting(const IndexKey& key, const TermId& id) {
  if (!table_) return false;
  // Asked first of the shared lists, so that a removal of an absent id copies nothing.
  const PostingTable* const asked = table_.get();
  const PostingTable* holder = nullptr;
  const PostingEntry* held = table_->find(key, &holder);
  if (held == nullptr) return false;
  if (!held->added.empty()) {
    sort_for_readers();
  }
  if (!held->ids.contains(id)) return false;
  if (std::find(held->removed.begin(), held->removed.end(), id) != held->removed.end()) {
    return false;
  }
  const bool last_id = held->ids.size() == 1;
  PostingTable& t = own_table();
  // A list of one id held below this layer (the same entry still, when the layer is the table
  // asked above, and then where it lies is known too; `held` is not read again otherwise):
  // emptied without copying it up first.
  if (t.base != nullptr && last_id) {
    const PostingEntry* below = &t == asked ? held : t.find(key);
    const bool in_layer = &t == asked ? holder == &t : t.map.contains(key);
    if (!in_layer && below != nullptr) {
      t.drop_below(key, *below);
      return true;
    }
  }
  PostingEntry& entry = t.entry_for(key).first;
  t.mark_dirty(key, entry);
  // A needs-merge key keeps its pending merge: its stored ids survive the emptied entry.
  if (entry.ids.size() - entry.removed.size() == 1) {
    t.drop_emptied(key);
    return true;
  }
  if (entry.ids.size() <= 64) {
    PostingTable::sort_entry(entry);
    entry.ids.erase(id);
    return true;
  }
  if (entry.removed.empty()) t.note_unsorted(key);
  entry.removed.push_back(id);
  if (entry.removed.size() > detail::removal_limit(entry.ids.size())) PostingTable::sort_entry(entry);
  return true;
}

void RhiIndex::remove_postings(
    const std::vector<std::pair<IndexKey, TermId>>& removals) {
  // A removal mostly waits on memory: the key's slots in the tables of the view, its entry and
  // its ids. For a block of keys the slots are asked for first, then the entries and the ids
  // they lead to, each step with nothing else between, so that the waits of a step run side by
  // side; the removals that follow then find them in the cache. The look-ups only read.
  constexpr std::size_t kBlock = 16;
  for (std::size_t start = 0; start < removals.size(); start += kBlock) {
    const std::size_t end = std::min(removals.size(), start + kBlock);
    if (table_) {
      for (const PostingTable* t = table_.get(); t != nullptr; t = t->base.get()) {
        for (std::size_t i = start; i < end; ++i) {
          t->map.prefetch(removals[i].first);
          // A layer's sets of hidden and emptied keys are asked by the look-ups and filled by
          // the removals that empty lists.
          if (t->base != nullptr) {
            t->hidden.prefetch(removals[i].first);
            t->emptied.prefetch(removals[i].first);
          }
        }
      }
      for (std::size_t i = start; i < end; ++i) {
        const PostingEntry* entry = table_->find(removals[i].first);
        if (entry == nullptr) continue;
        // The removal also reads the entry's buffers and flags, a line or two past its ids:
        // asked for now, just after the entry's first line was read (asking for entries
        // further ahead, before any of their lines was read, gained nothing).
        __builtin_prefetch(&entry->removed);
        __builtin_prefetch(&entry->needs_merge);
        if (!entry->ids.empty()) __builtin_prefetch(&*entry->ids.begin());
      }
    }
    for (std::size_t i = start; i < end; ++i) remove_posting(removals[i].first, removals[i].second);
  }
}

const PostingList* RhiIndex::get_posting_list(const IndexKey& key) const {
  if (const PostingEntry* entry = entry_of(key)) return entry;
  if (!stored_ || !stored_->used.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(stored_->mutex);
  auto found = stored_->lists.find(key);
  return found == stored_->lists.end() ? nullptr : found->second.get();
}

bool RhiIndex::stored_list_absent(const IndexKey& key) const {
  if (!stored_ || !stored_->used.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(stored_->mutex);
  return stored_->absent.contains(key);
}

asio::awaitable<std::expected<void, core::SystemError>> RhiIndex::load_stored_lists(
    std::span<const IndexKey> keys) const {
  if (!lazy_ || !stored_) co_return std::expected<void, core::SystemError>{};
  // Held by this call: a reader's load outlives nothing it reads from.
  const std::shared_ptr<StoredLists> into = stored_;
  const blockstore::BlockStore& store = hamt_.store();
  for (const IndexKey& key : keys) {
    if (entry_of(key) != nullptr || awaits_merge(key) || is_dirty(key)) continue;
    {
      std::lock_guard lock(into->mutex);
      if (into->lists.contains(key) || into->absent.contains(key)) continue;
    }
    auto cid = co_await hamt_.get(key);
    if (!cid) co_return std::unexpected(cid.error());
    if (!*cid) {
      std::lock_guard lock(into->mutex);
      into->absent.insert(key);
      into->used.store(true, std::memory_order_release);
      continue;
    }
    auto read = co_await read_posting_block(**cid, store);
    if (!read) co_return std::unexpected(read.error());
    std::lock_guard lock(into->mutex);
    into->lists.try_emplace(key, std::make_unique<const PostingList>(std::move(*read)));
    into->used.store(true, std::memory_order_release);
  }
  co_return std::expected<void, core::SystemError>{};
}

namespace {

// The ids of `theirs` (the other side's stored list of the key) that the ancestor's stored
// list lacks: all the other side added to the key since the ancestor. None when the other
// side stored the ancestor's list as it was.
asio::awaitable<std::expected<std::vector<TermId>, core::SystemError>> added_since_ancestor(
    const IndexKey& key, const PostingList& theirs, const RhiIndex& other,
    const RhiIndex& ancestor) {
  using Result = std::expected<std::vector<TermId>, core::SystemError>;
  auto their_cid = co_await other.hamt().get(key);
  if (!their_cid) co_return std::unexpected(their_cid.error());
  auto ancestor_cid = co_await ancestor.hamt().get(key);
  if (!ancestor_cid) co_return std::unexpected(ancestor_cid.error());
  if (*their_cid == *ancestor_cid) co_return Result{};
  if (!*ancestor_cid) co_return theirs.ids.vector();
  auto read = co_await read_posting_block(**ancestor_cid, ancestor.store());
  if (!read) co_return std::unexpected(read.error());
  std::vector<TermId> added;
  std::set_difference(theirs.ids.begin(), theirs.ids.end(), read->ids.begin(), read->ids.end(),
                      std::back_inserter(added));
  co_return added;
}

}  // namespace

asio::awaitable<std::expected<void, core::SystemError>> RhiIndex::merge_hamt_from(
    const RhiIndex& other, const RhiIndex& ancestor) {
  const std::uint64_t before = hamt_.entry_count();
  forget_stored_lists();
  // Copies the root node only: what the merge changes below it is copied on write.
  const hamt::Hamt unmerged = hamt_;
  auto conflicts = co_await hamt_.merge_from(other.hamt_, ancestor.hamt_);
  if (!conflicts) co_return std::unexpected(conflicts.error());
  // A clean list in memory is a copy of the stored list of its key, and readers take it
  // before any stored list. Where the merge took the other side's stored list for the key,
  // the copy is of the old one: left alone, the index would answer with it (while the stored
  // state, and any load of it, is right) until the state is replaced.
  std::vector<IndexKey> clean;
  for (const auto& [key, entry] : postings()) {
    if (!entry.dirty && !entry.needs_merge) clean.push_back(key);
  }
  const blockstore::BlockStore& blocks = hamt_.store();
  for (const IndexKey& key : clean) {
    auto was = co_await unmerged.get(key);
    if (!was) co_return std::unexpected(was.error());
    auto now = co_await hamt_.get(key);
    if (!now) co_return std::unexpected(now.error());
    if (*was == *now) continue;
    if (!*now) {
      // Dropped by the other side: an empty entry left here would still be listed by a walk
      // of every entry (the graphs of the manifest).
      own_table().drop_clean(key);
      continue;
    }
    auto read = co_await read_posting_block(**now, blocks);
    if (!read) co_return std::unexpected(read.error());
    PostingTable& t = own_table();
    t.sort_all();
    PostingEntry& entry = t.entry_for(key).first;
    static_cast<PostingList&>(entry) = std::move(*read);
  }
  ZINQ_INFO("zinq_storage", "rhi_index::merge_hamt_from", field("self_before", before),
            field("self_after", hamt_.entry_count()), field("other", other.hamt_.entry_count()),
            field("ancestor", ancestor.hamt_.entry_count()), field("conflicts", conflicts->size()),
            field("other_entries", other.postings().size()), field("self_entries", postings().size()),
            field("self_dirty", table_ ? table_->dirty_keys.size() : 0));

  const blockstore::BlockStore& store = hamt_.store();
  for (const IndexKey& key : *conflicts) {
    auto ours = co_await hamt_.get(key);
    if (!ours) co_return std::unexpected(ours.error());
    auto theirs = co_await other.hamt_.get(key);
    if (!theirs) co_return std::unexpected(theirs.error());
    PostingList merged;
    if (*ours) {
      auto read = co_await read_posting_block(**ours, store);
      if (!read) co_return std::unexpected(read.error());
      merged = std::move(*read);
    }
    if (*theirs) {
      auto read = co_await read_posting_block(**theirs, store);
      if (!read) co_return std::unexpected(read.error());
      unite_ids(merged, std::move(read->ids));
    }
    // Ids added here in memory are not in either stored list; keep them.
    PostingTable& t = own_table();
    t.sort_all();
    auto [entry, created] = t.entry_for(key);
    if (!created) unite_ids(merged, std::move(entry.ids));
    static_cast<PostingList&>(entry) = std::move(merged);
    t.mark_dirty(key, entry);
  }

  // An index loaded whole answers from memory alone: the lists the merge took from the other
  // side's stored state for keys memory does not hold are read now. A key held nowhere in
  // memory but dirty was emptied here, and stays so.
  if (!lazy_) {
    auto loaded = co_await ensure_postings_loaded();
    if (!loaded) co_return std::unexpected(loaded.error());
  }

  const PostingMap& theirs = other.postings();
  if (!theirs.empty()) own_table().sort_all();
  // A conflict's merged list above already holds all of their stored list.
  const IndexKeySet conflicted(conflicts->begin(), conflicts->end());
  for (const auto& [key, list] : theirs) {
    // A clean list of theirs is their stored list, which the HAMT merge has already weighed
    // against ours and the ancestor's: united in, it would bring back ids that ours removed.
    // An index loaded whole has read the merged lists above.
    const PostingEntry* mine = entry_of(key);
    const bool mine_clean =
        mine == nullptr ? !is_dirty(key) : !mine->dirty && !mine->needs_merge;
    if (!list.dirty && !list.needs_merge && !mine_clean && !conflicted.contains(key)) {
      // Ours changed the key in memory (or emptied it): of their stored list only what they
      // added since the ancestor comes in, so that what ours removed stays removed.
      auto added = co_await added_since_ancestor(key, list, other, ancestor);
      if (!added) co_return std::unexpected(added.error());
      if (added->empty()) continue;
      PostingTable& t = own_table();
      auto [entry, created] = t.entry_for(key);
      const std::size_t size = created ? 0 : entry.ids.size();
      entry.ids.unite(std::move(*added));
      // An emptied key takes back its own flags (and its pending merge) with the entry.
      if (entry.ids.size() > size) t.mark_dirty(key, entry);
      continue;
    }
    if (!list.dirty && !list.needs_merge) continue;
    PostingTable& t = own_table();
    auto [entry, created] = t.entry_for(key);
    if (!created) {
      const std::size_t size = entry.ids.size();
      entry.ids.unite(list.ids.vector());
      if (entry.ids.size() > size) t.mark_dirty(key, entry);
      continue;
    }
    static_cast<PostingList&>(entry) = static_cast<const PostingList&>(list);
    t.mark_dirty(key, entry);
    // Like an addition: a stored list that is not in memory is united in at persist.
    if (lazy_ && hamt_may_hold_entries()) t.set_merging(entry, true);
  }
  co_return std::expected<void, core::SystemError>{};
}

asio::awaitable<std::expected<void, core::SystemError>> RhiIndex::ensure_postings_loaded() {
  auto entries = co_await hamt_.entries();
  if (!entries) co_return std::unexpected(entries.error());
  const blockstore::BlockStore& store = hamt_.store();
  for (const auto& [key, cid] : *entries) {
    const bool held = entry_of(key) != nullptr;
    const bool merging = awaits_merge(key);
    if (held && !merging) continue;
    // A list emptied by removals is deleted by the next persist; an emptied needs-merge
    // list still has stored ids to keep, so those are read like any missing list.
    if (!held && is_dirty(key) && !merging) continue;
    auto read = co_await read_posting_block(cid, store);
    if (!read) co_return std::unexpected(read.error());
    PostingTable& t = own_table();
    t.sort_all();  // the lists may have changed while the read was awaited
    auto [entry, created] = t.entry_for(key);
    if (created) {
      static_cast<PostingList&>(entry) = std::move(*read);
    } else {
      unite_ids(entry, std::move(read->ids));
    }
  }
  if (table_ && table_->merging != 0) own_flags_table().clear_flags(/*dirty_too=*/false);
  lazy_ = false;
  stored_.reset();
  co_return std::expected<void, core::SystemError>{};
}

asio::awaitable<std::expected<RhiIndex, core::SystemError>> load_index_postings(
    blockstore::Cid root, blockstore::BlockStore store, std::shared_ptr<hamt::NodeCache> cache) {
  auto map = co_await hamt::Hamt::load(store, root, std::move(cache));
  if (!map) co_return std::unexpected(map.error());
  auto entries = co_await map->entries();
  if (!entries) co_return std::unexpected(entries.error());
  RhiIndex index(std::move(*map));
  PostingMap& lists = index.own_table().map;
  lists.reserve(entries->size());
  for (const auto& [key, cid] : *entries) {
    auto read = co_await read_posting_block(cid, store);
    if (!read) co_return std::unexpected(read.error());
    lists.insert_or_assign(key, PostingEntry(std::move(*read)));
  }
  co_return index;
}

asio::awaitable<std::expected<RhiIndex, core::SystemError>> load_index_hamt(
    blockstore::Cid root, blockstore::BlockStore store, std::shared_ptr<hamt::NodeCache> cache) {
  auto map = co_await hamt::Hamt::load(std::move(store), root, std::move(cache));
  if (!map) co_return std::unexpected(map.error());
  co_return RhiIndex(std::move(*map), /*lazy=*/true);
}

}  // namespace zinq::storage
