// Merges that clients ask for: one branch of the workspace (the source) into another (the
// target). The result is the target's new head.
//
// api_merge first lands what is still on its way into the source: when the merger holds
// merge sessions of writes into the source, they are taken out of its map (sealed, so that
// its scan leaves them alone), each is collapsed and landed on the source through the same
// step as the collapse task's, and every writer is told the commit its write landed at, or
// the error of its group. Then the source's head is merged into the target:
// - the target already at the source's head: nothing moves; the source is marked merged;
// - otherwise api_three_way_merge.
// A missing source or target head is the Branch error NoHead naming it; a branch merged into
// itself is refused ("merge conflict: cannot merge branch \"{}\" into itself").
//
// api_three_way_merge runs on the merge-and-advance step under the target's finalize slot:
// each attempt searches the merge base of the target's head and the source head (over parent
// and merge links, through the handle's commit cache; none is "unrelated histories; cannot
// merge", not retried), fast-forwards when the target's head is that base, and otherwise
// commits a three-way merge as "API merge" and moves the head by compare-and-swap. A head
// conflict is retried with a fresh head ("API merge HEAD conflict, retrying"). The source is
// marked merged with the move; when it can no longer be marked, the merge still stands (a
// warning). For "main" the merged state becomes live if its commit is still the head, and the
// head file follows.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/core/branch_id.hpp>
#include <zinq/core/name.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::workspaces {

[[nodiscard]] asio::awaitable<WsResult<Cid>> api_merge(const WorkspaceHandle& handle,
                                                       BranchName source, BranchName target,
                                                       std::uint64_t priority);

[[nodiscard]] asio::awaitable<WsResult<Cid>> api_three_way_merge(const WorkspaceHandle& handle,
                                                                 Cid source_head,
                                                                 BranchName target,
                                                                 BranchName source,
                                                                 std::uint64_t priority);

// Whether the merger holds a merge session of writes into the branch.
[[nodiscard]] asio::awaitable<bool> merger_has_sessions(const WorkspaceHandle& handle,
                                                        const BranchId& branch);

}  // namespace zinq::workspaces
