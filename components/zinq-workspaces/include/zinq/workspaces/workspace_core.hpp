// The parts of an open workspace that its handle, its merger task and its collapse task share:
// the registry behind the branch-manager lock, the live state of "main" behind the
// current-state lock, the finalize queue, the block store and the workspace directory. All
// are fixed at opening; what changes lives behind the locks.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/branch/commit_load.hpp>
#include <zinq/branch/finalize_queue.hpp>
#include <zinq/branch/write_branch_guard.hpp>
#include <zinq/core/name.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/runtime/mutex.hpp>
#include <zinq/runtime/rwlock.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::workspaces {

// The handle's current state: the committed state of the head of "main".
struct LiveState {
  explicit LiveState(storage::StorageContext c) : context(std::move(c)) {}

  runtime::AsyncRwLock lock;
  storage::StorageContext context;  // guarded by lock
  // Set when "main" moved but its state could not be loaded: the next reader reloads it.
  std::atomic<bool> stale{false};
};

// Test seam: awaited by the merge-and-advance step after it wrote a merge commit and before
// it advances the target, so a test can move the target in between.
using BeforeAdvance = std::function<asio::awaitable<void>(const core::BranchName& target)>;
// Test seam: the back-off sleep between merge attempts (a test passes one that returns at
// once, so a hundred retries take no real time).
using BackoffSleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

struct WorkspaceOptions {
  // The workspace's directory; when set, every move of "main" rewrites its head file before
  // anyone is told that the move happened.
  std::optional<std::filesystem::path> directory;
  BeforeAdvance before_advance;
  BackoffSleep backoff_sleep;
  // The finalize queue; absent gives the standard one (4096 waiters, 300 s wait limit).
  std::shared_ptr<branch::FinalizeQueue> finalize_queue;
};

struct WorkspaceCore {
  core::WorkspaceId workspace_id;
  blockstore::BlockStore store;
  std::optional<std::filesystem::path> directory;
  std::shared_ptr<branch::LockedBranchManager> branches;
  std::shared_ptr<LiveState> live;
  std::shared_ptr<branch::FinalizeQueue> finalize_queue;
  BeforeAdvance before_advance;
  BackoffSleep backoff_sleep;
  // Links of the commits that merge-base searches walked.
  std::shared_ptr<branch::CommitCache> commits = std::make_shared<branch::CommitCache>();
  // Held by each membership change from the read it decides on until it has landed in "main",
  // so that two changes never decide on the same state (two Owners revoking each other would
  // otherwise both pass the last-Owner rule). Never held by a finalize slot holder.
  std::shared_ptr<runtime::AsyncMutex> membership = std::make_shared<runtime::AsyncMutex>();
};

}  // namespace zinq::workspaces
