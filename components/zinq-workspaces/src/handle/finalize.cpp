#include "zinq/workspaces/finalize.hpp"

#include <chrono>
#include <utility>

#include <zinq/branch/persist.hpp>
#include <zinq/core/errors.hpp>
#include <zinq/runtime/lock_now.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/head_file.hpp>
#include <zinq/workspaces/merge_and_advance.hpp>

#include "handle/branch_changes.hpp"
#include "log_target.hpp"

namespace zinq::workspaces {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The write branch had no base: "main" takes its commit as its first head. This moves "main",
// so it runs under main's finalize slot like every other move of it, and rewrites the head
// file whatever target was named.
asio::awaitable<WsResult<Cid>> bootstrap(const WorkspaceHandle& handle, const BranchName& branch,
                                         Cid branch_head,
                                         std::shared_ptr<const storage::StorageContext> state) {
  const WorkspaceCore& core = *handle.core();
  auto slot = co_await branch::finalize_queue_acquire(
      *core.finalize_queue, core::default_branch_name().str(), 0);
  if (!slot) {
    co_await handle.handle_delete_branch(branch);
    co_return std::unexpected(std::move(slot.error()));
  }
  bool booted = false;
  branch::PendingBatch batch;
  {
    auto locking = runtime::lock_now(core.branches->lock);
    auto guard = co_await std::move(locking);
    booted = core.branches->registry.branch_bootstrap_main(branch_head).has_value();
    (void)core.branches->registry.branch_remove(branch);
    batch = core.branches->registry.branch_take_pending();
  }
  co_await flush_branch_changes(std::move(batch));
  if (!booted) {
    co_return std::unexpected(core::SystemError(core::StorageError::Write{"bootstrap main"}));
  }
  if (state && state->head == branch_head) {
    (void)co_await install_live_state_if_head(core, branch_head, storage::fork_storage_context(*state));
  } else {
    // Main has moved: a state that will not load leaves the live state stale, so that the
    // next reader loads it instead of reading the empty workspace.
    co_await load_and_install_live_state(core, handle.hydrator(), branch_head);
  }
  if (core.directory) {
    auto written =
        co_await write_workspace_head_file(*core.directory, blockstore::cid_hex(branch_head));
    if (!written) {
      co_return std::unexpected(core::SystemError(core::StorageError::Write{written.error()}));
    }
  }
  co_return branch_head;
}

}  // namespace

MergeAndAdvance finalize_step(const BranchName& target, const BranchName& branch, Cid branch_head,
                              Cid base, std::uint64_t priority, std::string_view message) {
  return MergeAndAdvance{target,   branch_head, base, std::string(message),
                         {branch}, MergedBranchFate::Remove, priority};
}

asio::awaitable<WsResult<Cid>> finalize_branch(
    const WorkspaceHandle& handle, BranchName branch, BranchName target, Cid branch_head,
    std::optional<Cid> base, std::uint64_t priority,
    std::shared_ptr<const storage::StorageContext> branch_state) {
  ZINQ_INFO(kLogTarget, "finalize_branch: entered", field("branch", branch.str()),
            field("target", target.str()));
  const auto start = Clock::now();
  const auto advance_start = Clock::now();
  const WorkspaceCore& core = *handle.core();

  // The write branch takes its commit; a branch that cannot is given up.
  ZINQ_INFO(kLogTarget, "finalize_branch: acquiring branch_manager lock",
            field("branch", branch.str()));
  std::optional<core::SystemError> refused;
  branch::PendingBatch batch;
  {
    auto locking = runtime::lock_now(core.branches->lock);
    auto guard = co_await std::move(locking);
    ZINQ_INFO(kLogTarget, "finalize_branch: lock acquired", field("branch", branch.str()));
    auto& registry = core.branches->registry;
    auto advanced = registry.branch_compare_and_swap_head(branch, base, branch_head);
    if (!advanced) {
      refused = std::move(advanced.error());
      (void)registry.branch_remove(branch);
      batch = registry.branch_take_pending();
    }
    // A write branch that took its commit queues nothing: it has no file, and the landing that
    // follows drops it from the registry alone (a crash before the landing leaves the write
    // unreported and nothing of its branch on disk).
  }
  if (refused) {
    co_await flush_branch_changes(std::move(batch));
    co_return std::unexpected(core::SystemError(core::StorageError::Write{refused->to_string()}));
  }
  const std::uint64_t advance_ms = ms_since(advance_start);

  const auto merge_start = Clock::now();
  WsResult<Cid> landed = std::unexpected(core::SystemError(core::StorageError::Write{}));
  if (!base) {
    landed = co_await bootstrap(handle, branch, branch_head, std::move(branch_state));
  } else {
    // Fast-forward or three-way merge with retries, the write branch removed either way; for
    // "main" the live state and the head file follow before this returns.
    MergeAndAdvance step = finalize_step(target, branch, branch_head, *base, priority);
    step.source_state = std::move(branch_state);
    landed = co_await merge_and_advance(core, handle.hydrator(), std::move(step));
  }
  if (!landed) co_return std::unexpected(std::move(landed.error()));
  const std::uint64_t merge_ms = ms_since(merge_start);

  ZINQ_INFO(kLogTarget, "finalize_branch", field("total_ms", ms_since(start)),
            field("advance_ms", advance_ms), field("merge_ms", merge_ms),
            field("target", target.str()));
  co_return *landed;
}

}  // namespace zinq::workspaces
