#include "zinq/workspaces/workspace_handle.hpp"

#include <utility>

#include <zinq/branch/open.hpp>
#include <zinq/branch/persist.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/runtime/lock_now.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/finalize.hpp>
#include <zinq/workspaces/head_file.hpp>
#include <zinq/workspaces/merge_and_advance.hpp>
#include <zinq/workspaces/transaction_table.hpp>

#include "handle/tasks.hpp"
#include "log_target.hpp"

namespace zinq::workspaces {

WorkspaceHandle::WorkspaceHandle(std::shared_ptr<WorkspaceCore> core, merge_pool::Hydrator hydrator,
                                 runtime::Sender<MergeRequest> merger_tx,
                                 std::shared_ptr<MergerSessions> merger_sessions,
                                 runtime::JoinHandle<void> merger_task,
                                 runtime::JoinHandle<void> collapse_task,
                                 asio::any_io_executor executor)
    : core_(std::move(core)),
      hydrator_(std::move(hydrator)),
      merger_tx_(std::move(merger_tx)),
      merger_sessions_(std::move(merger_sessions)),
      merger_task_(std::move(merger_task)),
      collapse_task_(std::move(collapse_task)),
      executor_(std::move(executor)),
      transactions_(std::make_shared<TransactionTable>()) {}

namespace {

// The handle around a state and a registry already made; spawns the merger and collapse task.
std::shared_ptr<WorkspaceHandle> assemble_handle(asio::any_io_executor executor,
                                                 core::WorkspaceId workspace,
                                                 storage::StorageContext state,
                                                 WorkspaceOptions options,
                                                 branch::BranchManager registry) {
  blockstore::BlockStore store = state.custody_client();
  merge_pool::Hydrator hydrator(store);
  auto branches = std::make_shared<branch::LockedBranchManager>(std::move(registry));

  auto core = std::make_shared<WorkspaceCore>(WorkspaceCore{
      std::move(workspace), store, std::move(options.directory), branches,
      std::make_shared<LiveState>(std::move(state)),
      options.finalize_queue ? std::move(options.finalize_queue) : branch::finalize_queue_new(),
      std::move(options.before_advance), std::move(options.backoff_sleep)});

  auto [merger_tx, merger_rx] = runtime::make_channel<MergeRequest>(kMergerChannelCapacity);
  auto [collapse_tx, collapse_rx] =
      runtime::make_channel<CollapseNotification>(kCollapseChannelCapacity);
  auto sessions = std::make_shared<MergerSessions>();
  runtime::JoinHandle<void> merger_task = runtime::spawn(
      executor, merger_run(std::move(merger_rx), store, std::move(collapse_tx), sessions,
                           branches, executor));
  runtime::JoinHandle<void> collapse_task =
      runtime::spawn(executor, collapse_handler_run(std::move(collapse_rx), core,
                                                    merge_pool::Hydrator(store)));
  return std::make_shared<WorkspaceHandle>(std::move(core), std::move(hydrator),
                                           std::move(merger_tx), std::move(sessions),
                                           std::move(merger_task), std::move(collapse_task),
                                           std::move(executor));
}

// The head file names the move of "main" that stands (it is written beside the branch files,
// both before anyone is told of the move): a branch file of "main" that lost or won a race
// with a crash is set to it, and a registry without "main" gets it there. Queued, so the next
// flush writes it.
void align_main_with_head(branch::BranchManager& registry, const Cid& head) {
  const BranchName main = core::default_branch_name();
  const std::optional<Cid> current = registry.branch_head(main);
  if (!current) {
    (void)registry.branch_bootstrap_main(head);
  } else if (*current != head) {
    (void)registry.branch_compare_and_swap_head(main, current, head);
  }
}

}  // namespace

std::filesystem::path workspace_branches_dir(const std::filesystem::path& directory) {
  return directory / kBranchesDirName;
}

std::shared_ptr<WorkspaceHandle> workspace_handle_open(asio::any_io_executor executor,
                                                       core::WorkspaceId workspace,
                                                       storage::StorageContext state,
                                                       WorkspaceOptions options) {
  blockstore::BlockStore store = state.custody_client();
  const std::optional<Cid> head = state.head;
  branch::BranchManager registry = branch::branch_manager_open_in_memory(workspace, store, head);
  return assemble_handle(std::move(executor), std::move(workspace), std::move(state),
                         std::move(options), std::move(registry));
}

asio::awaitable<WsResult<std::shared_ptr<WorkspaceHandle>>> workspace_handle_open_kept(
    asio::any_io_executor executor, core::WorkspaceId workspace, storage::StorageContext state,
    std::filesystem::path directory, WorkspaceOptions options) {
  blockstore::BlockStore store = state.custody_client();
  const std::optional<Cid> head = state.head;
  // The arguments as locals, each awaitable made in a statement of its own: g++ 12 may destroy
  // twice a temporary built inside an awaited call's arguments.
  std::optional<std::filesystem::path> branches_dir = workspace_branches_dir(directory);
  auto opening = branch::branch_manager_open(workspace, std::move(branches_dir), store, head);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (head) {
    align_main_with_head(*opened, *head);
  } else if (auto kept = opened->branch_head(core::default_branch_name())) {
    // No head file, yet "main" has a head on disk (a first write whose head file never got
    // written): the state follows the branch rather than reading as empty.
    auto loaded = co_await storage::load_state_root(store, *kept, true);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    state = std::move(*loaded);
  }
  options.directory = std::move(directory);
  co_return assemble_handle(std::move(executor), std::move(workspace), std::move(state),
                            std::move(options), std::move(*opened));
}

asio::awaitable<WsResult<std::shared_ptr<WorkspaceHandle>>> workspace_handle_open_directory(
    asio::any_io_executor executor, core::WorkspaceId workspace, blockstore::BlockStore store,
    std::filesystem::path directory, WorkspaceOptions options) {
  auto head = co_await read_workspace_head(directory);
  if (!head) co_return std::unexpected(core::SystemError(core::StorageError::Read{head.error()}));
  std::optional<storage::StorageContext> state;
  if (*head) {
    auto loaded = co_await storage::load_state_root(store, **head, true);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    state.emplace(std::move(*loaded));
  } else {
    state.emplace(storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{}));
  }
  co_return co_await workspace_handle_open_kept(std::move(executor), std::move(workspace),
                                                std::move(*state), std::move(directory),
                                                std::move(options));
}

// Current state ------------------------------------------------------------------------------

asio::awaitable<void> WorkspaceHandle::reload_if_stale() const {
  if (!core_->live->stale.load()) co_return;
  // Under main's finalize slot, as every install of the live state: main cannot move while the
  // state loads, so the state installed is the head's and never lands over a newer one. A slot
  // that cannot be had leaves the state as it is (still stale) for a later reader.
  auto slot = co_await branch::finalize_queue_acquire(*core_->finalize_queue,
                                                      core::default_branch_name().str(), 0);
  if (!slot) co_return;
  if (!core_->live->stale.load()) co_return;  // a move or another reader installed it meanwhile
  std::optional<Cid> head;
  {
    auto locking = runtime::lock_now(core_->branches->lock);
    auto guard = co_await std::move(locking);
    head = core_->branches->registry.branch_head(core::default_branch_name());
  }
  if (!head) co_return;
  auto loaded = co_await hydrator_.hydrate_state_for_write(*head);
  if (!loaded) {
    ZINQ_ERROR(kLogTarget, "reloading a stale live state failed",
               field("commit", blockstore::cid_hex(*head)), field("err", loaded.error().to_string()));
    co_return;
  }
  (void)co_await install_live_state_if_head(*core_, *head, std::move(*loaded));
}

asio::awaitable<ReadContextGuard> WorkspaceHandle::handle_read_context() const {
  co_await reload_if_stale();
  auto locking = runtime::read_now(core_->live->lock);
  auto guard = co_await std::move(locking);
  co_return ReadContextGuard(std::move(guard), core_->live);
}

asio::awaitable<WriteContextGuard> WorkspaceHandle::handle_write_context() const {
  auto locking = runtime::write_now(core_->live->lock);
  auto guard = co_await std::move(locking);
  co_return WriteContextGuard(std::move(guard), core_->live);
}

asio::awaitable<void> WorkspaceHandle::replace_current_state(storage::StorageContext state) const {
  {
    auto locking = runtime::write_now(core_->live->lock);
    auto guard = co_await std::move(locking);
    std::swap(core_->live->context, state);
  }
  // The replaced state is released after the lock.
}

asio::awaitable<WsResult<void>> WorkspaceHandle::hydrate_state_locked(Cid commit) const {
  auto state = co_await hydrate_state(commit);
  if (!state) co_return std::unexpected(std::move(state.error()));
  (void)co_await install_live_state_if_head(*core_, commit, std::move(*state));
  co_return WsResult<void>{};
}

asio::awaitable<WsResult<storage::StorageContext>> WorkspaceHandle::hydrate_state_for_write(
    Cid commit) const {
  co_return co_await hydrator_.hydrate_state_for_write(commit);
}

asio::awaitable<WsResult<storage::StorageContext>> WorkspaceHandle::hydrate_state(Cid commit) const {
  co_return co_await hydrator_.hydrate_state(commit);
}

// Branches -----------------------------------------------------------------------------------

asio::awaitable<void> WorkspaceHandle::handle_delete_branch(BranchName name) const {
  co_await branch::remove_write_branch(*core_->branches, std::move(name));
}

asio::awaitable<WsResult<WriteBranchStart>> WorkspaceHandle::begin_branch_write(
    std::string_view prefix, BranchName target, branch::BranchFile file) const {
  WsResult<branch::WriteBranch> forked =
      std::unexpected(core::SystemError(core::StorageError::Read{}));
  branch::PendingBatch batch;
  {
    auto locking = runtime::lock_now(core_->branches->lock);
    auto guard = co_await std::move(locking);
    forked = core_->branches->registry.branch_fork_for_write(target, prefix, file);
    batch = core_->branches->registry.branch_take_pending();
  }
  co_await branch::branch_flush_pending(std::move(batch));
  if (!forked) co_return std::unexpected(std::move(forked.error()));
  branch::WriteBranchGuard guard(core_->branches, forked->name, executor_);
  co_return WriteBranchStart{std::move(forked->name), forked->head, std::move(guard)};
}

asio::awaitable<WsResult<WriteOutcome>> WorkspaceHandle::finalize_write(Cid commit,
                                                                        WriteBranchStart write,
                                                                        BranchName target,
                                                                        bool sync) const {
  // The branch is handed on once it is sealed and sent (road A) or removed (road B); before
  // that, a failure leaves it to the guard, which removes it.
  auto outcome =
      co_await finalize_write_inner(commit, write.name, std::move(target), write.fork_point, sync,
                                    [&write] { write.guard.dismiss(); });
  co_return outcome;
}

asio::awaitable<WsResult<WriteOutcome>> WorkspaceHandle::finalize_write(
    Cid commit, BranchName branch, BranchName target, std::optional<Cid> fork_point,
    bool sync, std::shared_ptr<const storage::StorageContext> committed) const {
  co_return co_await finalize_write_inner(commit, std::move(branch), std::move(target),
                                          fork_point, sync, [] {}, std::move(committed));
}

asio::awaitable<WsResult<WriteOutcome>> WorkspaceHandle::finalize_write_inner(
    Cid commit, BranchName branch, BranchName target, std::optional<Cid> fork_point, bool sync,
    std::function<void()> handed_on,
    std::shared_ptr<const storage::StorageContext> committed) const {
  auto& locked = *core_->branches;
  if (!fork_point) {
    // Road B: the write is the workspace's first state. The bootstrap moves "main", so it
    // runs under main's finalize slot like every other move of it.
    auto slot = co_await branch::finalize_queue_acquire(
        *core_->finalize_queue, core::default_branch_name().str(), 0);
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    WsResult<void> boot;
    branch::PendingBatch batch;
    {
      auto locking = runtime::lock_now(locked.lock);
      auto guard = co_await std::move(locking);
      boot = locked.registry.branch_bootstrap_main(commit);
      (void)locked.registry.branch_remove(branch);
      batch = locked.registry.branch_take_pending();
    }
    handed_on();
    co_await branch::branch_flush_pending(std::move(batch));
    if (!boot) co_return std::unexpected(std::move(boot.error()));
    // Main has moved: a state that will not load leaves the live state stale, so that the next
    // reader loads it instead of reading the empty workspace.
    co_await load_and_install_live_state(*core_, hydrator_, commit);
    if (core_->directory) {
      auto written = co_await write_workspace_head_file(*core_->directory, blockstore::cid_hex(commit));
      if (!written) co_return std::unexpected(core::SystemError(core::StorageError::Write{written.error()}));
    }
    co_return WriteOutcome{WriteOutcome::Kind::Bootstrapped, std::nullopt, commit};
  }

  // Road A.
  std::optional<BranchId> branch_id;
  std::optional<BranchId> target_id;
  std::optional<core::SystemError> failure;
  branch::PendingBatch batch;
  bool fast_forward = false;
  {
    auto locking = runtime::lock_now(locked.lock);
    auto guard = co_await std::move(locking);
    auto& registry = locked.registry;
    if (auto moved = registry.branch_compare_and_swap_head(branch, fork_point, commit); !moved) {
      co_return std::unexpected(core::SystemError(core::StorageError::Write{
          "advance branch for finalize_write: " + moved.error().to_string()}));
    }
    if (auto sealed = registry.branch_seal(branch); !sealed) {
      co_return std::unexpected(std::move(sealed.error()));
    }
    const BranchId* id = registry.branch_id_of(branch);
    if (id == nullptr) {
      co_return std::unexpected(core::SystemError(core::BranchError::NotFound{branch.str()}));
    }
    branch_id = *id;
    const BranchId* tid = registry.branch_id_of(target);
    auto required = require_branch(tid ? std::optional<BranchId>(*tid) : std::nullopt, target.str());
    if (!required) co_return std::unexpected(std::move(required.error()));
    target_id = std::move(*required);
    fast_forward = sync && committed && committed->head == commit &&
                   registry.branch_head(target) == fork_point;
    batch = registry.branch_take_pending();
  }
  co_await branch::branch_flush_pending(std::move(batch));

  if (fast_forward) {
    // The target has not moved since the fork: a merge session of this one write would
    // yield its own commit, which the collapse task would then bring in as a fast-forward
    // and load again to install. The same step runs here, with the state the caller holds;
    // should the target move meanwhile, the step merges as the collapse task would.
    MergeAndAdvance step = finalize_step(target, branch, commit, *fork_point, 0,
                                         kAutoCollapseMessage);
    step.source_state = std::move(committed);
    handed_on();
    auto landing = merge_and_advance(*core_, hydrator_, std::move(step));
    auto landed = co_await std::move(landing);
    if (!landed) co_return std::unexpected(std::move(landed.error()));
    if (*landed == commit) {
      ZINQ_INFO(kLogTarget, "finalize_write: landed by fast-forward", field("branch", branch.str()),
                field("target", target.str()), field("commit_cid", blockstore::cid_hex(commit)));
    }
    co_return WriteOutcome{WriteOutcome::Kind::Handed, *branch_id, *landed};
  }

  auto [completion_tx, completion_rx] = runtime::make_oneshot<LandedCid>();
  MergeRequest request{*branch_id, branch, *target_id, target, commit, *fork_point,
                       std::move(completion_tx)};
  auto sent = co_await merger_tx_.send(std::move(request));
  if (!sent) {
    co_return std::unexpected(core::SystemError(core::StorageError::Write{"merger channel closed"}));
  }
  handed_on();
  ZINQ_INFO(kLogTarget, "finalize_write: sealed and sent to merger", field("branch", branch.str()),
            field("target", target.str()), field("commit_cid", blockstore::cid_hex(commit)),
            field("sync", sync));
  if (!sync) co_return WriteOutcome{WriteOutcome::Kind::Handed, *branch_id, std::nullopt};
  auto answer = co_await completion_rx.recv();
  if (!answer) {
    co_return std::unexpected(
        core::SystemError(core::StorageError::Write{"merger completion channel dropped"}));
  }
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  co_return WriteOutcome{WriteOutcome::Kind::Handed, *branch_id, **answer};
}

}  // namespace zinq::workspaces
