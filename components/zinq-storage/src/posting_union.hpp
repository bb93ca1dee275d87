// The union of posting lists used by the index: ids move from the source into the target,
// and the target's bloom filter stays as it was read.
#pragma once

#include <utility>

#include <zinq/storage/posting_list.hpp>

namespace zinq::storage {

// Adds every id of `source` to `target.ids` in one merge.
inline void unite_ids(PostingList& target, PostingIds&& source) {
  if (source.size() > target.ids.size()) std::swap(source, target.ids);
  target.ids.unite(std::move(source).release());
}

}  // namespace zinq::storage
