#include <zinq/host/node_state.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/bouncer/bouncer.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/telemetry/metrics.hpp>
#include <zinq/workspaces/capabilities/mounts.hpp>
#include <zinq/workspaces/system_update.hpp>

#include "host_test_support.hpp"

namespace zinq::host {
namespace {

using core::WorkspaceId;
using core::WorkspaceKind;
using test::ws_id;

constexpr std::uint32_t kMaxOrder = std::numeric_limits<std::uint32_t>::max();

WorkspaceMount mount_of(const WorkspaceId& source, std::uint32_t order, std::string branch = "main") {
  return WorkspaceMount{source, std::move(branch), std::nullopt, std::nullopt, order,
                        MountType::Content};
}

std::vector<std::string> branches_of(const std::vector<WorkspaceMount>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts) out.push_back(m.branch);
  return out;
}

class NodeStateTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return std::move(result).value();
  }
  void run(asio::awaitable<void> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
  }

  // The state, shared, with a bouncer over the counting loader wired to its registry.
  std::shared_ptr<bouncer::Bouncer> install_bouncer() {
    bouncer::BouncerOptions options;
    options.metrics = &metrics_;
    auto b = std::make_shared<bouncer::Bouncer>(loader_, bouncer::BouncerConfig{}, options);
    b->set_eviction_listener(registry_eviction_listener(state_));
    EXPECT_TRUE(state_->state_install_residency(b));
    return b;
  }

  runtime::Runtime rt_{4};
  telemetry::MetricsRegistry metrics_;
  WorkspaceId host_id_ = ws_id(WorkspaceKind::HostRoot, 1);
  WorkspaceHandlePtr host_ = test::memory_handle(rt_.executor(), host_id_);
  std::shared_ptr<test::CountingLoader> loader_ = std::make_shared<test::CountingLoader>(rt_.executor());
  SharedNodeState state_ = SharedNodeState(node_state_new(host_));
};

TEST_F(NodeStateTest, ConstructionRegistersOnlyTheHost) {
  EXPECT_EQ(run(state_->registry_len()), 1u);
  auto got = run(state_->registry_get(host_id_));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), host_.get());
  EXPECT_EQ(state_->host_workspace().get(), host_.get());
  EXPECT_TRUE(run(state_->state_workspace_list()).empty());
  // Registered, though not listed.
  EXPECT_TRUE(run(state_->state_contains_workspace(host_id_)));
  EXPECT_FALSE(run(state_->state_contains_workspace(ws_id(WorkspaceKind::Workspace, 9))));
  EXPECT_EQ(state_->residency(), nullptr);
  EXPECT_FALSE(state_->zivurerav_factory().has_value());
}

TEST_F(NodeStateTest, WithoutABouncerOnlyTheHostOpens) {
  const auto other = ws_id(WorkspaceKind::Workspace, 2);
  auto opened = run(state_->registry_get_or_open(other));
  ASSERT_FALSE(opened.has_value());
  const auto* not_hosted = opened.error().as<bouncer::NotHosted>();
  ASSERT_NE(not_hosted, nullptr);
  EXPECT_EQ(not_hosted->workspace_id, other);
  EXPECT_EQ(opened.error().to_string(), "workspace " + other.urn() + " is not hosted on this node");
  EXPECT_EQ(run(state_->registry_len()), 1u);

  auto host = run(state_->registry_get_or_open(host_id_));
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->get(), host_.get());
  // Without a bouncer an unload only drops registry entries.
  EXPECT_FALSE(run(state_->registry_remove(other)));
  EXPECT_EQ(loader_->loads.load(), 0);
}

TEST_F(NodeStateTest, ResidencySlotIsSetOnce) {
  auto first = install_bouncer();
  auto second = std::make_shared<bouncer::Bouncer>(loader_, bouncer::BouncerConfig{},
                                                   bouncer::BouncerOptions{nullptr, {}, &metrics_});
  EXPECT_FALSE(state_->state_install_residency(second));
  EXPECT_FALSE(state_->state_install_residency(nullptr));
  EXPECT_EQ(state_->residency().get(), first.get());
}

TEST_F(NodeStateTest, WorkspaceListKeepsInsertionOrderAndUniqueness) {
  const auto a = ws_id(WorkspaceKind::Workspace, 1);
  const auto b = ws_id(WorkspaceKind::Wallet, 2);
  const auto c = ws_id(WorkspaceKind::Derived, 3);
  // Same UUID as `a`, another kind: another id.
  const auto a_wallet = WorkspaceId::of(WorkspaceKind::Wallet, a.uuid());
  auto built = state_with_workspaces(node_state_new(host_), {a, b, a, c});
  NodeState& s = *built;

  run(s.state_add_workspace(b));  // present: unchanged
  EXPECT_EQ(run(s.state_workspace_list()), (std::vector<WorkspaceId>{a, b, a, c}));
  run(s.state_add_workspace(a_wallet));
  run(s.state_remove_workspace(a));  // every copy; the rest in order
  EXPECT_EQ(run(s.state_workspace_list()), (std::vector<WorkspaceId>{b, c, a_wallet}));
  EXPECT_TRUE(run(s.state_contains_workspace(a_wallet)));
  EXPECT_FALSE(run(s.state_contains_workspace(a)));
}

TEST_F(NodeStateTest, MountsSortByOrderAndKeepTies) {
  const auto mounting = ws_id(WorkspaceKind::Workspace, 1);
  const auto src = ws_id(WorkspaceKind::Workspace, 2);
  struct Case {
    std::vector<std::pair<std::uint32_t, std::string>> stored;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{0, "a"}, {kMaxOrder, "b"}, {7, "c"}}, {"a", "c", "b"}},
      {{{kMaxOrder, "a"}, {7, "b"}, {0, "c"}}, {"c", "b", "a"}},
      {{{4, "first"}, {4, "second"}, {1, "x"}, {4, "third"}}, {"x", "first", "second", "third"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    MountTable table;
    for (const auto& [order, branch] : c.stored) mount_table_add(table, mounting, mount_of(src, order, branch));
    EXPECT_EQ(branches_of(mounts_sorted_for(table, mounting)), c.expected);
    // The table itself keeps the stored order.
    if (!c.stored.empty()) {
      EXPECT_EQ(table.at(mounting).size(), c.stored.size());
    }
  }
  EXPECT_TRUE(mounts_sorted_for(MountTable{}, mounting).empty());

  MountTable table;
  mount_table_add(table, mounting, mount_of(src, kMaxOrder, "z"));
  mount_table_add(table, mounting, mount_of(src, 0, "a"));
  run(state_->state_set_mount_table(table));
  EXPECT_EQ(branches_of(run(state_->state_mounts_for(mounting))), (std::vector<std::string>{"a", "z"}));
  EXPECT_TRUE(run(state_->state_mounts_for(src)).empty());
  auto guard = run(state_->state_mounts_read());
  EXPECT_EQ(guard->at(mounting).front().branch, "z");
}

// Many callers miss the same workspace at once: the bouncer loads it once, every caller gets the
// one handle, and the registry grows by one.
TEST_F(NodeStateTest, ConcurrentOpensLoadOnce) {
  install_bouncer();
  loader_->delay = std::chrono::milliseconds(20);
  const auto id = ws_id(WorkspaceKind::Workspace, 7);
  constexpr int kCallers = 200;
  auto handles = run([](SharedNodeState state, WorkspaceId target, asio::any_io_executor ex)
                         -> asio::awaitable<std::vector<WorkspaceHandlePtr>> {
    std::vector<runtime::JoinHandle<OpenResult>> joins;
    for (int i = 0; i < kCallers; ++i) {
      joins.push_back(runtime::spawn(ex, state->registry_get_or_open(target)));
    }
    std::vector<WorkspaceHandlePtr> out;
    for (auto& j : joins) {
      auto r = co_await j.join();
      if (r && *r) out.push_back(**r);
    }
    co_return out;
  }(state_, id, rt_.executor()));
  ASSERT_EQ(handles.size(), static_cast<std::size_t>(kCallers));
  for (const auto& h : handles) EXPECT_EQ(h.get(), handles.front().get());
  EXPECT_EQ(loader_->loads.load(), 1);
  EXPECT_EQ(run(state_->registry_len()), 2u);
  EXPECT_TRUE(run(state_->state_contains_workspace(id)));
}

TEST_F(NodeStateTest, RegistryHoldsNoStrongReferenceAndFollowsEvictions) {
  auto b = install_bouncer();
  const auto id = ws_id(WorkspaceKind::Workspace, 3);
  {
    auto opened = run(state_->registry_get_or_open(id));
    ASSERT_TRUE(opened.has_value());
  }
  // Only the bouncer holds it now, so it may let it go; the registry still hands it out.
  EXPECT_TRUE(run(state_->registry_get(id)).has_value());
  EXPECT_TRUE(run(b->unload(id)));  // the bouncer's own eviction, not through the registry
  EXPECT_FALSE(run(state_->registry_get(id)).has_value());
  EXPECT_EQ(run(state_->registry_len()), 1u);
  EXPECT_FALSE(run(state_->state_contains_workspace(id)));
  // A later open loads it afresh.
  ASSERT_TRUE(run(state_->registry_get_or_open(id)).has_value());
  EXPECT_EQ(loader_->loads.load(), 2);
}

TEST_F(NodeStateTest, UnloadCases) {
  auto b = install_bouncer();
  const auto never = ws_id(WorkspaceKind::Workspace, 4);
  const auto held = ws_id(WorkspaceKind::Workspace, 5);
  const auto idle = ws_id(WorkspaceKind::Workspace, 6);

  // Neither loaded nor registered.
  EXPECT_FALSE(run(state_->registry_remove(never)));

  // Registered but already let go by the bouncer while someone held it: the registry entry is
  // what remove finds.
  auto held_handle = *run(state_->registry_get_or_open(held));
  EXPECT_FALSE(run(b->unload(held)));  // in use: the bouncer keeps it
  EXPECT_TRUE(run(state_->registry_remove(held)));
  EXPECT_FALSE(run(state_->registry_get(held)).has_value());
  // The holder's handle still works, and the next open gives that same handle back.
  auto guard = run(held_handle->handle_read_context());
  (void)guard;
  auto again = run(state_->registry_get_or_open(held));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), held_handle.get());
  EXPECT_EQ(loader_->loads.load(), 1);

  // Loaded, held by nobody: evicted, and the next open loads it afresh.
  { ASSERT_TRUE(run(state_->registry_get_or_open(idle)).has_value()); }
  EXPECT_TRUE(run(state_->registry_remove(idle)));
  EXPECT_FALSE(run(b->is_loaded(idle)));
  EXPECT_FALSE(run(state_->registry_get(idle)).has_value());
  ASSERT_TRUE(run(state_->registry_get_or_open(idle)).has_value());
  EXPECT_EQ(loader_->loads.load(), 3);
}

// A handle that was taken out of the registry while still held is never doubled: even with the
// bouncer's own entry gone, the next open gives the live handle rather than loading another.
TEST_F(NodeStateTest, LiveHandleIsNeverDoubled) {
  const auto id = ws_id(WorkspaceKind::Workspace, 8);
  auto mine = test::memory_handle(rt_.executor(), id);
  run(state_->registry_insert(mine));
  auto taken = run(state_->registry_take(id));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->get(), mine.get());
  EXPECT_FALSE(run(state_->registry_take(id)).has_value());
  EXPECT_EQ(run(state_->registry_len()), 1u);
  install_bouncer();
  auto opened = run(state_->registry_get_or_open(id));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->get(), mine.get());
  EXPECT_EQ(loader_->loads.load(), 0);
  EXPECT_EQ(run(state_->registry_len()), 2u);
}

TEST_F(NodeStateTest, FailedOpenRegistersNothing) {
  install_bouncer();
  const auto id = ws_id(WorkspaceKind::Workspace, 9);
  loader_->set_not_hosted(id);
  auto opened = run(state_->registry_get_or_open(id));
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().as<bouncer::NotHosted>(), nullptr);
  EXPECT_EQ(run(state_->registry_len()), 1u);
}

// The table is rebuilt from the host's mount records and each loaded wallet's own mounts, the
// wallet's appended after what the host records for it; what a wallet records for others, and
// whatever a loaded non-wallet records, stays out.
TEST_F(NodeStateTest, ReloadTakesHostMountsAndLoadedWalletsOwnMounts) {
  install_bouncer();
  const auto wallet = ws_id(WorkspaceKind::Wallet, 20);
  const auto plain = ws_id(WorkspaceKind::Workspace, 21);
  const auto other = ws_id(WorkspaceKind::Workspace, 22);
  const auto s1 = ws_id(WorkspaceKind::Workspace, 31);
  const auto s2 = ws_id(WorkspaceKind::Workspace, 32);
  const auto s3 = ws_id(WorkspaceKind::Workspace, 33);
  const auto s4 = ws_id(WorkspaceKind::Workspace, 34);

  auto upsert = [&](const WorkspaceHandlePtr& h, const WorkspaceId& mounting, WorkspaceMount m) {
    auto done = run(workspaces::upsert_workspace_mount(*h, mounting, m));
    ASSERT_TRUE(done.has_value()) << done.error();
  };
  upsert(host_, host_id_, mount_of(wallet, 0, "host-wallet"));
  upsert(host_, wallet, mount_of(s1, 9, "host-for-wallet"));

  auto wallet_handle = test::memory_handle(rt_.executor(), wallet);
  upsert(wallet_handle, wallet, mount_of(s2, kMaxOrder, "own-last"));
  upsert(wallet_handle, wallet, mount_of(s3, 4, "own-first"));
  upsert(wallet_handle, other, mount_of(s4, 0, "for-other"));
  auto plain_handle = test::memory_handle(rt_.executor(), plain);
  upsert(plain_handle, plain, mount_of(s4, 0, "plain-own"));
  loader_->prepare(std::move(wallet_handle));
  loader_->prepare(std::move(plain_handle));
  auto w = *run(state_->registry_get_or_open(wallet));
  auto p = *run(state_->registry_get_or_open(plain));

  run(state_->reload_mount_table());
  {
    auto table = run(state_->state_mounts_read());
    EXPECT_EQ(table->size(), 2u);  // the host and the wallet
    EXPECT_EQ(branches_of(table->at(wallet)),
              (std::vector<std::string>{"host-for-wallet", "own-first", "own-last"}));
    EXPECT_FALSE(table->contains(other));
    EXPECT_FALSE(table->contains(plain));
  }
  EXPECT_EQ(branches_of(run(state_->state_mounts_for(host_id_))), (std::vector<std::string>{"host-wallet"}));
  EXPECT_EQ(branches_of(run(state_->state_mounts_for(wallet))),
            (std::vector<std::string>{"own-first", "host-for-wallet", "own-last"}));
}

}  // namespace
}  // namespace zinq::host
