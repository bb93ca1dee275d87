// build_lists: the end of a bulk load. Each key's list is written once, whole, so the work is
// linear in what the load added instead of growing with every rewrite of the same lists.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zinq/storage/bloom_filter.hpp"
#include "zinq/storage/rhi_index.hpp"

#include <zinq/core/run_parts.hpp>

#include "posting_format.hpp"
#include "posting_table.hpp"

namespace zinq::storage {
namespace {

using blockstore::Cid;
using blockstore::TermId;
using core::SystemError;

// Small lists stored together in one batch. A build waits for each batch to be durable before
// it makes the next, and a store that acknowledges only durable puts pays a sync round and an
// index pass per batch: large batches keep that a small share of the build, and a bound on
// their bytes keeps their memory small.
constexpr std::size_t kBatchLists = 32768;
constexpr std::size_t kBatchListBytes = std::size_t{16} << 20;
// Ids of large lists whose chunks are stored together in one batch.
constexpr std::size_t kBatchLargeIds = 512 * 1024;

// Runs body(i) for every i below n: on a few threads, each a run of consecutive i, when the
// work is large (`bytes` is about what it reads), here otherwise. Bodies of different i must
// touch disjoint things.
template <class Body>
void for_each_spread(std::size_t n, std::size_t bytes, Body&& body) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kSpreadBytes = 256 * 1024;
  const std::size_t parts = (bytes >= kSpreadBytes && n >= kThreads) ? kThreads : 1;
  core::for_each_in_parts(n, parts, body);
}

// Runs body(i) for every i below n: on a few threads, each taking the next i left, when the
// work is large (`bytes` is about what it reads), here otherwise. Bodies of different i must
// touch disjoint things and give the same whichever thread runs them.
template <class Body>
void for_each_shared(std::size_t n, std::size_t bytes, Body&& body) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kSpreadBytes = 256 * 1024;
  const std::size_t parts = (bytes >= kSpreadBytes && n >= 2) ? std::min(kThreads, n) : 1;
  std::atomic<std::size_t> next{0};
  core::run_parts(parts, [&](std::size_t) {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      body(i);
    }
  });
}

// Ids of a long list whose filter bits one piece sets, and the most pieces of one list.
constexpr std::size_t kBloomPieceIds = 64 * 1024;
constexpr std::size_t kBloomPieces = 8;

std::size_t total_bytes(const std::vector<blockstore::Bytes>& blocks) {
  std::size_t n = 0;
  for (const auto& block : blocks) n += block.size();
  return n;
}

// The ascending union of two ascending, duplicate-free id arrays.
std::vector<TermId> united(std::vector<TermId> a, const std::vector<TermId>& b) {
  if (b.empty()) return a;
  std::vector<TermId> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Stores the blocks as one batch (handing them to the client: they are the caller's no more)
// and gives each block's Cid, in order. With `acknowledged`,
// only bytes it lacks are put, each once however often the batch repeats them, and bytes it
// holds take the Cid the store answered for them before; every block the store acknowledges
// joins it with its answer. Nothing joins it on an error.
asio::awaitable<std::expected<std::vector<Cid>, SystemError>> put_new(
    const blockstore::BlockStore& store, std::vector<blockstore::Bytes> blocks,
    AcknowledgedBlocks* acknowledged) {
  if (acknowledged == nullptr) co_return co_await store.put_many_owned(std::move(blocks));
  constexpr std::size_t kKnown = static_cast<std::size_t>(-1);
  std::vector<Cid> out(blocks.size());
  // For each block, the position of its bytes among those put, or kKnown.
  std::vector<std::size_t> slot(blocks.size(), kKnown);
  std::vector<blockstore::Bytes> put;
  std::vector<Cid> own;  // the Cid of each put block's bytes
  std::unordered_map<Cid, std::size_t, blockstore::CidHash> in_batch;
  for_each_spread(blocks.size(), total_bytes(blocks),
                  [&](std::size_t i) { out[i] = blockstore::cid_of(blocks[i]); });
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (auto known = acknowledged->find(out[i]); known != acknowledged->end()) {
      out[i] = known->second;
      continue;
    }
    auto [at, added] = in_batch.try_emplace(out[i], put.size());
    if (added) {
      put.push_back(std::move(blocks[i]));
      own.push_back(out[i]);
    }
    slot[i] = at->second;
  }
  if (put.empty()) co_return out;
  auto cids = co_await store.put_many_owned(std::move(put));
  if (!cids) co_return std::unexpected(std::move(cids.error()));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (slot[i] != kKnown) out[i] = (*cids)[slot[i]];
  }
  for (std::size_t j = 0; j < own.size(); ++j) {
    acknowledged->emplace(own[j], (*cids)[j]);
  }
  co_return out;
}

struct PendingBatch {
  std::vector<IndexKey> keys;
  std::vector<blockstore::Bytes> blocks;
};

struct LargeList {
  IndexKey key;
  std::vector<TermId> ids;
};

}  // namespace

asio::awaitable<std::expected<std::vector<Cid>, SystemError>> RhiIndex::build_lists(
    KeyIdsSource& source, bool keep_lists, AcknowledgedBlocks* acknowledged) {
  const blockstore::BlockStore& store = hamt_.store();
  // Everything is staged and moved in only once every list is stored.
  hamt::Hamt staged = hamt_;
  std::vector<Cid> written;
  std::vector<std::pair<IndexKey, std::vector<TermId>>> kept;
  std::vector<IndexKey> built;
  PendingBatch batch;
  std::size_t batch_bytes = 0;  // of the small lists' blocks in `batch`

  std::vector<LargeList> large;
  std::size_t large_ids = 0;

  auto store_batch = [&]() -> asio::awaitable<std::expected<void, SystemError>> {
    if (batch.blocks.empty()) co_return std::expected<void, SystemError>{};
    auto cids = co_await put_new(store, std::move(batch.blocks), acknowledged);
    if (!cids) co_return std::unexpected(std::move(cids.error()));
    // The batch goes into the map in one pass; its keys mostly ascend, as the source gives them.
    std::vector<hamt::HamtPair> pairs;
    pairs.reserve(cids->size());
    for (std::size_t i = 0; i < cids->size(); ++i) {
      written.push_back((*cids)[i]);
      pairs.emplace_back(batch.keys[i], (*cids)[i]);
    }
    auto inserted = co_await staged.insert_many(pairs);
    if (!inserted) co_return std::unexpected(std::move(inserted.error()));
    batch.keys.clear();
    batch.blocks.clear();
    batch_bytes = 0;
    co_return std::expected<void, SystemError>{};
  };

  // The chunks of every pending large list go as one batch; their "PLST" blocks, which name
  // the chunks, join the batch of small lists.
  auto store_large = [&]() -> asio::awaitable<std::expected<void, SystemError>> {
    if (large.empty()) co_return std::expected<void, SystemError>{};
    // The chunks of all the lists, and their filters in pieces, are made by a few threads
    // taking one chunk or piece at a time, so that one long list does not keep the others
    // waiting; what each makes does not depend on which thread makes it. The first failure in
    // list order is the one reported, as one pass in order would report it.
    const std::size_t id_bytes = large_ids * sizeof(TermId);
    struct ChunkAt {
      std::size_t list;
      std::size_t at;
    };
    std::vector<ChunkAt> chunk_at;
    for (std::size_t l = 0; l < large.size(); ++l) {
      const std::size_t chunk_ids = detail::posting_chunk_ids(large[l].ids.size());
      for (std::size_t at = 0; at < large[l].ids.size(); at += chunk_ids) {
        chunk_at.push_back({l, at});
      }
    }
    std::vector<blockstore::Bytes> chunks(chunk_at.size());
    std::vector<std::optional<SystemError>> chunk_failed(chunk_at.size());
    for_each_shared(chunk_at.size(), id_bytes, [&](std::size_t k) {
      const std::vector<TermId>& ids = large[chunk_at[k].list].ids;
      const std::size_t at = chunk_at[k].at;
      const std::size_t chunk_ids = detail::posting_chunk_ids(ids.size());
      auto chunk = encode_plck_chunk(
          std::span<const TermId>(ids.data() + at, std::min(chunk_ids, ids.size() - at)));
      if (chunk) {
        chunks[k] = std::move(*chunk);
      } else {
        chunk_failed[k] = std::move(chunk.error());
      }
    });
    for (std::optional<SystemError>& failure : chunk_failed) {
      if (failure) co_return std::unexpected(std::move(*failure));
    }
    auto cids = co_await put_new(store, std::move(chunks), acknowledged);
    if (!cids) co_return std::unexpected(std::move(cids.error()));
    chunks.clear();
    written.insert(written.end(), cids->begin(), cids->end());
    std::vector<std::vector<PostingDirectoryEntry>> directories(large.size());
    for (std::size_t k = 0; k < chunk_at.size(); ++k) {
      const std::vector<TermId>& ids = large[chunk_at[k].list].ids;
      const std::size_t at = chunk_at[k].at;
      const std::size_t chunk_ids = detail::posting_chunk_ids(ids.size());
      const std::size_t last = std::min(at + chunk_ids, ids.size()) - 1;
      directories[chunk_at[k].list].push_back({ids[at], ids[last], (*cids)[k]});
    }
    // A filter's bits are the union of its pieces' bits: a long list's filter is made in a few
    // pieces (the first in the filter itself, the others in filters of the same size) and
    // united. At most kBloomPieces per list bounds the extra filters' memory.
    struct Piece {
      std::size_t list;
      std::size_t from;
      std::size_t to;
    };
    std::vector<Piece> pieces;
    std::vector<BloomFilter> blooms(large.size());
    for (std::size_t l = 0; l < large.size(); ++l) {
      const std::size_t n = large[l].ids.size();
      blooms[l] = detail::posting_bloom_new(n, directories[l].size());
      const std::size_t step = std::max(kBloomPieceIds, (n + kBloomPieces - 1) / kBloomPieces);
      for (std::size_t from = 0; from < n; from += step) {
        pieces.push_back({l, from, std::min(n, from + step)});
      }
    }
    std::vector<BloomFilter> piece_blooms(pieces.size());
    for_each_shared(pieces.size(), id_bytes, [&](std::size_t k) {
      const Piece& piece = pieces[k];
      const std::vector<TermId>& ids = large[piece.list].ids;
      BloomFilter* to = &blooms[piece.list];
      if (piece.from != 0) {
        piece_blooms[k] = detail::posting_bloom_new(ids.size(), directories[piece.list].size());
        to = &piece_blooms[k];
      }
      for (std::size_t i = piece.from; i < piece.to; ++i) bloom_insert(*to, ids[i]);
    });
    for (std::size_t k = 0; k < pieces.size(); ++k) bloom_unite(blooms[pieces[k].list], piece_blooms[k]);
    piece_blooms.clear();
    std::vector<std::optional<SystemError>> failed(large.size());
    std::vector<blockstore::Bytes> heads(large.size());
    for_each_spread(large.size(), id_bytes, [&](std::size_t l) {
      auto block = encode_posting_v3(large[l].ids.size(), blooms[l], directories[l]);
      if (!block) {
        failed[l] = std::move(block.error());
        return;
      }
      heads[l] = std::move(*block);
    });
    for (std::size_t l = 0; l < large.size(); ++l) {
      if (failed[l]) co_return std::unexpected(std::move(*failed[l]));
      batch.keys.push_back(large[l].key);
      batch.blocks.push_back(std::move(heads[l]));
    }
    large.clear();
    large_ids = 0;
    co_return std::expected<void, SystemError>{};
  };

  while (true) {
    auto next = source.next();
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) break;
    KeyIds entry = std::move(**next);
    std::vector<TermId> ids = std::move(entry.ids);
    const IndexKey& key = entry.key;

    // The key's present list, as persist would write it: the ids in memory, and the stored
    // ids when memory holds only additions to them (or nothing, in a lazy index, for a key
    // that no removal emptied).
    const PostingEntry* held = entry_of(key);
    const bool in_memory = held != nullptr;
    if (in_memory) ids = united(std::move(ids), held->ids.vector());
    const bool stored_needed =
        awaits_merge(key) || (lazy_ && !in_memory && !is_dirty(key));
    if (stored_needed) {
      auto cid = co_await staged.get_and_keep(key);
      if (!cid) co_return std::unexpected(std::move(cid.error()));
      if (*cid) {
        auto read = co_await read_posting_block(**cid, store);
        if (!read) co_return std::unexpected(std::move(read.error()));
        ids = united(std::move(ids), std::move(read->ids).release());
      }
    }

    if (ids.size() > LARGE_POSTING_THRESHOLD) {
      if (ids.size() > 0xffffffffULL) {
        co_return std::unexpected(core::StorageError(core::StorageError::Write{
            "posting list block: id count exceeds the 32-bit limit"}));
      }
      large_ids += ids.size();
      large.push_back({key, keep_lists ? ids : std::move(ids)});
      if (large_ids >= kBatchLargeIds) {
        auto stored = co_await store_large();
        if (!stored) co_return std::unexpected(std::move(stored.error()));
      }
    } else {
      auto block = encode_posting_v1(std::span<const TermId>(ids));
      if (!block) co_return std::unexpected(std::move(block.error()));
      batch.keys.push_back(key);
      batch_bytes += block->size();
      batch.blocks.push_back(std::move(*block));
      if (batch.blocks.size() >= kBatchLists || batch_bytes >= kBatchListBytes) {
        auto stored = co_await store_batch();
        if (!stored) co_return std::unexpected(std::move(stored.error()));
      }
    }
    built.push_back(key);
    if (keep_lists) kept.emplace_back(key, std::move(ids));
  }
  auto stored_large = co_await store_large();
  if (!stored_large) co_return std::unexpected(std::move(stored_large.error()));
  auto stored = co_await store_batch();
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // The map is stored here, where its new nodes have no other holder: a later persist would
  // stage a copy of it and copy every changed node on its way down.
  if (!built.empty()) {
    auto persisted = co_await staged.persist();
    if (!persisted) co_return std::unexpected(std::move(persisted.error()));
    written.insert(written.end(), persisted->stored.begin(), persisted->stored.end());
  }

  hamt_ = std::move(staged);
  detail::PostingTable& table = own_flat_table();
  table.sort_all();
  for (const IndexKey& key : built) {
    if (auto entry = table.map.find(key); entry != table.map.end()) {
      table.set_merging(entry->second, false);
      table.map.erase(entry);
    }
    table.emptied.erase(key);
    if (table.emptied_merging.erase(key) != 0) --table.merging;
  }
  for (auto& [key, ids] : kept) {
    PostingEntry entry;
    entry.ids = PostingIds::from_sorted(std::move(ids));
    table.map.insert_or_assign(key, std::move(entry));
  }
  if (!keep_lists && !built.empty()) lazy_ = true;
  // The built keys' stored lists changed; what readers had read of them is stale.
  forget_stored_lists();
  co_return written;
}

}  // namespace zinq::storage
