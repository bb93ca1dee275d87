// PairExecutor: what a merge session's workers call to merge one pair of heads into one new
// head. The session's creator supplies it; every worker of the session shares it and only
// calls merge_pair, possibly from several threads at once, so an implementation keeps no
// state that a merge changes (or guards what it keeps).
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/merge_tree/merge_tree.hpp>

namespace zinq::merge_pool {

using blockstore::Cid;
using merge_tree::MergePair;

// What a merged pair gives back to the tree in its place.
struct PairMerged {
  std::string result_branch;
  Cid merge_cid;  // the new merge commit
  friend bool operator==(const PairMerged&, const PairMerged&) = default;
};

class PairExecutor {
 public:
  virtual ~PairExecutor() = default;

  // Merges the pair's right head into its left one against the pair's ancestor and commits
  // the result. Any failure of loading, merging or committing is returned as it is. Runs on
  // the awaiting coroutine's executor; `pair` stays alive until the awaitable completes.
  [[nodiscard]] virtual asio::awaitable<std::expected<PairMerged, core::SystemError>> merge_pair(
      const MergePair& pair) const = 0;
};

}  // namespace zinq::merge_pool
