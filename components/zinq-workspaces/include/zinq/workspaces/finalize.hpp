// Bringing a committed write branch into its target, and the three-way merge that does it when
// the target has moved since the fork. Both run on the one merge-and-advance step
// (merge_and_advance.hpp), so they serialise with every other mover of the target through its
// finalize slot, retry a lost race for the head with back-off, and, when the target is "main",
// install the new live state (only while its commit is still main's head) and rewrite the
// workspace's head file before they return. Once main has moved, a new state that will not load
// (three attempts) leaves the live state marked stale, so that the next reader loads it; the
// write has landed all the same, and the call says so.
//
// The write branch never outlives the call: it is removed once its commit is in the target, and
// on every failure as well (queue refusal, a failed fast-forward or merge, the last lost race).
//
// The caller must not hold the branch-manager lock. Events go to "zinq_workspaces::handle".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/core/name.hpp>
#include <zinq/workspaces/merge_and_advance.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::workspaces {

// The message of the merge commits that finalizing writes.
inline constexpr std::string_view kFinalizeMergeMessage = "GSP merge";

// Moves the write branch `branch` from `base` (absent: forked from a headless branch) to
// `branch_head`, then lands it on `target`: a fast-forward when the target is still at `base`,
// a three-way merge otherwise, or, without a base, the bootstrap that gives "main" its first
// head. `priority` orders this finalize in the target's queue (smaller first). The result is
// the target's new head.
//
// Errors: the write branch's own compare-and-swap failing (a Storage Write error carrying the
// registry's full text); the queue's FinalizeQueueBackpressure; "branch \"{}\" has no head";
// the head conflict after the last of 101 attempts; "bootstrap main"; a failed load, merge or
// commit; "failed to write head file: {}" (the head has moved by then and stays moved).
//
// `branch_state`, when given, is the committed state of `branch_head` that the caller holds: it
// is installed or merged from instead of being loaded again.
[[nodiscard]] asio::awaitable<WsResult<Cid>> finalize_branch(
    const WorkspaceHandle& handle, BranchName branch, BranchName target, Cid branch_head,
    std::optional<Cid> base, std::uint64_t priority,
    std::shared_ptr<const storage::StorageContext> branch_state = nullptr);

// One three-way merge of `branch_head` into `target` at `target_head` against `base`, committed
// as "GSP merge" (parent the target head, merge parent the branch head). Under the
// branch-manager lock the target must still be at `target_head` (else the head-conflict error
// "branch \"{}\" HEAD conflict: expected {}, found {}"); its head then moves to the merge commit
// and `branch` is removed. No retry: finalize_branch retries through the same step.
[[nodiscard]] asio::awaitable<WsResult<Cid>> gsp_finalize_merge(const WorkspaceHandle& handle,
                                                                Cid base, Cid target_head,
                                                                Cid branch_head,
                                                                BranchName branch,
                                                                BranchName target);

// The merge-and-advance step of finalizing `branch` into `target`: merge commits named
// `message` ("GSP merge" unless told), the write branch removed once landed or given up.
[[nodiscard]] MergeAndAdvance finalize_step(const BranchName& target, const BranchName& branch,
                                            Cid branch_head, Cid base, std::uint64_t priority,
                                            std::string_view message = kFinalizeMergeMessage);

}  // namespace zinq::workspaces
