// build_lists: the end of a bulk load. Each key's list is written once, whole, so the work is
// linear in what the load added instead of growing with every rewrite of the same lists.
#include <algorithm>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "zinq/storage/rhi_index.hpp"

namespace zinq::storage {
namespace {

using blockstore::Cid;
using blockstore::TermId;
using core::SystemError;

// Small lists stored together in one batch.
constexpr std::size_t kBatchLists = 4096;

// The ascending union of two ascending, duplicate-free id arrays.
std::vector<TermId> united(std::vector<TermId> a, const std::vector<TermId>& b) {
  if (b.empty()) return a;
  std::vector<TermId> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

struct PendingBatch {
  std::vector<IndexKey> keys;
  std::vector<blockstore::Bytes> blocks;
};

}  // namespace

asio::awaitable<std::expected<std::vector<Cid>, SystemError>> RhiIndex::build_lists(
    KeyIdsSource& source, bool keep_lists) {
  const blockstore::BlockStore& store = hamt_.store();
  // Everything is staged and moved in only once every list is stored.
  hamt::Hamt staged = hamt_;
  std::vector<Cid> written;
  std::vector<std::pair<IndexKey, std::vector<TermId>>> kept;
  std::vector<IndexKey> built;
  PendingBatch batch;

  auto store_batch = [&]() -> asio::awaitable<std::expected<void, SystemError>> {
    if (batch.blocks.empty()) co_return std::expected<void, SystemError>{};
    const std::vector<std::span<const std::uint8_t>> spans(batch.blocks.begin(),
                                                           batch.blocks.end());
    auto cids = co_await store.put_many(spans);
    if (!cids) co_return std::unexpected(std::move(cids.error()));
    for (std::size_t i = 0; i < cids->size(); ++i) {
      written.push_back((*cids)[i]);
      auto inserted = co_await staged.insert(batch.keys[i], (*cids)[i]);
      if (!inserted) co_return std::unexpected(std::move(inserted.error()));
    }
    batch.keys.clear();
    batch.blocks.clear();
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
    const auto held = postings().find(key);
    const bool in_memory = held != postings().end();
    if (in_memory) {
      ids = united(std::move(ids), std::vector<TermId>(held->second.ids.begin(),
                                                       held->second.ids.end()));
    }
    const bool stored_needed =
        needs_merge_.contains(key) || (lazy_ && !in_memory && !dirty_.contains(key));
    if (stored_needed) {
      auto cid = co_await staged.get_and_keep(key);
      if (!cid) co_return std::unexpected(std::move(cid.error()));
      if (*cid) {
        auto read = co_await read_posting_block(**cid, store);
        if (!read) co_return std::unexpected(std::move(read.error()));
        ids = united(std::move(ids), std::vector<TermId>(read->ids.begin(), read->ids.end()));
      }
    }

    if (ids.size() > LARGE_POSTING_THRESHOLD) {
      auto list = co_await write_posting_list(std::span<const TermId>(ids), store);
      if (!list) co_return std::unexpected(std::move(list.error()));
      written.insert(written.end(), list->written.begin(), list->written.end());
      auto inserted = co_await staged.insert(key, list->cid);
      if (!inserted) co_return std::unexpected(std::move(inserted.error()));
    } else {
      auto block = encode_posting_v1(std::span<const TermId>(ids));
      if (!block) co_return std::unexpected(std::move(block.error()));
      batch.keys.push_back(key);
      batch.blocks.push_back(std::move(*block));
      if (batch.blocks.size() >= kBatchLists) {
        auto stored = co_await store_batch();
        if (!stored) co_return std::unexpected(std::move(stored.error()));
      }
    }
    built.push_back(key);
    if (keep_lists) kept.emplace_back(key, std::move(ids));
  }
  auto stored = co_await store_batch();
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  hamt_ = std::move(staged);
  PostingMap& map = own_postings();
  for (const IndexKey& key : built) {
    map.erase(key);
    dirty_.erase(key);
    needs_merge_.erase(key);
  }
  for (auto& [key, ids] : kept) {
    PostingList list;
    list.ids.insert(ids.begin(), ids.end());
    map.insert_or_assign(key, std::move(list));
  }
  if (!keep_lists && !built.empty()) lazy_ = true;
  co_return written;
}

}  // namespace zinq::storage
