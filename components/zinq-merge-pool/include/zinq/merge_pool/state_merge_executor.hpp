// StateMergeExecutor: the pair executor of the workspace merger. It loads the left head, the
// right head and the session's ancestor afresh through its hydrator, merges the right state
// into its own copy of the left one three-way against the ancestor, commits that as a merge
// commit ("merge-tree", the left head first parent, the right head second) and names the
// result "merge-tree/<session id>/<pair number>". Constant after construction; shared by all
// workers of a session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <zinq/merge_pool/hydrator.hpp>
#include <zinq/merge_pool/pair_executor.hpp>

namespace zinq::merge_pool {

// The commit message of a merged pair.
inline constexpr std::string_view kMergeTreeCommitMessage = "merge-tree";

// "merge-tree/<session id>/<pair id>" with ASCII letters lower-cased, when that is a valid
// branch name; else `left_branch` (a session id that branch names do not allow is no
// failure: the result keeps the name of the head it was merged into).
[[nodiscard]] std::string merge_result_branch(std::string_view session_id, std::uint64_t pair_id,
                                              std::string_view left_branch);

class StateMergeExecutor final : public PairExecutor {
 public:
  StateMergeExecutor(std::string session_id, Hydrator hydrator)
      : session_id_(std::move(session_id)), hydrator_(std::move(hydrator)) {}

  // The three states live only for the call: a failure drops them, and blocks already stored
  // by the merge or the commit stay stored unreferenced.
  [[nodiscard]] asio::awaitable<std::expected<PairMerged, core::SystemError>> merge_pair(
      const MergePair& pair) const override;

  [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }

 private:
  // Constant after construction.
  std::string session_id_;
  Hydrator hydrator_;
};

}  // namespace zinq::merge_pool
