/*
 * Merges one branch into another for API callers and returns the resulting head. api_merge first
 * lands the merge sessions that still target the source, then api_merge_direct compares the two
 * heads and either marks the source merged or goes on to api_three_way_merge. That order matters:
 * the source head is read after the sessions have landed, so their commits are part of the merge.
 * The merger's lock and the branch-manager lock are held for short blocks, while collapsing,
 * merging and flushing run after their release.
 */
#include "zinq/workspaces/api_merge.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zinq/branch/commit_load.hpp>
#include <zinq/branch/persist.hpp>
#include <zinq/core/error/branch_error.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/merge_pool/merge_session.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/merge_and_advance.hpp>

#include "handle/tasks.hpp"
#include "log_target.hpp"

namespace zinq::workspaces {

namespace {

using core::SystemError;

// Serves both as the commit message and as the label in the retry logs.
constexpr std::string_view kApiMergeMessage = "API merge";

// The lock covers just the read, so the head may have moved by the time the caller uses it.
asio::awaitable<std::optional<Cid>> head_of(const WorkspaceHandle& handle, const BranchName& name) {
  auto guard = co_await handle.branch_manager().lock.lock();
  co_return handle.branch_manager().registry.branch_head(name);
}

SystemError no_head(const BranchName& name) {
  return SystemError(core::BranchError::NoHead{name.str()});
}

// Takes the source's sessions out of the merger and lands each group on the source, one after
// the other. A group that cannot land has its writers told the error; the others still land.
asio::awaitable<void> land_source_sessions(const WorkspaceHandle& handle, const BranchId& source) {
  std::vector<MergeSessionEntry> taken;
  {
    // The block ends the lock before any collapse starts; the entries moved into `taken` belong to
    // this coroutine from then on.
    MergerSessions& merger = *handle.merger_sessions();
    auto guard = co_await merger.lock.lock();
    for (auto it = merger.sessions.begin(); it != merger.sessions.end();) {
      if (it->first.target_id == source) {
        // Sealed and erased under the same hold of the lock, so no other holder of it sees a
        // sealed entry of this source left in the map.
        it->second.sealed = true;
        taken.push_back(std::move(it->second));
        it = merger.sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  ZINQ_INFO(kLogTarget, "sealing merge sessions, awaiting collapse",
            field("source", source.urn()),
            field("groups", static_cast<std::uint64_t>(taken.size())));
  for (MergeSessionEntry& entry : taken) {
    auto collapsed = co_await merge_pool::collapse_merge_session(*entry.session);
    // Two layers can be empty: the outer one carries an error, the inner one means the collapse
    // ran but gave no result. Both are treated as a failed group.
    if (!collapsed || !*collapsed) {
      const SystemError error =
          collapsed ? SystemError(core::StorageError::Write{"merge session yielded no head"})
                    : collapsed.error();
      ZINQ_ERROR(kLogTarget, "API merge: a group of the source could not collapse",
                 field("target", entry.target_name.str()), field("err", error.to_string()));
      co_await drop_failed_group(*handle.core()->branches, std::move(entry), error);
      continue;
    }
    merge_tree::MergeResult result = std::move(**collapsed);
    ZINQ_INFO(kLogTarget, "merger: group collapsed", field("result_branch", result.branch),
              field("commit_cid", blockstore::cid_hex(result.head)),
              field("ancestor_cid", blockstore::cid_hex(entry.ancestor_cid)));
    // The writers' completions move into the notification, so land_collapsed_group answers them.
    // Its result can be dropped here because each writer is sent it, and a failed landing does not
    // stop the next group.
    CollapseNotification group{entry.target_name,         std::move(result.branch),
                               result.head,               entry.ancestor_cid,
                               std::move(entry.completions), std::move(entry.write_branches)};
    (void)co_await land_collapsed_group(*handle.core(), handle.hydrator(), std::move(group));
  }
}

asio::awaitable<WsResult<Cid>> api_merge_direct(const WorkspaceHandle& handle,
                                                const BranchName& source,
                                                const BranchName& target,
                                                std::uint64_t priority) {
  // This head is fixed for the whole merge: commits that reach the source later are not included.
  const std::optional<Cid> source_head = co_await head_of(handle, source);
  if (!source_head) co_return std::unexpected(no_head(source));

  // Up to date: the source is marked merged and nothing moves.
  std::optional<Cid> target_head;
  branch::PendingBatch batch;
  bool up_to_date = false;
  {
    auto guard = co_await handle.branch_manager().lock.lock();
    auto& registry = handle.branch_manager().registry;
    target_head = registry.branch_head(target);
    // A target without a head is nullopt and cannot equal the source's head, so it falls through
    // to the no-head error below. With both heads at commit C, the source is marked merged and C
    // is returned.
    if (target_head == source_head) {
      auto marked = registry.branch_mark_merged(source);
      if (!marked) co_return std::unexpected(std::move(marked.error()));
      // Taken while the lock is held, so the batch includes the mark just made; the writing waits
      // until the lock is released.
      batch = registry.branch_take_pending();
      up_to_date = true;
    }
  }
  if (up_to_date) {
    co_await branch::branch_flush_pending(std::move(batch));
    co_return *source_head;
  }
  if (!target_head) co_return std::unexpected(no_head(target));
  co_return co_await api_three_way_merge(handle, *source_head, target, source, priority);
}

}  // namespace

// Scans the sessions, since the target id is only one part of the key. The answer holds for the
// moment of the lock; a session may be added or removed right after.
asio::awaitable<bool> merger_has_sessions(const WorkspaceHandle& handle, const BranchId& branch) {
  MergerSessions& merger = *handle.merger_sessions();
  auto guard = co_await merger.lock.lock();
  for (const auto& [key, entry] : merger.sessions) {
    if (key.target_id == branch) co_return true;
  }
  co_return false;
}

asio::awaitable<WsResult<Cid>> api_three_way_merge(const WorkspaceHandle& handle, Cid source_head,
                                                   BranchName target, BranchName source,
                                                   std::uint64_t priority) {
  // Each attempt's three-way road has its "merge_three_way" span in the step itself.
  const blockstore::BlockStore store = handle.store();
  std::shared_ptr<branch::CommitCache> commits = handle.core()->commits;
  // With MarkMerged the source stays in the registry after success, and a failed merge leaves it
  // as it was.
  MergeAndAdvance step{target,
                       source_head,
                       source_head,  // searched again by every attempt
                       std::string(kApiMergeMessage),
                       {source},
                       MergedBranchFate::MarkMerged,
                       priority};
  step.retry_label = std::string(kApiMergeMessage);
  // The source head stays the same across attempts while the target may move. If the target goes
  // from T1 to T2 during an attempt, the next one searches the base of T2 and the source. The
  // lambda is a coroutine whose captures live in the lambda object, so the step holding it must
  // outlive each search.
  step.find_base = [store, commits,
                    source_head](Cid target_head) -> asio::awaitable<WsResult<Cid>> {
    const auto lca = ZINQ_SPAN(telemetry::LogLevel::Info, kLogTarget, "merge_lca");
    const auto in_lca = lca.enter();
    auto base = co_await branch::find_merge_base(store, target_head, source_head, commits.get());
    if (!base) co_return std::unexpected(std::move(base.error()));
    // No common ancestor is a final error: merge_and_advance retries head conflicts, not a failed
    // base search.
    if (!*base) {
      co_return std::unexpected(
          SystemError(core::StorageError::Write{"unrelated histories; cannot merge"}));
    }
    co_return **base;
  };
  co_return co_await merge_and_advance(*handle.core(), handle.hydrator(), std::move(step));
}

asio::awaitable<WsResult<Cid>> api_merge(const WorkspaceHandle& handle, BranchName source,
                                         BranchName target, std::uint64_t priority) {
  // Would only mark the branch merged, "main" included.
  if (source == target) {
    co_return std::unexpected(SystemError(core::BranchError::MergeConflict{
        "cannot merge branch \"" + source.str() + "\" into itself"}));
  }
  std::optional<BranchId> source_id;
  {
    auto guard = co_await handle.branch_manager().lock.lock();
    // The id is copied out because the pointer comes from the registry, which may change once the
    // lock is released.
    if (const BranchId* id = handle.branch_manager().registry.branch_id_of(source)) {
      source_id = *id;
    }
  }
  // An unknown source skips this step and is left to the head lookup in api_merge_direct.
  if (source_id && co_await merger_has_sessions(handle, *source_id)) {
    co_await land_source_sessions(handle, *source_id);
  }
  co_return co_await api_merge_direct(handle, source, target, priority);
}

}  // namespace zinq::workspaces
