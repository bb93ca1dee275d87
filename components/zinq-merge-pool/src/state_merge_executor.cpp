/*
 * Merges one pair of heads on stored state: it hydrates left, right and ancestor in turn, merges,
 * commits the outcome and names its branch. An error in any of these loads, the merge or the
 * commit ends the call at once, so no result is handed out without a commit behind it.
 */
#include "zinq/merge_pool/state_merge_executor.hpp"

#include <utility>

#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/state_merge.hpp>
#include <zinq/telemetry/log.hpp>

#include "log_target.hpp"

namespace zinq::merge_pool {

asio::awaitable<std::expected<PairMerged, core::SystemError>> StateMergeExecutor::merge_pair(
    const MergePair& pair) const {
  // Every pair is merged against the session's ancestor, also when one side is itself the
  // result of an earlier pair. The three states are this call's own.
  auto left = co_await hydrator_.hydrate_state_for_write(pair.left.head);
  if (!left) co_return std::unexpected(std::move(left.error()));
  auto right = co_await hydrator_.hydrate_state_for_write(pair.right.head);
  if (!right) co_return std::unexpected(std::move(right.error()));
  auto base = co_await hydrator_.hydrate_state_for_write(pair.ancestor);
  if (!base) co_return std::unexpected(std::move(base.error()));

  // The merge changes *left in place: the commit below is made from *left, while `merged` is only
  // checked for an error.
  auto merged = co_await storage::context_merge_state_from(*left, *right, *base);
  if (!merged) co_return std::unexpected(std::move(merged.error()));
  auto merge_cid = co_await storage::commit_merge(*left, pair.left.head, pair.right.head,
                                                  kMergeTreeCommitMessage);
  if (!merge_cid) co_return std::unexpected(std::move(merge_cid.error()));

  // The left branch goes along as the fallback for ids that make no valid branch name.
  std::string result_branch = merge_result_branch(session_id_, pair.pair_id, pair.left.branch);
  ZINQ_INFO(kLogTarget, "merge-tree executor: pair merged",
            field("merge_cid", blockstore::cid_hex(*merge_cid)),
            field("result_branch", result_branch), field("left", pair.left.branch),
            field("right", pair.right.branch));
  co_return PairMerged{std::move(result_branch), *merge_cid};
}

}  // namespace zinq::merge_pool
