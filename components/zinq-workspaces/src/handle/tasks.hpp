// The two long-lived tasks of an open workspace.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <zinq/merge_pool/hydrator.hpp>
#include <zinq/runtime/channel.hpp>
#include <zinq/workspaces/messages.hpp>
#include <zinq/workspaces/workspace_core.hpp>

namespace zinq::workspaces {

// Handles requests one at a time in arrival order: registers each in the session of its
// target and fork point (started on `workers_executor` when new), then collapses every
// converged, unsealed session and sends it to the collapse task. A session that yields no
// head answers its writers with the error and removes their write branches. Ends when the
// request channel is closed and drained.
[[nodiscard]] asio::awaitable<void> merger_run(runtime::Receiver<MergeRequest> requests,
                                               blockstore::BlockStore store,
                                               runtime::Sender<CollapseNotification> collapse_tx,
                                               std::shared_ptr<MergerSessions> sessions,
                                               std::shared_ptr<branch::LockedBranchManager> branches,
                                               asio::any_io_executor workers_executor);

// A session whose group cannot land: its writers get `error` and its write branches go.
[[nodiscard]] asio::awaitable<void> drop_failed_group(branch::LockedBranchManager& branches,
                                                      MergeSessionEntry entry,
                                                      const core::SystemError& error);

// Lands one collapsed group on its target with merge_and_advance, answers its writers with
// the landed commit or the error, and gives the same.
[[nodiscard]] asio::awaitable<LandedCid> land_collapsed_group(const WorkspaceCore& core,
                                                              const merge_pool::Hydrator& hydrator,
                                                              CollapseNotification notification);

// Lands each notification on its target with merge_and_advance and answers its writers.
// Ends when the collapse channel is closed and drained.
[[nodiscard]] asio::awaitable<void> collapse_handler_run(
    runtime::Receiver<CollapseNotification> notifications, std::shared_ptr<WorkspaceCore> core,
    merge_pool::Hydrator hydrator);

}  // namespace zinq::workspaces
