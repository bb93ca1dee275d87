// The one step that brings a commit into a target branch and moves the target's head: the
// collapse task lands merge sessions with it, and the finalize and API merges reuse it.
//
// Under the target's finalize slot (so two movers of one branch never overlap):
// - when the target's head is still the base, a fast-forward to the source commit;
// - otherwise a three-way merge of the source into the target's head against the base,
//   committed as a merge commit with the given message, and a compare-and-swap of the head.
//   A head that moved meanwhile is a head conflict: the merge is done again on the fresh head
//   after a back-off of 20 ms doubled per attempt up to 320 ms, plus 0-15 ms of jitter, at
//   most 101 attempts in all.
// The branches that the step merged are then removed, marked merged or kept, under the same
// lock as the head's move (a branch that cannot be marked any more is a warning: the move
// stands). When the target is "main": the new state is installed as the
// handle's live state if its commit is still main's head, and the workspace's head file is
// rewritten, both before the step returns.
//
// The result is the target's new head, or the error that ended the step: a head-conflict
// error after the last attempt, "branch \"{}\" has no head", the finalize queue's refusal, or
// a failed load, merge or commit. On failure the target is unchanged, and write branches
// (fate Remove) are removed too.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/core/name.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/merge_pool/hydrator.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/workspaces/workspace_core.hpp>

namespace zinq::workspaces {

enum class MergedBranchFate : std::uint8_t { Remove, MarkMerged, Keep };

struct MergeAndAdvance {
  core::BranchName target;
  blockstore::Cid source;  // the commit brought in
  blockstore::Cid base;    // the common ancestor of source and target
  std::string message;     // of a merge commit
  std::vector<core::BranchName> merged_branches;
  MergedBranchFate fate = MergedBranchFate::Remove;
  std::uint64_t priority = 0;  // in the finalize queue; smaller is earlier
  // The committed state of `source`, when the caller holds it: a fast-forward installs it as
  // the live state and a merge starts from a fork of it, instead of loading it again.
  std::shared_ptr<const storage::StorageContext> source_state;
  // When set, each attempt searches the base again against the target's head it reads, in
  // place of `base`; a head that moves between that read and the step's own is a head
  // conflict, and an error of the search ends the step.
  std::function<asio::awaitable<std::expected<blockstore::Cid, core::SystemError>>(
      blockstore::Cid target_head)>
      find_base;
  // The retry events read "<label> HEAD conflict, retrying" and "<label> retry limit exhausted".
  std::string retry_label = "merge";
};

inline constexpr std::uint32_t kMaxMergeAttempt = 100;  // attempts 0..100
inline constexpr std::string_view kHeadConflictMarker = "HEAD conflict";

// Whether `error` is a head conflict: a Storage Write error whose text holds the marker.
[[nodiscard]] bool is_head_conflict(const core::SystemError& error);

// The back-off after attempt `attempt`, without jitter, in milliseconds.
[[nodiscard]] constexpr std::uint64_t base_backoff_ms(std::uint32_t attempt) {
  return std::uint64_t{20} << (attempt < 4 ? attempt : 4);
}

// `loader` loads the three states of a merge uncached.
[[nodiscard]] asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> merge_and_advance(
    const WorkspaceCore& core, const merge_pool::Hydrator& loader, MergeAndAdvance step);

// Makes `state` (the state of `commit`) the live state, if `commit` is still main's head
// (checked under the branch-manager lock, which is released before the state lock is taken).
// Returns whether it was installed.
[[nodiscard]] asio::awaitable<bool> install_live_state_if_head(const WorkspaceCore& core,
                                                                blockstore::Cid commit,
                                                                storage::StorageContext state);

// Loads the state of `commit` (three attempts) and installs it as above. When every load
// failed, the live state is marked stale so that the next reader reloads it, and the error is
// logged.
[[nodiscard]] asio::awaitable<void> load_and_install_live_state(const WorkspaceCore& core,
                                                                const merge_pool::Hydrator& loader,
                                                                blockstore::Cid commit);

}  // namespace zinq::workspaces
