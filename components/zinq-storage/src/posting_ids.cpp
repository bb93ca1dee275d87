/*
 * Keeps a set of ids as one strictly ascending vector, so look-ups are binary searches and bulk
 * changes are single merging passes. Incoming vectors are sorted and stripped of repeats first, as
 * the merges rely on both sides being in order.
 */
#include <algorithm>
#include <iterator>
#include <utility>

#include <zinq/storage/posting_list.hpp>

namespace zinq::storage {

using blockstore::TermId;

namespace {

void sort_unique(std::vector<TermId>& ids) {
  // With less_equal, equal neighbours count as unsorted: 1, 2, 2 goes on to be deduplicated, while
  // 1, 2, 3 returns here.
  if (std::is_sorted(ids.begin(), ids.end(), std::less_equal<TermId>{})) return;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

PostingIds::PostingIds(std::vector<TermId> ids) : ids_(std::move(ids)) { sort_unique(ids_); }

bool PostingIds::contains(const TermId& id) const {
  return std::binary_search(ids_.begin(), ids_.end(), id);
}

std::pair<PostingIds::const_iterator, bool> PostingIds::insert(const TermId& id) {
  if (ids_.empty() || ids_.back() < id) {
    ids_.push_back(id);
    return {std::prev(ids_.end()), true};
  }
  // The last id is not below the new one, so the search cannot reach the end and the result may be
  // dereferenced.
  auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (*at == id) return {at, false};
  return {ids_.insert(at, id), true};
}

void PostingIds::unite(std::vector<TermId> more) {
  if (more.empty()) return;
  sort_unique(more);
  if (ids_.empty()) {
    ids_ = std::move(more);
    return;
  }
  // Strictly less, so no id repeats at the seam.
  if (ids_.back() < more.front()) {
    ids_.insert(ids_.end(), more.begin(), more.end());
    return;
  }
  std::vector<TermId> out;
  out.reserve(ids_.size() + more.size());
  std::set_union(ids_.begin(), ids_.end(), more.begin(), more.end(), std::back_inserter(out));
  ids_ = std::move(out);
}

void PostingIds::subtract(std::vector<TermId> gone) {
  if (gone.empty() || ids_.empty()) return;
  sort_unique(gone);
  auto next = gone.begin();
  // Both sides ascend, so one cursor suffices: 1, 3, 5, 7 less 3, 4, 7 leaves 1, 5.
  auto kept = std::remove_if(ids_.begin(), ids_.end(), [&](const TermId& id) {
    while (next != gone.end() && *next < id) ++next;
    return next != gone.end() && *next == id;
  });
  ids_.erase(kept, ids_.end());
}

std::size_t PostingIds::erase(const TermId& id) {
  auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (at == ids_.end() || *at != id) return 0;
  ids_.erase(at);
  return 1;
}

}  // namespace zinq::storage
