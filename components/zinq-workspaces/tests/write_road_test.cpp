// Concurrent writes through the write road land whole: each writer is told the commit at which
// its write landed, main's head holds exactly the union of the writes (against a set model),
// the live state is main's head, and no write branch is left behind.

#include <zinq/workspaces/workspace_handle.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/telemetry/capture.hpp>

#include "workspace_test_util.hpp"

namespace zinq::workspaces {
namespace {

using test::Fact;
using test::Facts;

constexpr int kWriters = 50;

// Write w adds three facts: two on subjects that other writes share, one of its own.
Facts facts_of_write(int w) {
  return {{w % 7, "w" + std::to_string(w) + "/a"},
          {w % 5, "w" + std::to_string(w) + "/b"},
          {10 + w, "w" + std::to_string(w) + "/c"}};
}

class WriteRoadTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return std::move(result).value();
  }

  // A handle over a committed state holding `base`.
  std::shared_ptr<WorkspaceHandle> open(const Facts& base, WorkspaceOptions options = {}) {
    auto context =
        storage::new_storage_context(store_, hamt::Hamt(store_), storage::Dictionary{});
    EXPECT_TRUE(run(test::write_facts(context, base, "base")));
    return workspace_handle_open(rt_.executor(), core::new_workspace_id(), std::move(context),
                                 std::move(options));
  }

  Facts facts_at(const Cid& commit) {
    auto state = run(storage::load_state_root(store_, commit, true));
    EXPECT_TRUE(state);
    auto facts = run(test::read_facts(*state));
    EXPECT_TRUE(facts);
    return *facts;
  }

  // Runs every write at once and checks what the model says.
  // `extra`: facts that others put on main meanwhile, read once the writes are done.
  void run_writes_and_check(const std::shared_ptr<WorkspaceHandle>& handle, Facts model,
                            const Facts* extra = nullptr) {
    std::vector<runtime::JoinHandle<std::expected<Cid, core::SystemError>>> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.push_back(runtime::spawn(rt_.executor(), test::land_write(*handle, facts_of_write(w))));
    }
    for (int w = 0; w < kWriters; ++w) {
      auto landed = writers[w].blocking_join().value();
      ASSERT_TRUE(landed) << "write " << w << ": " << landed.error().to_string();
      // The landed commit holds the write.
      const Facts at = facts_at(*landed);
      for (const Fact& f : facts_of_write(w)) EXPECT_TRUE(at.contains(f)) << "write " << w;
      for (const Fact& f : facts_of_write(w)) model.insert(f);
    }
    if (extra != nullptr) model.insert(extra->begin(), extra->end());

    const std::optional<Cid> head = run([&]() -> asio::awaitable<std::optional<Cid>> {
      auto guard = co_await handle->branch_manager().lock.lock();
      EXPECT_EQ(handle->branch_manager().registry.entry_count(), 1u) << "only main is left";
      co_return handle->branch_manager().registry.branch_head(core::default_branch_name());
    }());
    ASSERT_TRUE(head);
    EXPECT_EQ(facts_at(*head), model);

    const Facts live = run([&]() -> asio::awaitable<Facts> {
      auto guard = co_await handle->handle_read_context();
      EXPECT_EQ(guard->head, head);
      co_return (co_await test::read_facts(*guard)).value();
    }());
    EXPECT_EQ(live, model);
  }

  telemetry::LogCapture log_{"zinq_workspaces=info"};
  runtime::Runtime rt_{4};
  std::shared_ptr<blockstore::MemoryCustodyClient> client_ =
      std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store_{client_};
};

TEST_F(WriteRoadTest, FiftyConcurrentWritesLandAsTheirUnion) {
  const Facts base = {{0, "base/0"}, {3, "base/3"}, {60, "base/60"}};
  run_writes_and_check(open(base), base);
  EXPECT_TRUE(log_.with_message("merge HEAD conflict, retrying").empty());
}

// A seam moves main's head between a merge and the advance, three times: the step sees a head
// conflict, backs off and merges again onto the fresh head, which keeps the seam's own facts.
TEST_F(WriteRoadTest, AHeadMovedBetweenMergeAndAdvanceIsMergedAgain) {
  const Facts base = {{1, "base/1"}};
  Facts seam_facts;
  auto moves = std::make_shared<std::atomic<int>>(0);
  std::mutex seam_mutex;
  WorkspaceOptions options;
  std::weak_ptr<WorkspaceHandle> weak;
  options.before_advance = [&, moves](const core::BranchName&) -> asio::awaitable<void> {
    const int n = moves->fetch_add(1);
    if (n >= 3) co_return;
    auto handle = weak.lock();
    auto& locked = handle->branch_manager();
    std::optional<Cid> head;
    {
      auto guard = co_await locked.lock.lock();
      head = locked.registry.branch_head(core::default_branch_name());
    }
    auto state = (co_await storage::load_state_root(store_, *head, true)).value();
    const Facts mine = {{20 + n, "seam/" + std::to_string(n)}};
    const Cid moved = (co_await test::write_facts(state, mine, "seam")).value();
    {
      auto guard = co_await locked.lock.lock();
      EXPECT_TRUE(locked.registry.branch_compare_and_swap_head(core::default_branch_name(), head,
                                                               moved));
    }
    std::lock_guard lock(seam_mutex);
    seam_facts.insert(mine.begin(), mine.end());
  };
  auto handle = open(base, std::move(options));
  weak = handle;
  run_writes_and_check(handle, base, &seam_facts);
  EXPECT_EQ(seam_facts.size(), 3u);
  const auto retried = log_.with_message("merge HEAD conflict, retrying");
  EXPECT_EQ(retried.size(), 3u);
  for (const auto& e : retried) EXPECT_EQ(*e.text("target_branch"), "main");
}

}  // namespace
}  // namespace zinq::workspaces
