#include "zinq/storage/rhi_index.hpp"

#include <utility>

#include <zinq/telemetry/log.hpp>

#include "posting_union.hpp"

namespace zinq::storage {

using blockstore::TermId;
using telemetry::field;

RhiIndex::RhiIndex(blockstore::BlockStore store, std::shared_ptr<hamt::NodeCache> cache)
    : hamt_(std::move(store), std::move(cache)) {}

RhiIndex::RhiIndex(hamt::Hamt map, bool lazy) : hamt_(std::move(map)), lazy_(lazy) {}

const PostingMap& RhiIndex::postings() const noexcept {
  static const PostingMap kEmpty;
  return postings_ ? *postings_ : kEmpty;
}

PostingMap& RhiIndex::own_postings() {
  if (!postings_) {
    postings_ = std::make_shared<PostingMap>();
  } else if (postings_.use_count() > 1) {
    postings_ = std::make_shared<PostingMap>(*postings_);
  }
  return *postings_;
}

bool RhiIndex::hamt_may_hold_entries() const noexcept {
  // The count is exact, and a root without slots holds nothing; asking both errs only
  // towards "may hold", which costs at most a look-up at the next persist.
  return hamt_.entry_count() != 0 || !hamt_.root().slots.empty();
}

void RhiIndex::add_posting(const IndexKey& key, const TermId& id) {
  auto [entry, created] = own_postings().try_emplace(key);
  entry->second.ids.insert(id);
  dirty_.insert(key);
  if (lazy_ && created && hamt_may_hold_entries()) needs_merge_.insert(key);
}

bool RhiIndex::remove_posting(const IndexKey& key, const TermId& id) {
  {
    const PostingMap& shared = postings();
    auto held = shared.find(key);
    if (held == shared.end() || !held->second.ids.contains(id)) return false;
  }
  PostingMap& map = own_postings();
  auto entry = map.find(key);
  entry->second.ids.erase(id);
  dirty_.insert(key);
  // A needs-merge key stays in needs_merge: its stored ids survive the emptied entry.
  if (entry->second.ids.empty()) map.erase(entry);
  return true;
}

const PostingList* RhiIndex::get_posting_list(const IndexKey& key) const {
  const PostingMap& map = postings();
  auto entry = map.find(key);
  return entry == map.end() ? nullptr : &entry->second;
}

asio::awaitable<std::expected<void, core::SystemError>> RhiIndex::merge_hamt_from(
    const RhiIndex& other, const RhiIndex& ancestor) {
  const std::uint64_t before = hamt_.entry_count();
  auto conflicts = co_await hamt_.merge_from(other.hamt_, ancestor.hamt_);
  if (!conflicts) co_return std::unexpected(conflicts.error());
  ZINQ_INFO("zinq_storage", "rhi_index::merge_hamt_from", field("self_before", before),
            field("self_after", hamt_.entry_count()), field("other", other.hamt_.entry_count()),
            field("ancestor", ancestor.hamt_.entry_count()), field("conflicts", conflicts->size()),
            field("other_entries", other.postings().size()), field("self_entries", postings().size()),
            field("self_dirty", dirty_.size()));

  const blockstore::BlockStore& store = hamt_.store();
  for (const IndexKey& key : *conflicts) {
    auto ours = co_await hamt_.get(key);
    if (!ours) co_return std::unexpected(ours.error());
    auto theirs = co_await other.hamt_.get(key);
    if (!theirs) co_return std::unexpected(theirs.error());
    PostingList merged;
    if (*ours) {
      auto read = co_await read_posting_block(**ours, store);
      if (!read) co_return std::unexpected(read.error());
      merged = std::move(*read);
    }
    if (*theirs) {
      auto read = co_await read_posting_block(**theirs, store);
      if (!read) co_return std::unexpected(read.error());
      unite_ids(merged, std::move(read->ids));
    }
    // Ids added here in memory are not in either stored list; keep them.
    PostingMap& map = own_postings();
    auto held = map.find(key);
    if (held != map.end()) {
      unite_ids(merged, std::move(held->second.ids));
      held->second = std::move(merged);
    } else {
      map.emplace(key, std::move(merged));
    }
    dirty_.insert(key);
  }

  for (const auto& [key, list] : other.postings()) {
    PostingMap& map = own_postings();
    auto held = map.find(key);
    if (held != map.end()) {
      const std::size_t size = held->second.ids.size();
      held->second.ids.insert(list.ids.begin(), list.ids.end());
      if (held->second.ids.size() > size) dirty_.insert(key);
      continue;
    }
    map.emplace(key, list);
    dirty_.insert(key);
    // Like an addition: a stored list that is not in memory is united in at persist.
    if (lazy_ && hamt_may_hold_entries()) needs_merge_.insert(key);
  }
  co_return std::expected<void, core::SystemError>{};
}

asio::awaitable<std::expected<void, core::SystemError>> RhiIndex::ensure_postings_loaded() {
  auto entries = co_await hamt_.entries();
  if (!entries) co_return std::unexpected(entries.error());
  const blockstore::BlockStore& store = hamt_.store();
  for (const auto& [key, cid] : *entries) {
    auto held = postings().find(key);
    const bool merging = needs_merge_.contains(key);
    if (held != postings().end() && !merging) continue;
    // A list emptied by removals is deleted by the next persist; an emptied needs-merge
    // list still has stored ids to keep, so those are read like any missing list.
    if (held == postings().end() && dirty_.contains(key) && !merging) continue;
    auto read = co_await read_posting_block(cid, store);
    if (!read) co_return std::unexpected(read.error());
    PostingMap& map = own_postings();
    auto mine = map.find(key);  // the map may have changed while the read was awaited
    if (mine != map.end()) {
      unite_ids(mine->second, std::move(read->ids));
    } else {
      map.emplace(key, std::move(*read));
    }
  }
  needs_merge_.clear();
  lazy_ = false;
  co_return std::expected<void, core::SystemError>{};
}

asio::awaitable<std::expected<RhiIndex, core::SystemError>> load_index_postings(
    blockstore::Cid root, blockstore::BlockStore store, std::shared_ptr<hamt::NodeCache> cache) {
  auto map = co_await hamt::Hamt::load(store, root, std::move(cache));
  if (!map) co_return std::unexpected(map.error());
  auto entries = co_await map->entries();
  if (!entries) co_return std::unexpected(entries.error());
  RhiIndex index(std::move(*map));
  PostingMap& lists = index.own_postings();
  lists.reserve(entries->size());
  for (const auto& [key, cid] : *entries) {
    auto read = co_await read_posting_block(cid, store);
    if (!read) co_return std::unexpected(read.error());
    lists.insert_or_assign(key, std::move(*read));
  }
  co_return index;
}

asio::awaitable<std::expected<RhiIndex, core::SystemError>> load_index_hamt(
    blockstore::Cid root, blockstore::BlockStore store, std::shared_ptr<hamt::NodeCache> cache) {
  auto map = co_await hamt::Hamt::load(std::move(store), root, std::move(cache));
  if (!map) co_return std::unexpected(map.error());
  co_return RhiIndex(std::move(*map), /*lazy=*/true);
}

}  // namespace zinq::storage
