#include "bloom_seed_cache.hpp"

#include <utility>

namespace zinq::storage::detail {

std::vector<BloomSeeds> BloomSeedCache::seeds_of(const IndexKey& key,
                                                 std::span<const blockstore::TermId> ids) {
  Entry before;
  {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(key); found != entries_.end()) {
      before = std::move(found->second);
      held_ -= before.ids.size();
      entries_.erase(found);
    }
  }
  // Both runs ascend: one pass finds each id among the ones seeded before.
  std::vector<BloomSeeds> seeds;
  seeds.reserve(ids.size());
  std::size_t at = 0;
  for (const blockstore::TermId& id : ids) {
    while (at < before.ids.size() && before.ids[at] < id) ++at;
    if (at < before.ids.size() && before.ids[at] == id) {
      seeds.push_back(before.seeds[at]);
    } else {
      seeds.push_back(bloom_seeds(id));
    }
  }
  if (ids.size() > kMaxListIds) return seeds;
  Entry entry{std::vector<blockstore::TermId>(ids.begin(), ids.end()), seeds};
  std::lock_guard lock(mutex_);
  if (held_ + ids.size() > kMaxHeldIds) {
    entries_.clear();
    held_ = 0;
  }
  // Another copy of the index may have put its own list under the key meanwhile: this one
  // replaces it (either serves; the ids an entry holds say which seeds are its).
  Entry& slot = entries_[key];
  held_ -= slot.ids.size();
  slot = std::move(entry);
  held_ += ids.size();
  return seeds;
}

std::size_t BloomSeedCache::held_ids() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace zinq::storage::detail
