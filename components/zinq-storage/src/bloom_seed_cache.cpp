#include "bloom_seed_cache.hpp"

#include <algorithm>
#include <utility>

#include <zinq/core/run_parts.hpp>

namespace zinq::storage::detail {

void BloomSeedCache::insert_ids(BloomFilter& filter, const IndexKey& key,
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
  // Both runs ascend: one pass finds each id among the ones seeded before; the others are
  // noted and hashed after, in parts when they are many (a first write of a long list).
  Entry entry{std::vector<blockstore::TermId>(ids.begin(), ids.end()),
              std::vector<BloomSeeds>(ids.size())};
  std::vector<std::size_t> misses;
  std::size_t at = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    while (at < before.ids.size() && before.ids[at] < ids[i]) ++at;
    if (at < before.ids.size() && before.ids[at] == ids[i]) {
      entry.seeds[i] = before.seeds[at];
    } else {
      misses.push_back(i);
    }
  }
  const std::size_t parts = std::clamp<std::size_t>(misses.size() / kIdsPerBloomThread, 1,
                                                    kBloomThreads);
  core::run_parts(parts, [&](std::size_t part) {
    for (std::size_t m = misses.size() * part / parts; m < misses.size() * (part + 1) / parts;
         ++m) {
      entry.seeds[misses[m]] = bloom_seeds(ids[misses[m]]);
    }
  });
  hashed_.fetch_add(misses.size(), std::memory_order_relaxed);
  for (const BloomSeeds& s : entry.seeds) bloom_insert_seeds(filter, s);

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
}

std::size_t BloomSeedCache::held_ids() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace zinq::storage::detail
