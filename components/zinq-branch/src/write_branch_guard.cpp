/*
 * Removes a write branch from the registry and from disk, either awaited directly or started by
 * the guard's destructor while the guard still holds its manager. The registry lock covers the
 * removal and the taking of the batch; the slow file work runs after it is released.
 */
#include <zinq/branch/write_branch_guard.hpp>

#include <zinq/branch/persist.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::branch {

asio::awaitable<void> remove_write_branch(LockedBranchManager& locked, BranchName name) {
  PendingBatch batch;
  {
    auto guard = co_await locked.lock.lock();
    (void)locked.registry.branch_remove(name);
    batch = locked.registry.branch_take_pending();
  }
  co_await branch_flush_pending(std::move(batch));
}

WriteBranchGuard::~WriteBranchGuard() {
  if (!locked_) return;
  ZINQ_DEBUG("zinq_branch::manager", "removing abandoned write branch",
             field("branch", name_.str()));
  // A destructor cannot await, so the work is detached. Manager and name are passed as parameters,
  // which live in the coroutine's frame; captures would die with the temporary lambda.
  runtime::spawn_detached(executor_, [](std::shared_ptr<LockedBranchManager> locked,
                                        BranchName name) -> asio::awaitable<void> {
    co_await remove_write_branch(*locked, std::move(name));
  }(std::move(locked_), name_));
}

}  // namespace zinq::branch
