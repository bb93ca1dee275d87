#include "bloom_seed_cache.hpp"

#include <algorithm>
#include <utility>

#include <zinq/core/run_parts.hpp>

namespace zinq::storage::detail {

void BloomSeedCache::insert_ids(BloomFilter& filter, const IndexKey& key,
                                std::span<const blockstore::TermId> ids) {
  Entry before;
  // A new list that the bound leaves no room for is not kept: its seeds are neither copied nor
  // stored, so a large index whose lists outgrow the cache pays nothing for it.
  bool keep = true;
  {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(key); found != entries_.end()) {
      before = std::move(found->second);
      held_ -= before.ids.size();
      entries_.erase(found);
    } else if (held_ + ids.size() > kMaxHeldIds) {
      keep = false;
    }
  }
  // Both runs ascend: each part of the ids walks beside the ones seeded before, takes the
  // seeds of an id found there and hashes any other. A long list goes in parts on several
  // threads, each into a filter of its own united after (bits are the same in any order), as
  // a first write of it without the cache would.
  Entry entry;
  if (keep) {
    entry.ids.assign(ids.begin(), ids.end());
    entry.seeds.resize(ids.size());
  }
  const std::size_t parts =
      std::clamp<std::size_t>(ids.size() / kIdsPerBloomThread, 1, kBloomThreads);
  std::vector<BloomFilter> others(parts - 1,
                                  BloomFilter{std::vector<std::uint8_t>(filter.bits.size(), 0),
                                              filter.probes});
  std::atomic<std::size_t> hashed{0};
  core::run_parts(parts, [&](std::size_t part) {
    const std::size_t from = ids.size() * part / parts;
    const std::size_t to = ids.size() * (part + 1) / parts;
    if (from == to) return;
    BloomFilter& into = part == 0 ? filter : others[part - 1];
    auto at = static_cast<std::size_t>(
        std::lower_bound(before.ids.begin(), before.ids.end(), ids[from]) - before.ids.begin());
    std::size_t fresh = 0;
    for (std::size_t i = from; i < to; ++i) {
      while (at < before.ids.size() && before.ids[at] < ids[i]) ++at;
      BloomSeeds seeds;
      if (at < before.ids.size() && before.ids[at] == ids[i]) {
        seeds = before.seeds[at];
      } else {
        seeds = bloom_seeds(ids[i]);
        ++fresh;
      }
      if (keep) entry.seeds[i] = seeds;
      bloom_insert_seeds(into, seeds);
    }
    hashed.fetch_add(fresh, std::memory_order_relaxed);
  });
  for (const BloomFilter& other : others) bloom_unite(filter, other);
  hashed_.fetch_add(hashed.load(std::memory_order_relaxed), std::memory_order_relaxed);

  if (!keep) return;
  std::lock_guard lock(mutex_);
  // Another copy of the index may have put its own list under the key meanwhile: this one
  // replaces it (either serves; the ids an entry holds say which seeds are its). A list that
  // no longer fits beside the others is let go.
  auto slot = entries_.find(key);
  const std::size_t replaced = slot == entries_.end() ? 0 : slot->second.ids.size();
  if (held_ - replaced + ids.size() > kMaxHeldIds) {
    if (slot != entries_.end()) entries_.erase(slot);
    held_ -= replaced;
    return;
  }
  held_ = held_ - replaced + ids.size();
  entries_[key] = std::move(entry);
}

std::size_t BloomSeedCache::held_ids() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace zinq::storage::detail
