// persist: writes a term index's dirty lists and its HAMT. Everything it changes is staged on
// the side (a copy-on-write copy of the HAMT, the needs-merge lists united with their stored
// ids) and moved into the index only once the HAMT is stored, so a failure anywhere leaves
// the index as it was and a later persist writes the same lists again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <unordered_map>
#include <vector>

#include <asio/this_coro.hpp>

#include <zinq/core/run_parts.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/telemetry/log.hpp>

#include "zinq/storage/rhi_index.hpp"

#include "bloom_seed_cache.hpp"
#include "posting_table.hpp"

namespace zinq::storage {
namespace {

using blockstore::Cid;
using core::SystemError;
using telemetry::field;
using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct LargeList {
  IndexKey key;
  const PostingList* list;
  // The key's stored "PLST" block, whose bloom filter serves again when the ids are unchanged.
  std::optional<Cid> before;
};

// The key's stored "PLST" block parsed, or nothing when it cannot be had: the list is then
// written without it, as any new list is.
asio::awaitable<std::optional<ParsedPostingBlock>> stored_block(const std::optional<Cid>& cid,
                                                                const blockstore::BlockStore& store) {
  if (!cid) co_return std::nullopt;
  auto got = co_await store.get(*cid);
  if (!got || !*got) co_return std::nullopt;
  auto parsed = parse_posting_block(***got);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

// Shared by the large-list writers of one persist. The lists it points to live in the
// persist's frame, which joins every writer before it returns.
struct LargeWrites {
  std::vector<LargeList> lists;
  std::shared_ptr<detail::BloomSeedCache> seeds;  // may be null (a moved-from index)
  std::vector<PostingWrite> results;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::optional<SystemError> error;  // guarded by mutex: the first failure

  void fail(SystemError e) {
    std::lock_guard lock(mutex);
    if (!error) error = std::move(e);
    failed = true;
  }
};

asio::awaitable<void> large_list_writer(std::shared_ptr<LargeWrites> writes,
                                        blockstore::BlockStore store) {
  while (!writes->failed) {
    const std::size_t i = writes->next.fetch_add(1);
    if (i >= writes->lists.size()) break;
    const LargeList& large = writes->lists[i];
    const std::optional<ParsedPostingBlock> before = co_await stored_block(large.before, store);
    std::expected<PostingWrite, SystemError> written;
    if (writes->seeds) {
      written = co_await detail::write_posting_list_cached(
          *large.list, store, before ? &*before : nullptr, *writes->seeds, large.key);
    } else if (before) {
      written = co_await write_posting_list(*large.list, store, *before);
    } else {
      written = co_await write_posting_list(*large.list, store);
    }
    if (!written) {
      writes->fail(written.error());
      break;
    }
    writes->results[i] = std::move(*written);
  }
}

// A dirty key with what persist needs of it: its entry, or, for a key that removals emptied,
// whether its stored ids stay.
struct Dirty {
  IndexKey key;
  const PostingEntry* entry;
  bool keeps_stored;
};

// Sorts the dirty keys by key. The keys are ids, about uniform, so a large list is first
// spread over 2^16 buckets by its keys' two leading bytes in one counting pass, and each
// bucket, mostly of a key or two, is then sorted on its own: a few passes over the list instead
// of a comparison sort's many. A list in order already is left as it is.
void sort_by_key(std::vector<Dirty>& dirty) {
  const auto by_key = [](const Dirty& a, const Dirty& b) { return a.key < b.key; };
  if (std::is_sorted(dirty.begin(), dirty.end(), by_key)) return;
  constexpr std::size_t kBucketed = std::size_t{1} << 14;
  if (dirty.size() < kBucketed) {
    std::sort(dirty.begin(), dirty.end(), by_key);
    return;
  }
  constexpr std::size_t kBuckets = std::size_t{1} << 16;
  const auto bucket = [](const Dirty& d) {
    return (std::size_t{d.key.bytes[0]} << 8) | d.key.bytes[1];
  };
  std::vector<std::uint32_t> start(kBuckets + 1, 0);
  for (const Dirty& d : dirty) ++start[bucket(d) + 1];
  for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
  std::vector<Dirty> spread(dirty.size());
  {
    std::vector<std::uint32_t> at(start.begin(), start.end() - 1);
    for (const Dirty& d : dirty) spread[at[bucket(d)]++] = d;
  }
  for (std::size_t b = 0; b < kBuckets; ++b) {
    const auto first = spread.begin() + start[b];
    const auto last = spread.begin() + start[b + 1];
    if (last - first > 1) std::sort(first, last, by_key);
  }
  dirty = std::move(spread);
}

// The dirty keys, with repeats, each with its entry or whether its stored ids stay. Each
// look-up mostly waits on memory: many are made in a few parts side by side.
constexpr std::size_t kDirtyKeysInParts = std::size_t{1} << 14;
constexpr std::size_t kDirtyKeyParts = 4;

std::vector<Dirty> dirty_keys(const detail::PostingTable& table) {
  const std::size_t n = table.noted_dirty_count();
  const std::size_t count = n < kDirtyKeysInParts ? 1 : kDirtyKeyParts;
  std::vector<std::vector<Dirty>> parts(count);
  core::run_parts(count, [&](std::size_t t) {
    std::vector<Dirty>& part = parts[t];
    part.reserve(n / count + 1);
    using KeyState = detail::PostingTable::KeyState;
    table.for_each_noted_dirty_state(
        n * t / count, n * (t + 1) / count, [&](const IndexKey& key, const KeyState& state) {
          if (state.entry != nullptr) {
            if (state.entry->dirty) part.push_back({key, state.entry, false});
          } else if (state.emptied) {
            part.push_back({key, nullptr, state.emptied_merging});
          }
        });
  });
  std::vector<Dirty> dirty = std::move(parts.front());
  for (std::size_t t = 1; t < count; ++t) {
    dirty.insert(dirty.end(), parts[t].begin(), parts[t].end());
  }
  return dirty;
}

struct Staged {
  hamt::Hamt map;
  std::unordered_map<IndexKey, PostingList, blockstore::TermIdHash> merged;  // needs-merge keys whose stored ids were united in
  IndexPersistOutput output;
};

// Computes and stores everything; changes nothing of the index it reads.
asio::awaitable<std::expected<void, SystemError>> write_index(
    const hamt::Hamt& current, const detail::PostingTable& table,
    std::shared_ptr<detail::BloomSeedCache> seeds, Staged& staged) {
  // The dirty keys, each once, in a fixed order; the flags say which are still dirty. Each
  // comes with its entry, or, for a key that removals emptied, whether its stored ids stay:
  // looked up once, before the sort, rather than again after it.
  std::vector<Dirty> dirty = dirty_keys(table);
  sort_by_key(dirty);
  dirty.erase(std::unique(dirty.begin(), dirty.end(),
                          [](const Dirty& a, const Dirty& b) { return a.key == b.key; }),
              dirty.end());
  std::vector<IndexKey> needs_merge;
  if (table.merging != 0) {
    for (const Dirty& d : dirty) {
      if (d.entry != nullptr && d.entry->needs_merge) needs_merge.push_back(d.key);
    }
  }
  const auto total_start = Clock::now();
  const blockstore::BlockStore store = current.store();

  // Needs-merge keys: the in-memory list holds only ids added since the stored list was
  // last written; the list to write is their union with the stored ids.
  const auto merge_start = Clock::now();
  for (const IndexKey& key : needs_merge) {
    const PostingEntry* held = table.find(key);  // an emptied key is not here: its stored list stays
    // Looked up in the staged copy, which keeps the nodes fetched: the insert of this key
    // below walks the same path again.
    auto cid = co_await staged.map.get_and_keep(key);
    if (!cid) co_return std::unexpected(cid.error());
    if (!*cid) continue;
    auto read = co_await read_posting_block(**cid, store);
    if (!read) co_return std::unexpected(read.error());
    PostingList merged{held->bloom, std::move(read->ids)};
    merged.ids.unite(held->ids.vector());
    staged.merged.emplace(key, std::move(merged));
  }
  const std::uint64_t needs_merge_ms = ms_since(merge_start);

  const auto classify_start = Clock::now();
  std::vector<IndexKey> deletions;
  std::vector<IndexKey> small_keys;
  std::vector<blockstore::Bytes> small_blocks;
  auto large = std::make_shared<LargeWrites>();
  large->seeds = std::move(seeds);
  for (const auto& [key, entry, keeps_stored] : dirty) {
    const PostingList* list = entry;
    if (!staged.merged.empty()) {
      if (auto m = staged.merged.find(key); m != staged.merged.end()) list = &m->second;
    }
    if (list == nullptr) {
      if (!keeps_stored) deletions.push_back(key);
      continue;
    }
    if (list->ids.size() > LARGE_POSTING_THRESHOLD) {
      // Looked up in the staged copy, which keeps the nodes fetched for the insert below; a
      // failed look-up only loses the shortcut (the insert meets the same path again).
      auto before = co_await staged.map.get_and_keep(key);
      large->lists.push_back({key, list, before ? *before : std::nullopt});
      continue;
    }
    auto block = encode_posting_v1(*list);
    if (!block) co_return std::unexpected(block.error());
    small_keys.push_back(key);
    small_blocks.push_back(std::move(*block));
  }
  const std::uint64_t classify_ms = ms_since(classify_start);

  // The batch of small lists runs here while the large lists are written beside it.
  const auto io_start = Clock::now();
  large->results.resize(large->lists.size());
  std::vector<runtime::JoinHandle<void>> writers;
  const auto executor = co_await asio::this_coro::executor;
  const std::size_t writer_count = std::min(kMaxParallelListWriters, large->lists.size());
  for (std::size_t i = 0; i < writer_count; ++i) {
    writers.push_back(runtime::spawn(executor, large_list_writer(large, store)));
  }
  std::vector<std::span<const std::uint8_t>> spans(small_blocks.begin(), small_blocks.end());
  auto small_cids = co_await store.put_many(spans);
  if (!small_cids) large->fail(small_cids.error());
  for (auto& writer : writers) {
    auto joined = co_await writer.join();
    if (!joined) {
      large->fail(core::StorageError::Write{"posting list writer task failed: " +
                                            joined.error().to_string()});
    }
  }
  if (large->error) co_return std::unexpected(*large->error);
  const std::uint64_t pl_io_ms = ms_since(io_start);

  const auto insert_start = Clock::now();
  // The HAMT takes the entries in batches (small lists, large lists, then the deletions, as
  // one insert or remove per key would), each walked without a coroutine per key.
  auto& written = staged.output.blocks_written;
  std::vector<hamt::HamtPair> entries;
  entries.reserve(small_keys.size() + large->lists.size());
  for (std::size_t i = 0; i < small_keys.size(); ++i) {
    written.push_back((*small_cids)[i]);
    entries.emplace_back(small_keys[i], (*small_cids)[i]);
  }
  for (std::size_t i = 0; i < large->lists.size(); ++i) {
    const PostingWrite& w = large->results[i];
    written.insert(written.end(), w.written.begin(), w.written.end());
    entries.emplace_back(large->lists[i].key, w.cid);
  }
  auto inserted = co_await staged.map.insert_many(entries);
  if (!inserted) co_return std::unexpected(inserted.error());
  const std::uint64_t hamt_insert_ms = ms_since(insert_start);
  auto removed = co_await staged.map.remove_many(deletions);
  if (!removed) co_return std::unexpected(removed.error());
  const std::uint64_t dirty_persist_ms = ms_since(classify_start);

  auto empty = co_await staged.map.is_empty();
  if (!empty) co_return std::unexpected(empty.error());
  if (*empty) co_return std::expected<void, SystemError>{};

  const auto hamt_start = Clock::now();
  auto stored = co_await staged.map.persist();
  if (!stored) co_return std::unexpected(stored.error());
  const std::uint64_t hamt_persist_ms = ms_since(hamt_start);
  written.insert(written.end(), stored->stored.begin(), stored->stored.end());
  staged.output.root = stored->descriptor;
  ZINQ_INFO("zinq_storage", "rhi_index::persist", field("idx_total_ms", ms_since(total_start)),
            field("needs_merge_ms", needs_merge_ms), field("needs_merge_keys", needs_merge.size()),
            field("classify_ms", classify_ms), field("dirty_persist_ms", dirty_persist_ms),
            field("batch_count", small_keys.size()), field("large_count", large->lists.size()),
            field("pl_io_ms", pl_io_ms), field("hamt_insert_ms", hamt_insert_ms),
            field("hamt_persist_ms", hamt_persist_ms), field("blocks_written", written.size()));
  co_return std::expected<void, SystemError>{};
}

}  // namespace

asio::awaitable<std::pair<RhiIndex, std::expected<IndexPersistOutput, SystemError>>> persist(
    RhiIndex index) {
  Staged staged{index.hamt_, {}, {}};
  index.sort_for_readers();  // merges buffered ids; changes no content
  static const detail::PostingTable kEmpty;
  const detail::PostingTable& table = index.table_ ? *index.table_ : kEmpty;
  auto outcome = co_await write_index(index.hamt_, table, index.bloom_seeds_, staged);
  if (!outcome) {
    co_return std::pair{std::move(index), std::expected<IndexPersistOutput, SystemError>(
                                              std::unexpected(std::move(outcome.error())))};
  }
  index.hamt_ = std::move(staged.map);
  index.forget_stored_lists();
  if (index.table_ && index.table_->any_noted_dirty()) {
    detail::PostingTable& own = index.own_flags_table();
    for (auto& [key, list] : staged.merged) {
      static_cast<PostingList&>(own.map.at(key)) = std::move(list);
    }
    own.clear_flags(/*dirty_too=*/true);
  }
  co_return std::pair{std::move(index),
                      std::expected<IndexPersistOutput, SystemError>(std::move(staged.output))};
}

}  // namespace zinq::storage
