// The probe seeds of the ids of a term index's large lists, as each list was last written.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include <zinq/storage/bloom_filter.hpp>
#include <zinq/storage/rhi_index.hpp>

namespace zinq::storage::detail {

// Ids put into a filter on one thread before more threads are worth their start: a list of
// 2 * kIdsPerBloomThread or more is done in parts, on up to kBloomThreads threads.
inline constexpr std::size_t kIdsPerBloomThread = 16384;
inline constexpr std::size_t kBloomThreads = 4;

// A large list is written again whole when one of its ids changes, and its filter, sized by
// its length, is built again from every id: one BLAKE3 hash per id was most of such a write,
// and lists naming every workspace of a node are written so at each registration. The seeds
// are kept by key beside the ids they came from; the next write of the key walks its ids
// beside those, takes the seeds of the ids found in both and hashes the others. An entry thus
// answers only for ids it holds, whatever the key's list became since (ids removed, a list
// shrunk and grown again, another copy of the index writing its own list under the key): the
// seeds, and so the filter's bytes, are those fresh hashes give. Copies of an index share one
// cache; its lock is held only to take an entry out and to put one back.
class BloomSeedCache {
 public:
  // Lists longer than this are not kept (their writers build the filter without the cache),
  // nor more ids than kMaxHeldIds in all: a list that would pass it is not kept (its filter is
  // built as without the cache), and the lists kept stay until rewritten larger or their index
  // goes.
  static constexpr std::size_t kMaxListIds = std::size_t{1} << 16;
  static constexpr std::size_t kMaxHeldIds = std::size_t{1} << 17;

  // Inserts `ids` (ascending, without duplicates, at most kMaxListIds) into `filter`, with the
  // seeds kept for `key` where they hold the id and fresh ones elsewhere; the key's entry then
  // holds the seeds of `ids`.
  void insert_ids(BloomFilter& filter, const IndexKey& key,
                  std::span<const blockstore::TermId> ids);
  // Ids held in all.
  [[nodiscard]] std::size_t held_ids() const;
  // Ids hashed since the cache was made: what the kept seeds saved shows beside the ids written.
  [[nodiscard]] std::size_t hashed_ids() const noexcept {
    return hashed_.load(std::memory_order_relaxed);
  }

 private:
  struct Entry {
    std::vector<blockstore::TermId> ids;
    std::vector<BloomSeeds> seeds;
  };
  mutable std::mutex mutex_;
  std::unordered_map<IndexKey, Entry, blockstore::TermIdHash> entries_;
  std::size_t held_ = 0;
  std::atomic<std::size_t> hashed_{0};
};

}  // namespace zinq::storage::detail
