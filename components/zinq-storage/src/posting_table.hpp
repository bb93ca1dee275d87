// The in-memory lists of a term index with their flags, shared between copies of the index
// until one of them changes it.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include <zinq/storage/rhi_index.hpp>

namespace zinq::storage::detail {

struct PostingTable {
  PostingMap map;
  // Keys whose lists removals emptied: no entry is left, the key stays dirty (persist deletes
  // its stored list) and, when in `emptied_merging`, keeps its stored ids.
  IndexKeySet emptied;
  IndexKeySet emptied_merging;
  // Keys whose dirty flag was set since the last persist (repeats possible; the flag decides).
  std::vector<IndexKey> dirty_keys;
  // Entries and emptied keys that await a merge with their stored ids.
  std::size_t merging = 0;
  // Keys whose entries may hold buffered ids.
  std::vector<IndexKey> unsorted;
  std::atomic<bool> has_unsorted{false};
  std::mutex sort_mutex;

  PostingTable() = default;
  // A copy is made only of a table without buffered ids.
  PostingTable(const PostingTable& other)
      : map(other.map),
        emptied(other.emptied),
        emptied_merging(other.emptied_merging),
        dirty_keys(other.dirty_keys),
        merging(other.merging) {}
  PostingTable& operator=(const PostingTable&) = delete;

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

  // The key's entry, made when missing; a key that removals had emptied takes back its flags.
  std::pair<PostingEntry&, bool> entry_for(const IndexKey& key) {
    auto [entry, created] = map.try_emplace(key);
    if (created && emptied.erase(key) != 0) {
      mark_dirty(key, entry->second);
      if (emptied_merging.erase(key) != 0) {
        entry->second.needs_merge = true;  // the count already holds it
      }
    }
    return {entry->second, created};
  }

  // Removes an entry whose ids are all gone; the key stays dirty and keeps a pending merge.
  void drop_emptied(PostingMap::iterator entry) {
    const IndexKey key = entry->first;
    emptied.insert(key);
    if (entry->second.needs_merge) emptied_merging.insert(key);
    if (!entry->second.dirty) dirty_keys.push_back(key);
    map.erase(entry);
  }

  // Clears every flag (after a persist or a full load of the stored lists).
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
