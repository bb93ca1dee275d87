// Abandoned write branches are removed by their guard, entry and file; dismissed ones stay.

#include <zinq/branch/write_branch_guard.hpp>

#include <gtest/gtest.h>

#include <zinq/branch/branch_file.hpp>
#include <zinq/branch/open.hpp>
#include <zinq/branch/persist.hpp>
#include <zinq/runtime/time.hpp>

#include "branch_test_util.hpp"

namespace zinq::branch {
namespace {

TEST(WriteBranchGuard, RemovesAnAbandonedBranchAndItsFileKeepsADismissedOne) {
  test::TempDir dir;
  auto opened = test::run_sync(
      branch_manager_open(test::workspace(), dir.path(), test::memory_store(), test::cid_of(1)));
  ASSERT_TRUE(opened);
  // Shared ownership, because the guards hold the registry too and the removal runs as a task of
  // its own.
  auto locked = std::make_shared<LockedBranchManager>(std::move(*opened));

  test::run_sync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<WriteBranch> abandoned;
    std::optional<WriteBranch> kept;
    {
      auto guard = co_await locked->lock.lock();
      abandoned = locked->registry.branch_fork_for_write(core::default_branch_name(), "txn").value();
      kept = locked->registry.branch_fork_for_write(core::default_branch_name(), "txn").value();
    }
    {
      PendingBatch batch;
      {
        auto guard = co_await locked->lock.lock();
        batch = locked->registry.branch_take_pending();
      }
      // The batch was taken under the lock but is flushed after its release, so the file writes do
      // not keep others from the registry.
      co_await branch_flush_pending(std::move(batch));
    }
    // Three files: main and the two forks.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
    {
      WriteBranchGuard lost(locked, abandoned->name, ex);
      WriteBranchGuard handed_on(locked, kept->name, ex);
      // A dismissed guard does nothing when destroyed, so at the end of this block only `lost`
      // starts a removal.
      handed_on.dismiss();
    }
    // The removal runs as a task of its own; let it finish.
    for (int i = 0; i < 100 && std::distance(std::filesystem::directory_iterator(dir.path()), {}) != 2; ++i) {
      // Sleeping hands the executor to the removal task, and the lock is not held meanwhile. The
      // loop gives up after 100 rounds of 5 ms, about half a second; the file count at the end
      // then fails.
      co_await runtime::sleep_for(std::chrono::milliseconds(5));
    }
    auto guard = co_await locked->lock.lock();
    EXPECT_FALSE(locked->registry.branch_id_of(abandoned->name));
    EXPECT_TRUE(locked->registry.branch_id_of(kept->name));
  }());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

}  // namespace
}  // namespace zinq::branch
