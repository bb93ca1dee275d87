// The probe seeds of the ids of a term index's large lists, as each list was last written.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include <zinq/storage/bloom_filter.hpp>
#include <zinq/storage/rhi_index.hpp>

namespace zinq::storage::detail {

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
  // Lists longer than this are not kept (their writes hash as before), nor more ids than
  // kMaxHeldIds in all: a cache that would pass it is emptied first.
  static constexpr std::size_t kMaxListIds = std::size_t{1} << 16;
  static constexpr std::size_t kMaxHeldIds = std::size_t{1} << 17;

  // The seeds of `ids` (ascending, without duplicates), in their order; the key's entry then
  // holds them.
  [[nodiscard]] std::vector<BloomSeeds> seeds_of(const IndexKey& key,
                                                 std::span<const blockstore::TermId> ids);
  // Ids held in all.
  [[nodiscard]] std::size_t held_ids() const;

 private:
  struct Entry {
    std::vector<blockstore::TermId> ids;
    std::vector<BloomSeeds> seeds;
  };
  mutable std::mutex mutex_;
  std::unordered_map<IndexKey, Entry, blockstore::TermIdHash> entries_;
  std::size_t held_ = 0;
};

// write_posting_list (with the block it replaces when `before` is given), the filter of a
// large list built from the seeds `cache` keeps for `key`: the same blocks, fewer hashes.
asio::awaitable<std::expected<PostingWrite, core::SystemError>> write_posting_list_cached(
    const PostingList& list, const blockstore::BlockStore& store,
    const ParsedPostingBlock* before, BloomSeedCache& cache, const IndexKey& key);

}  // namespace zinq::storage::detail
