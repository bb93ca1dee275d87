/*
 * Lands collapsed merge groups on their target branch and tells the waiting writers the outcome.
 * collapse_handler_run takes notifications from a channel and passes each to land_collapsed_group,
 * which api_merge also calls directly. Writers are answered after merge_and_advance has returned,
 * so a success reaches them when the target has already moved.
 */
#include <string>
#include <utility>

#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/merge_and_advance.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

#include "handle/tasks.hpp"
#include "log_target.hpp"

namespace zinq::workspaces {

asio::awaitable<LandedCid> land_collapsed_group(const WorkspaceCore& core,
                                               const merge_pool::Hydrator& hydrator,
                                               CollapseNotification notification) {
  ZINQ_INFO(kLogTarget, "collapse handler: merging into target",
            field("target", notification.target.str()),
            field("result_branch", notification.result_branch),
            field("notif.result_cid", blockstore::cid_hex(notification.result_cid)),
            field("completions", static_cast<std::uint64_t>(notification.completions.size())));
  // No find_base is set, so every retry merges against this same ancestor. Remove drops the
  // group's write branches whether the landing succeeds or fails.
  MergeAndAdvance step{notification.target,
                       notification.result_cid,
                       notification.ancestor_cid,
                       std::string(kAutoCollapseMessage),
                       std::move(notification.write_branches),
                       MergedBranchFate::Remove,
                       0};
  LandedCid landed = co_await merge_and_advance(core, hydrator, std::move(step));
  if (landed) {
    ZINQ_INFO(kLogTarget, "collapse handler: done", field("merge_cid", blockstore::cid_hex(*landed)),
              field("target", notification.target.str()));
  } else {
    ZINQ_ERROR(kLogTarget, "collapse handler: landing failed",
               field("target", notification.target.str()),
               field("err", landed.error().to_string()));
  }
  // A writer that stopped waiting is skipped.
  for (auto& completion : notification.completions) (void)std::move(completion).send(landed);
  co_return landed;
}

// The shared pointer and the hydrator are taken by value, so they last as long as the coroutine.
// Groups land one at a time: the next notification is not received until the current landing has
// finished.
asio::awaitable<void> collapse_handler_run(runtime::Receiver<CollapseNotification> notifications,
                                           std::shared_ptr<WorkspaceCore> core,
                                           merge_pool::Hydrator hydrator) {
  for (;;) {
    std::optional<CollapseNotification> next = co_await notifications.recv();
    // An empty receive ends the loop; a failed landing does not.
    if (!next) break;
    (void)co_await land_collapsed_group(*core, hydrator, std::move(*next));
  }
  ZINQ_INFO(kLogTarget, "collapse handler: shutting down");
}

}  // namespace zinq::workspaces
