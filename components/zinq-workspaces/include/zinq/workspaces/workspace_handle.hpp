// WorkspaceHandle: one open workspace. Every reader and writer of the workspace goes through
// it; it is shared by std::shared_ptr, and its merger and collapse tasks hold shared parts of
// it (WorkspaceCore), never the handle itself.
//
// The write road: begin_branch_write forks a write branch from the target; the caller loads
// the fork point (hydrate_state_for_write), applies and commits its write; finalize_write
// seals the branch and hands it to the merger, which folds it into a merge session; the
// collapse task lands the session's result on the target (merge_and_advance.hpp) and answers
// every writer with the landed commit or the error. Landed write branches are removed, and a
// write branch whose write is abandoned before it was handed on is removed by its guard.
//
// Lock order: the branch-manager lock is held only for registry steps that wait for nothing,
// and never together with the current-state lock.
//
// When the last reference to the handle goes, the merger's request channel closes; the
// merger drains it and ends, then the collapse task drains its channel and ends.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/cid.hpp>
#include <zinq/branch/write_branch_guard.hpp>
#include <zinq/core/errors.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/merge_pool/hydrator.hpp>
#include <zinq/runtime/channel.hpp>
#include <zinq/runtime/rwlock.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/workspaces/messages.hpp>
#include <zinq/workspaces/workspace_core.hpp>

namespace zinq::workspaces {

struct TransactionTable;  // transaction_table.hpp

template <class T>
using WsResult = std::expected<T, core::SystemError>;

inline constexpr std::size_t kMergerChannelCapacity = 4096;
inline constexpr std::size_t kCollapseChannelCapacity = 64;
inline constexpr std::string_view kAutoCollapseMessage = "auto-collapse merge";

// A guard of the live state: shared (read) or exclusive (write).
template <class Context>
class ContextGuard {
 public:
  ContextGuard(runtime::RwLockGuard guard, std::shared_ptr<LiveState> live)
      : guard_(std::move(guard)), live_(std::move(live)) {}
  Context& operator*() const { return live_->context; }
  Context* operator->() const { return &live_->context; }

 private:
  runtime::RwLockGuard guard_;
  std::shared_ptr<LiveState> live_;
};
using ReadContextGuard = ContextGuard<const storage::StorageContext>;
using WriteContextGuard = ContextGuard<storage::StorageContext>;

// A write branch as begin_branch_write made it. Its guard removes the branch when the write is
// abandoned; finalize_write dismisses it once the branch is handed on.
struct WriteBranchStart {
  BranchName name;
  std::optional<Cid> fork_point;  // absent for the first write of a headless "main"
  branch::WriteBranchGuard guard;
};

struct WriteOutcome {
  enum class Kind : std::uint8_t { Handed, Bootstrapped };
  Kind kind = Kind::Handed;
  std::optional<BranchId> branch_id;  // Handed: the sealed write branch
  // Bootstrapped: the commit, now main's first head. Handed with sync: the landed commit.
  std::optional<Cid> landed;
};

class WorkspaceHandle {
 public:
  // Use workspace_handle_open.
  WorkspaceHandle(std::shared_ptr<WorkspaceCore> core, merge_pool::Hydrator hydrator,
                  runtime::Sender<MergeRequest> merger_tx,
                  std::shared_ptr<MergerSessions> merger_sessions,
                  runtime::JoinHandle<void> merger_task, runtime::JoinHandle<void> collapse_task,
                  asio::any_io_executor executor);
  WorkspaceHandle(const WorkspaceHandle&) = delete;
  WorkspaceHandle& operator=(const WorkspaceHandle&) = delete;

  [[nodiscard]] const core::WorkspaceId& workspace_id() const { return core_->workspace_id; }
  [[nodiscard]] const std::optional<std::filesystem::path>& directory() const {
    return core_->directory;
  }
  [[nodiscard]] const blockstore::BlockStore& store() const { return core_->store; }
  [[nodiscard]] const merge_pool::Hydrator& hydrator() const { return hydrator_; }
  [[nodiscard]] branch::LockedBranchManager& branch_manager() const { return *core_->branches; }
  [[nodiscard]] const std::shared_ptr<branch::FinalizeQueue>& finalize_queue() const {
    return core_->finalize_queue;
  }
  [[nodiscard]] const std::shared_ptr<MergerSessions>& merger_sessions() const {
    return merger_sessions_;
  }
  [[nodiscard]] const std::shared_ptr<WorkspaceCore>& core() const { return core_; }
  [[nodiscard]] const asio::any_io_executor& executor() const { return executor_; }

  // The current state, shared. A state marked stale (main moved, its load failed) is reloaded
  // first, under main's finalize slot, so that the state installed is main's head.
  [[nodiscard]] asio::awaitable<ReadContextGuard> handle_read_context() const;
  [[nodiscard]] asio::awaitable<WriteContextGuard> handle_write_context() const;
  [[nodiscard]] asio::awaitable<void> replace_current_state(storage::StorageContext state) const;
  // Loads `commit` through the cached road and installs it if it is still main's head.
  [[nodiscard]] asio::awaitable<WsResult<void>> hydrate_state_locked(Cid commit) const;
  [[nodiscard]] asio::awaitable<WsResult<storage::StorageContext>> hydrate_state_for_write(
      Cid commit) const;
  [[nodiscard]] asio::awaitable<WsResult<storage::StorageContext>> hydrate_state(
      Cid commit) const;

  // A write branch "<prefix>/<generated words>" forked from the target's head; `file` says
  // whether it is kept on disk (BranchFile).
  [[nodiscard]] asio::awaitable<WsResult<WriteBranchStart>> begin_branch_write(
      std::string_view prefix, BranchName target,
      branch::BranchFile file = branch::BranchFile::Written) const;
  // Hands the write's commit on: road A seals the write branch and sends it to the merger
  // (with `sync`, waits for the landed commit or the group's error); road B (no fork point)
  // gives "main" its first head. The guard is dismissed once the branch is handed on.
  [[nodiscard]] asio::awaitable<WsResult<WriteOutcome>> finalize_write(
      Cid commit, WriteBranchStart write, BranchName target, bool sync) const;
  // The same for a write branch that its caller made and guards itself. With `sync` and the
  // committed state of `commit` at hand, a target still at the fork point is fast-forwarded
  // on the spot, that state installed as it is; the stored result is the merger's.
  [[nodiscard]] asio::awaitable<WsResult<WriteOutcome>> finalize_write(
      Cid commit, BranchName branch, BranchName target, std::optional<Cid> fork_point,
      bool sync, std::shared_ptr<const storage::StorageContext> committed = nullptr) const;
  // Removes a branch and flushes the registry; an unknown name is no error.
  [[nodiscard]] asio::awaitable<void> handle_delete_branch(BranchName name) const;
  // The open transactions of the workspace (transaction_table.hpp), dropped with the handle.
  [[nodiscard]] TransactionTable& transactions() const { return *transactions_; }

 private:
  [[nodiscard]] asio::awaitable<void> reload_if_stale() const;
  // Both finalize_write roads; `handed_on` runs once the branch is no longer the caller's.
  [[nodiscard]] asio::awaitable<WsResult<WriteOutcome>> finalize_write_inner(
      Cid commit, BranchName branch, BranchName target, std::optional<Cid> fork_point, bool sync,
      std::function<void()> handed_on,
      std::shared_ptr<const storage::StorageContext> committed = nullptr) const;

  std::shared_ptr<WorkspaceCore> core_;
  merge_pool::Hydrator hydrator_;
  runtime::Sender<MergeRequest> merger_tx_;
  std::shared_ptr<MergerSessions> merger_sessions_;
  runtime::JoinHandle<void> merger_task_;
  runtime::JoinHandle<void> collapse_task_;
  asio::any_io_executor executor_;
  std::shared_ptr<TransactionTable> transactions_;
};

// The directory, inside a workspace's directory, that holds one file per branch.
inline constexpr std::string_view kBranchesDirName = "branches";
[[nodiscard]] std::filesystem::path workspace_branches_dir(const std::filesystem::path& directory);

// Opens a handle over a committed state (or an empty one) whose registry lives in memory only,
// with "main" at the state's head, if it has one: its branches are gone when it is dropped.
// The merger and the collapse task are spawned on `executor` (give the runtime's executor, not
// a task's strand, so that they and the merge workers run in parallel).
[[nodiscard]] std::shared_ptr<WorkspaceHandle> workspace_handle_open(
    asio::any_io_executor executor, core::WorkspaceId workspace, storage::StorageContext state,
    WorkspaceOptions options = {});

// Opens a handle over `state` for the workspace kept in `directory` (the handle keeps it): the
// registry is read from the directory's branch files (created when missing), so branches made
// and dropped by earlier runs stay made and dropped. "main" is set to the state's head, which
// is what the head file names; when the state has no head but "main" has one on disk, the
// state at that head is loaded instead. Fails as the registry opening or that load fails.
[[nodiscard]] asio::awaitable<WsResult<std::shared_ptr<WorkspaceHandle>>>
workspace_handle_open_kept(asio::any_io_executor executor, core::WorkspaceId workspace,
                           storage::StorageContext state, std::filesystem::path directory,
                           WorkspaceOptions options = {});

// Opens the workspace kept in `directory`: the state its head file names (lazily loaded), or an
// empty state when there is no head file yet, with the branches kept there
// (workspace_handle_open_kept).
[[nodiscard]] asio::awaitable<WsResult<std::shared_ptr<WorkspaceHandle>>>
workspace_handle_open_directory(asio::any_io_executor executor, core::WorkspaceId workspace,
                                blockstore::BlockStore store, std::filesystem::path directory,
                                WorkspaceOptions options = {});

// The value, or the Branch error NotFound carrying `name`.
template <class T>
[[nodiscard]] WsResult<T> require_branch(std::optional<T> value, std::string_view name) {
  if (value) return std::move(*value);
  return std::unexpected(core::SystemError(core::BranchError::NotFound{std::string(name)}));
}

}  // namespace zinq::workspaces
