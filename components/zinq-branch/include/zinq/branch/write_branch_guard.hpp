// Write branches live only until their write has landed in the target. This header gives the
// registry together with the lock it lives behind, the removal of a landed write branch (its
// entry and its file), and WriteBranchGuard, which removes a write branch that was abandoned:
// a write that failed or was cancelled before it was handed on for merging.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <zinq/branch/branch_manager.hpp>
#include <zinq/runtime/mutex.hpp>

namespace zinq::branch {

// A registry behind its branch-manager lock: an asynchronous, fair lock held only for
// registry steps that wait for nothing. Share it by std::shared_ptr.
struct LockedBranchManager {
  explicit LockedBranchManager(BranchManager r) : registry(std::move(r)) {}

  runtime::AsyncMutex lock;
  BranchManager registry;  // guarded by lock
};

// Under the lock: removes the branch (an unknown name is no error: it is gone already) and
// takes the pending batch; after the lock is released, flushes it, so its file goes too.
asio::awaitable<void> remove_write_branch(LockedBranchManager& locked, BranchName name);

// Removes the branch `name` when destroyed, unless dismissed first. The destructor cannot wait
// for the lock, so the removal runs as a task of its own on `executor`; the guard keeps the
// registry alive for it.
class WriteBranchGuard {
 public:
  WriteBranchGuard(std::shared_ptr<LockedBranchManager> locked, BranchName name,
                   asio::any_io_executor executor)
      : locked_(std::move(locked)), name_(std::move(name)), executor_(std::move(executor)) {}
  WriteBranchGuard(WriteBranchGuard&&) noexcept = default;
  WriteBranchGuard& operator=(WriteBranchGuard&&) = delete;
  WriteBranchGuard(const WriteBranchGuard&) = delete;
  WriteBranchGuard& operator=(const WriteBranchGuard&) = delete;
  ~WriteBranchGuard();

  // The branch was handed on (sealed for merging, or landed and removed by its finalizer).
  void dismiss() { locked_.reset(); }
  [[nodiscard]] const BranchName& name() const { return name_; }

 private:
  std::shared_ptr<LockedBranchManager> locked_;
  BranchName name_;
  asio::any_io_executor executor_;
};

}  // namespace zinq::branch
