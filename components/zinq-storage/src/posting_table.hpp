// The in-memory lists of a term index with their flags. Copies of an index share one table
// until one of them changes it; the changing copy then stacks a layer on the shared table
// instead of copying it: the layer holds only the keys it changed (each key's entry copied
// whole on its first change) and hides the keys it emptied, and every read looks at the layer
// first, then below it. A table is never changed while shared (but for merging buffers, which
// changes no content), so a layer's base stays as it was when the layer was made.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <zinq/storage/rhi_index.hpp>

#include <zinq/storage/flat_key_set.hpp>

namespace zinq::storage::detail {

// Layers stacked at most; a deeper stack is folded into one table, so look-ups stay a few
// hash probes and stacks never grow without bound.
inline constexpr std::size_t kMaxLayers = 4;
// Changes holding more than this share of the table below (and more than the floor) are
// folded into one table: a look-up that misses them then costs no second probe for long.
inline constexpr std::size_t kLayerShareDivisor = 2;
inline constexpr std::size_t kLayerFloor = 64;

// Whether changes holding `held` keys (or ids) are a large share of the `below` held under
// them.
[[nodiscard]] inline bool large_share(std::size_t held, std::size_t below) noexcept {
  return held > kLayerFloor && held > below / kLayerShareDivisor;
}

struct PostingTable {
  // This layer's entries.
  PostingMap map;
  // Keys whose lists removals emptied: no entry is left, the key stays dirty (persist deletes
  // its stored list) and, when in `emptied_merging`, keeps its stored ids.
  FlatKeySet emptied;
  FlatKeySet emptied_merging;
  // Keys with no entry here whatever the tables below hold (only in a layer); a superset of
  // the layer's emptied keys that outlives their flags.
  FlatKeySet hidden;
  // Keys whose dirty flag was set in this table since the last persist (repeats possible; the
  // flag decides). The dirty keys of the whole view are these and those of the tables below.
  std::vector<IndexKey> dirty_keys;
  // Entries and emptied keys of the whole view that await a merge with their stored ids.
  std::size_t merging = 0;
  // The table this one is a layer on, or null.
  std::shared_ptr<const PostingTable> base;
  // Tables below this one.
  std::size_t depth = 0;
  // Entries of the view below when the layer was made.
  std::size_t base_size = 0;
  // Keys whose entries may hold buffered ids (entries of this table only).
  std::vector<IndexKey> unsorted;
  std::atomic<bool> has_unsorted{false};
  std::mutex sort_mutex;
  // The whole view as one map, made for readers of a layer that ask for every list at once;
  // dropped by any change.
  mutable std::unique_ptr<const PostingMap> flat;
  mutable std::atomic<bool> has_flat{false};
  mutable std::mutex flat_mutex;
  // Ids of this table's own entries, counted when first asked for and forgotten by any
  // change; asked for only of a table below a layer, whose content stays as it is.
  static constexpr std::size_t kUncounted = static_cast<std::size_t>(-1);
  mutable std::atomic<std::size_t> own_ids{kUncounted};

  PostingTable() = default;
  // A copy is made only of a table without buffered ids.
  PostingTable(const PostingTable& other)
      : map(other.map),
        emptied(other.emptied),
        emptied_merging(other.emptied_merging),
        hidden(other.hidden),
        dirty_keys(other.dirty_keys),
        merging(other.merging),
        base(other.base),
        depth(other.depth),
        base_size(other.base_size) {}
  PostingTable& operator=(const PostingTable&) = delete;

  // A new, empty layer over the table, which must hold no buffered ids.
  static std::shared_ptr<PostingTable> layer_over(std::shared_ptr<const PostingTable> below) {
    auto layer = std::make_shared<PostingTable>();
    layer->merging = below->merging;
    layer->depth = below->depth + 1;
    layer->base_size = below->view_size();
    layer->base = std::move(below);
    return layer;
  }

  // About how many entries the view holds (a layer's changed keys counted as new).
  [[nodiscard]] std::size_t view_size() const noexcept { return map.size() + base_size; }

  // Whether this layer changes nothing of the table below.
  [[nodiscard]] bool layer_empty() const noexcept {
    return map.empty() && emptied.empty() && hidden.empty();
  }

  // Whether this layer holds enough keys that it should be folded with the tables below.
  [[nodiscard]] bool layer_large() const noexcept {
    return large_share(map.size() + hidden.size(), base_size);
  }

  // How many ids this table's own entries hold (none buffered); safe beside other readers.
  [[nodiscard]] std::size_t own_id_count() const noexcept {
    std::size_t n = own_ids.load(std::memory_order_relaxed);
    if (n != kUncounted) return n;
    n = 0;
    for (const auto& [key, entry] : map) n += entry.ids.size();
    own_ids.store(n, std::memory_order_relaxed);
    return n;
  }

  // The key's entry in the view, or null; `holder`, when given, is set to the table holding it.
  [[nodiscard]] const PostingEntry* find(const IndexKey& key,
                                         const PostingTable** holder = nullptr) const {
    for (const PostingTable* t = this; t != nullptr; t = t->base.get()) {
      auto entry = t->map.find(key);
      if (entry != t->map.end()) {
        if (holder != nullptr) *holder = t;
        return &entry->second;
      }
      if (!t->hidden.empty() && t->hidden.contains(key)) return nullptr;
    }
    return nullptr;
  }

  // Whether removals emptied the key's list in the view (always dirty).
  [[nodiscard]] bool emptied_has(const IndexKey& key) const {
    for (const PostingTable* t = this; t != nullptr; t = t->base.get()) {
      if (t->map.contains(key)) return false;
      if (t->emptied.contains(key)) return true;
      if (!t->hidden.empty() && t->hidden.contains(key)) return false;
    }
    return false;
  }

  // Whether the key was emptied and keeps its stored ids, in the view.
  [[nodiscard]] bool emptied_merging_has(const IndexKey& key) const {
    for (const PostingTable* t = this; t != nullptr; t = t->base.get()) {
      if (t->map.contains(key)) return false;
      if (t->emptied.contains(key)) return t->emptied_merging.contains(key);
      if (!t->hidden.empty() && t->hidden.contains(key)) return false;
    }
    return false;
  }

  [[nodiscard]] bool view_dirty(const IndexKey& key) const {
    const PostingEntry* entry = find(key);
    return entry != nullptr ? entry->dirty : emptied_has(key);
  }

  [[nodiscard]] bool view_needs_merge(const IndexKey& key) const {
    if (merging == 0) return false;
    const PostingEntry* entry = find(key);
    return entry != nullptr ? entry->needs_merge : emptied_merging_has(key);
  }

  // What the view holds for a key: its entry, or, with no entry, whether removals emptied the
  // key's list and whether it then keeps its stored ids. One walk down the tables, where
  // find, emptied_has and emptied_merging_has would take one each (a layer's emptied keys are
  // among its hidden ones, so meeting either ends the walk).
  struct KeyState {
    const PostingEntry* entry = nullptr;
    bool emptied = false;
    bool emptied_merging = false;
  };
  [[nodiscard]] KeyState state_of(const IndexKey& key) const {
    for (const PostingTable* t = this; t != nullptr; t = t->base.get()) {
      auto entry = t->map.find(key);
      if (entry != t->map.end()) return {&entry->second, false, false};
      if (t->emptied.contains(key)) return {nullptr, true, t->emptied_merging.contains(key)};
      if (!t->hidden.empty() && t->hidden.contains(key)) return {};
    }
    return {};
  }

  // Calls f(key, state_of(key)) with every key noted dirty anywhere in the view (repeats
  // possible). The look-ups mostly wait on memory: those of the keys a few places ahead are
  // asked for first, so that their waits overlap.
  template <class F>
  void for_each_noted_dirty_state(F&& f) const {
    for_each_noted_dirty_state(0, noted_dirty_count(), std::forward<F>(f));
  }
  // The same for the noted keys [begin, end) of the sequence it calls f with, so that parts of
  // it may be looked up on threads of their own.
  template <class F>
  void for_each_noted_dirty_state(std::size_t begin, std::size_t end, F&& f) const {
    constexpr std::size_t kAhead = 8;
    std::size_t offset = 0;  // of the layer's first key in the sequence
    for (const PostingTable* t = this; t != nullptr && offset < end; t = t->base.get()) {
      const std::vector<IndexKey>& keys = t->dirty_keys;
      const std::size_t first = begin > offset ? begin - offset : 0;
      const std::size_t last = std::min(keys.size(), end - offset);
      for (std::size_t i = first; i < last; ++i) {
        if (i + kAhead < last) {
          map.prefetch(keys[i + kAhead]);
          emptied.prefetch(keys[i + kAhead]);
        }
        f(keys[i], state_of(keys[i]));
      }
      offset += keys.size();
    }
  }

  // Calls f with every key noted dirty anywhere in the view (repeats possible).
  template <class F>
  void for_each_noted_dirty(F&& f) const {
    for (const PostingTable* t = this; t != nullptr; t = t->base.get()) {
      for (const IndexKey& key : t->dirty_keys) f(key);
    }
  }

  // How many keys the view noted dirty, repeats counted.
  [[nodiscard]] std::size_t noted_dirty_count() const noexcept {
    std::size_t n = 0;
    for (const PostingTable* t = this; t != nullptr; t = t->base.get()) n += t->dirty_keys.size();
    return n;
  }

  // Whether any key of the view was noted dirty.
  [[nodiscard]] bool any_noted_dirty() const noexcept {
    for (const PostingTable* t = this; t != nullptr; t = t->base.get()) {
      if (!t->dirty_keys.empty()) return true;
    }
    return false;
  }

  // Whether a table below this one carries flags (dirty or needs-merge keys).
  [[nodiscard]] bool below_has_flags() const noexcept {
    return base != nullptr && (base->merging != 0 || base->any_noted_dirty());
  }

  // The whole view as one map. The map of the lowest table that the layers above leave as it
  // is, or one made once for readers; safe beside other readers.
  [[nodiscard]] const PostingMap& view_map() const {
    const PostingTable* t = this;
    while (t->base != nullptr && t->layer_empty()) t = t->base.get();
    if (t->base == nullptr) return t->map;
    if (!t->has_flat.load(std::memory_order_acquire)) {
      std::lock_guard lock(t->flat_mutex);
      if (!t->has_flat.load(std::memory_order_relaxed)) {
        t->flat = std::make_unique<const PostingMap>(std::move(t->flattened()->map));
        t->has_flat.store(true, std::memory_order_release);
      }
    }
    return *t->flat;
  }

  // Forgets what was made of the table's content before a change.
  void drop_flat() {
    own_ids.store(kUncounted, std::memory_order_relaxed);
    if (!has_flat.load(std::memory_order_relaxed)) return;
    flat.reset();
    has_flat.store(false, std::memory_order_relaxed);
  }

  // The view as one table with nothing below; this table must hold no buffered ids.
  [[nodiscard]] std::shared_ptr<PostingTable> flattened() const {
    if (base == nullptr) return std::make_shared<PostingTable>(*this);
    std::shared_ptr<PostingTable> out = base->flattened();
    apply_layer(*this, *out);
    out->merging = merging;
    return out;
  }

  // The view as one layer over the lowest table, which it keeps sharing: a copy of what the
  // layers above that table changed, not of the lists they left alone, so that a state forked
  // and written generation after generation does not copy its whole index every few
  // generations. Each collapse copies again every change made since the lowest table, and
  // that table keeps its own copies of the lists those changes replaced: once the changes
  // hold more than half the lowest table's keys or ids (a key counted once per layer that
  // holds it), the view is flattened instead, so that a collapse copies at most about half
  // that table and at most about half its keys hold lists the view replaced. This table must
  // hold no buffered ids.
  [[nodiscard]] std::shared_ptr<PostingTable> collapsed() const {
    if (base == nullptr) return flattened();
    std::vector<const PostingTable*> above{this};
    while (above.back()->base->base != nullptr) above.push_back(above.back()->base.get());
    const std::shared_ptr<const PostingTable>& lowest = above.back()->base;
    std::size_t held_keys = 0;
    std::size_t held_ids = 0;
    for (const PostingTable* t : above) {
      held_keys += t->map.size() + t->hidden.size();
      for (const auto& [key, entry] : t->map) held_ids += entry.ids.size();
    }
    // The lowest table's ids are counted only when the changes hold enough ids to matter.
    if (large_share(held_keys, lowest->map.size()) ||
        (held_ids > kLayerFloor && large_share(held_ids, lowest->own_id_count()))) {
      return flattened();
    }
    std::shared_ptr<PostingTable> out = layer_over(lowest);
    for (auto t = above.rbegin(); t != above.rend(); ++t) apply_layer(**t, *out);
    out->merging = merging;
    return out;
  }

  // Puts the layer's changes into the table below it (held by nobody else), which takes this
  // table's place; this table must hold no buffered ids.
  [[nodiscard]] std::shared_ptr<PostingTable> fold_into_base() {
    auto below = std::const_pointer_cast<PostingTable>(std::move(base));
    apply_layer(std::move(*this), *below);
    below->merging = merging;
    below->drop_flat();
    return below;
  }

  // Merges the buffers of every entry that may hold some. Changes no content.
  void sort_all() {
    for (const IndexKey& key : unsorted) {
      auto entry = map.find(key);
      if (entry != map.end()) sort_entry(entry->second);
    }
    unsorted.clear();
    has_unsorted.store(false, std::memory_order_release);
  }

  static void sort_entry(PostingEntry& entry) {
    if (!entry.added.empty()) entry.ids.unite(std::exchange(entry.added, {}));
    if (!entry.removed.empty()) entry.ids.subtract(std::exchange(entry.removed, {}));
  }

  void note_unsorted(const IndexKey& key) {
    unsorted.push_back(key);
    has_unsorted.store(true, std::memory_order_relaxed);
  }

  void mark_dirty(const IndexKey& key, PostingEntry& entry) {
    if (entry.dirty) return;
    entry.dirty = true;
    dirty_keys.push_back(key);
  }

  void set_merging(PostingEntry& entry, bool on) {
    if (entry.needs_merge == on) return;
    entry.needs_merge = on;
    if (on) {
      ++merging;
    } else {
      --merging;
    }
  }

  // The key's entry in this table for changing, and whether it is new. An entry of a table
  // below is copied up first (not new); a key that removals had emptied takes back its flags.
  std::pair<PostingEntry&, bool> entry_for(const IndexKey& key) {
    auto held = map.find(key);
    if (held != map.end()) return {held->second, false};
    const bool below_visible = base != nullptr && !hidden.contains(key);
    if (below_visible) {
      if (const PostingEntry* below = base->find(key)) {
        return {map.emplace(key, *below).first->second, false};
      }
    }
    bool was_emptied = false;
    bool was_merging = false;
    if (emptied.erase(key) != 0) {
      was_emptied = true;
      was_merging = emptied_merging.erase(key) != 0;
    } else if (below_visible && base->emptied_has(key)) {
      was_emptied = true;
      was_merging = base->emptied_merging_has(key);
    }
    if (base != nullptr) hidden.erase(key);
    PostingEntry& entry = map.try_emplace(key).first->second;
    if (was_emptied) {
      mark_dirty(key, entry);
      if (was_merging) entry.needs_merge = true;  // the count already holds it
    }
    return {entry, true};
  }

  // Removes the key's entry (held in this table) whose ids are all gone; the key stays dirty
  // and keeps a pending merge.
  void drop_emptied(const IndexKey& key) {
    auto entry = map.find(key);
    emptied.insert(key);
    if (entry->second.needs_merge) emptied_merging.insert(key);
    if (!entry->second.dirty) dirty_keys.push_back(key);
    map.erase(entry);
    if (base != nullptr) hidden.insert(key);
  }

  // Forgets the key's clean entry in the view (its stored list is gone, so nothing is to be
  // written): erased here, hidden from the tables below.
  void drop_clean(const IndexKey& key) {
    map.erase(key);
    if (base != nullptr) hidden.insert(key);
  }

  // Hides the key whose one id, held below this layer, is removed: as drop_emptied after a
  // copy of the entry, without making the copy.
  void drop_below(const IndexKey& key, const PostingEntry& below) {
    emptied.insert(key);
    if (below.needs_merge) emptied_merging.insert(key);
    if (!below.dirty) dirty_keys.push_back(key);
    hidden.insert(key);
  }

  // Clears every flag (after a persist or a full load of the stored lists). The tables below
  // must carry no flags.
  void clear_flags(bool dirty_too) {
    for (const IndexKey& key : dirty_keys) {
      auto entry = map.find(key);
      if (entry == map.end()) continue;
      entry->second.needs_merge = false;
      if (dirty_too) entry->second.dirty = false;
    }
    emptied_merging.clear();
    merging = 0;
    if (dirty_too) {
      emptied.clear();
      dirty_keys.clear();
    }
  }

 private:
  // Writes the layer's changes over the table (its base, or a flat copy of the view below).
  template <class Layer>
  static void apply_layer(Layer&& layer, PostingTable& out) {
    for (const IndexKey& key : layer.hidden) {
      out.map.erase(key);
      out.emptied.erase(key);
      out.emptied_merging.erase(key);
      if (out.base != nullptr) out.hidden.insert(key);
    }
    for (auto& [key, entry] : layer.map) {
      out.emptied.erase(key);
      out.emptied_merging.erase(key);
      if (out.base != nullptr) out.hidden.erase(key);
      if constexpr (std::is_const_v<std::remove_reference_t<Layer>> ||
                    std::is_lvalue_reference_v<Layer>) {
        out.map.insert_or_assign(key, entry);
      } else {
        out.map.insert_or_assign(key, std::move(entry));
      }
    }
    for (const IndexKey& key : layer.emptied) out.emptied.insert(key);
    for (const IndexKey& key : layer.emptied_merging) out.emptied_merging.insert(key);
    out.dirty_keys.insert(out.dirty_keys.end(), layer.dirty_keys.begin(), layer.dirty_keys.end());
  }
};

// Buffered ids of a list of n ids are merged in once they pass this many.
inline std::size_t buffer_limit(std::size_t n) {
  const auto root = static_cast<std::size_t>(2 * std::sqrt(static_cast<double>(n)));
  return std::max<std::size_t>(64, std::max(root, n / 4));
}
// Removed ids are searched one by one, so their buffer stays near the square root.
inline std::size_t removal_limit(std::size_t n) {
  return std::max<std::size_t>(64, static_cast<std::size_t>(2 * std::sqrt(static_cast<double>(n))));
}

}  // namespace zinq::storage::detail
