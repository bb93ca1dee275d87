// The workspace catalog actor on a set clock: upsert and removal with their logs and events,
// stale eviction at its boundary, the hosting cap, the hosting removals and their store keys,
// queries, the profiles peers report (merge, hosting record, cap, a batch over the stores, a
// batch the stores refuse, a large batch written to both stores at once) and one peer's
// reconciliation, in memory and over the stores; and the handle's answers once the actor has
// gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <zinq/runtime/spawn.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/workspace_catalog/commands.hpp>

#include "catalog_test_support.hpp"
#include "fault_hook_scope.hpp"
#include "fault_seam.hpp"
#include "workspace_catalog_support.hpp"

namespace zinq::workspace_catalog {
namespace {

using namespace std::chrono_literals;
using telemetry::LogCapture;
using telemetry::LogLevel;
using test::hosting;
using test::node;
using test::profile;
using test::ws;

// An actor whose task the test can wait for, optionally over stores in a scratch directory.
class ActorTest : public ::testing::Test {
 protected:
  void start(WorkspaceCatalogActor actor = {}, bool with_stores = false) {
    if (with_stores) {
      auto key = catalog_core::test::test_key(3);
      auto stores = open_workspace_catalog_stores(dir_.path() / "workspace-catalog", key);
      actor.workspace_store.emplace(std::move(stores.workspaces.value()));
      actor.hosting_store.emplace(std::move(stores.hostings.value()));
    }
    auto clock = h_.now;
    actor.clock = [clock] { return *clock; };
    events_.emplace(actor.events.subscribe());
    auto [tx, rx] = runtime::make_channel<WorkspaceCatalogCommand>(kCommandCapacity);
    catalog_.emplace(make_workspace_catalog(std::move(tx), actor.events));
    task_.emplace(runtime::spawn(h_.rt->executor(), run_actor(std::move(actor), std::move(rx))));
  }
  // Drops the handle and waits until the actor has ended (and closed its stores).
  void stop() {
    catalog_.reset();
    ASSERT_TRUE(h_.rt->block_on(task_->join()));
  }
  // The stored hosting lists, read after stop().
  using StoredLists =
      std::vector<std::pair<core::WorkspaceId, std::vector<protocol::WorkspaceHosting>>>;
  StoredLists stored_hostings() {
    auto key = catalog_core::test::test_key(3);
    auto stores = open_workspace_catalog_stores(dir_.path() / "workspace-catalog", key);
    return stores.hostings.value().load_all_hostings().value();
  }
  std::size_t events() {
    std::size_t n = 0;
    while (auto e = events_->try_recv()) n += e->has_value() ? 1 : 0;
    return n;
  }
  WorkspaceCatalog& c() { return *catalog_; }
  void set_now(protocol::Instant t) { *h_.now = t; }

  test::Harness h_;
  catalog_core::test::ScratchDir dir_;
  std::optional<WorkspaceCatalog> catalog_;
  std::optional<runtime::JoinHandle<void>> task_;
  std::optional<runtime::BroadcastReceiver<WorkspaceCatalogEvent>> events_;
};

TEST_F(ActorTest, UpsertLogsNewWorkspacesOnlyAndKeepsTheStoredVerification) {
  start();
  LogCapture logs;
  auto p = profile(ws(1), "first");
  p.last_verified = test::kNoon - 5h;  // a caller's value is never taken
  p.last_seen = test::kNoon - 9h;
  h_.run(c().upsert_workspace(p));
  auto stored = h_.run(c().get_workspace(ws(1))).value();
  EXPECT_EQ(stored.last_seen, test::kNoon);
  EXPECT_FALSE(stored.last_verified.has_value());
  EXPECT_EQ(logs.with_message("workspace registered in catalog").size(), 1u);

  set_now(test::kNoon + 1h);
  h_.run(c().mark_workspace_verified(ws(1)));
  (void)h_.run(c().workspace_count());  // the change is handled before the clock moves
  set_now(test::kNoon + 2h);
  auto again = profile(ws(1), "renamed");
  again.page_count = 7;
  h_.run(c().upsert_workspace(again));
  stored = h_.run(c().get_workspace(ws(1))).value();
  EXPECT_EQ(stored.name.as_str(), "renamed");
  EXPECT_EQ(stored.page_count, 7u);
  EXPECT_EQ(stored.last_verified, test::kNoon + 1h);
  EXPECT_EQ(stored.last_seen, test::kNoon + 2h);
  EXPECT_EQ(logs.with_message("workspace registered in catalog").size(), 1u);
  EXPECT_EQ(events(), 3u);  // two upserts and the verification

  h_.run(c().remove_workspace(ws(9)));  // not in the catalog: nothing at all
  EXPECT_EQ(h_.run(c().workspace_count()), 1u);
  EXPECT_EQ(events(), 0u);
  EXPECT_TRUE(logs.with_message("workspace removed from catalog").empty());
  h_.run(c().remove_workspace(ws(1)));
  EXPECT_EQ(h_.run(c().workspace_count()), 0u);
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(logs.with_message("workspace removed from catalog").size(), 1u);
}

TEST_F(ActorTest, EvictStaleTakesOlderThanTheAgeAndProfilesNeverSeen) {
  WorkspaceCatalogActor actor;
  struct Row {
    unsigned id;
    std::optional<std::chrono::seconds> seen_ago;
    bool kept;
  };
  const Row rows[] = {
      {1, 86'401s, false}, {2, 86'400s, true}, {3, std::nullopt, false}, {4, 0s, true}};
  for (const auto& row : rows) {
    auto p = profile(ws(row.id));
    if (row.seen_ago) p.last_seen = test::kNoon - *row.seen_ago;
    actor.workspaces.emplace(p.workspace_id, p);
  }
  start(std::move(actor));
  LogCapture logs;
  EXPECT_EQ(h_.run(c().evict_stale(86'400s)), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(h_.run(c().get_workspace(ws(row.id))).has_value(), row.kept) << row.id;
  }
  EXPECT_EQ(logs.with_message("evicted stale workspace from catalog").size(), 2u);
  EXPECT_EQ(events(), 2u);
}

TEST_F(ActorTest, HostingListsStopAtThirtyTwoAndReplaceInPlace) {
  start({}, true);
  for (std::uint8_t n = 1; n <= 33; ++n) h_.run(c().register_hosting(hosting(ws(1), node(n))));
  auto hosts = h_.run(c().hosts_of(ws(1)));
  ASSERT_EQ(hosts.size(), 32u);
  EXPECT_EQ(hosts.back().node_id, node(32));
  // A listed node replaces its record in place, also when the list is full.
  h_.run(c().register_hosting(hosting(ws(1), node(5), true)));
  hosts = h_.run(c().hosts_of(ws(1)));
  ASSERT_EQ(hosts.size(), 32u);
  EXPECT_EQ(hosts[4].node_id, node(5));
  EXPECT_TRUE(hosts[4].is_loaded);
  stop();
  auto stored = stored_hostings();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].second, hosts);
}

TEST_F(ActorTest, HostingRemovalsKeepOthersAndDeleteEmptiedKeys) {
  start({}, true);
  h_.run(c().register_hosting(hosting(ws(1), node(1))));   // only host of 1
  h_.run(c().register_hosting(hosting(ws(2), node(1))));
  h_.run(c().register_hosting(hosting(ws(2), node(2))));
  h_.run(c().register_hosting(hosting(ws(3), node(2))));
  h_.run(c().register_hosting(hosting(ws(3), node(3))));
  h_.run(c().register_hosting(hosting(ws(4), node(4))));

  h_.run(c().remove_node_hostings(node(1)));
  EXPECT_TRUE(h_.run(c().hosts_of(ws(1))).empty());
  EXPECT_EQ(h_.run(c().hosts_of(ws(2))), (std::vector{hosting(ws(2), node(2))}));
  h_.run(c().remove_hosting_of(ws(3), node(3)));
  EXPECT_EQ(h_.run(c().hosts_of(ws(3))), (std::vector{hosting(ws(3), node(2))}));
  h_.run(c().remove_hosting_of(ws(3), node(9)));  // not a host: nothing changes
  EXPECT_EQ(h_.run(c().hosts_of(ws(3))).size(), 1u);
  h_.run(c().remove_hosting(ws(4)));
  h_.run(c().remove_hosting(ws(5)));  // no list: the store delete is a no-op
  EXPECT_TRUE(h_.run(c().hosts_of(ws(4))).empty());
  auto nodes = h_.run(c().hosting_nodes());
  EXPECT_EQ(nodes, (std::vector{node(2)}));
  stop();
  std::vector<std::string> keys;
  for (const auto& [id, list] : stored_hostings()) keys.push_back(id.urn());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector{ws(2).urn(), ws(3).urn()}));
}

TEST_F(ActorTest, QueryMatchesCriteriaAndTheHostingRecords) {
  start();
  auto pub = profile(ws(1), "alpha");
  pub.visibility = protocol::Visibility::Public;
  h_.run(c().upsert_workspace(pub));
  h_.run(c().upsert_workspace(profile(ws(2), "beta")));
  h_.run(c().register_hosting(hosting(ws(2), node(1))));
  using C = protocol::WorkspaceCriterion;
  auto ids = [&](std::vector<C> criteria) {
    std::vector<std::string> out;
    for (const auto& p : h_.run(c().query_workspaces(std::move(criteria)))) {
      out.push_back(p.workspace_id.urn());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids({}), (std::vector{ws(1).urn(), ws(2).urn()}));
  EXPECT_EQ(ids({C{C::HostedOn{protocol::NodeDid{node(1)}}}}), (std::vector{ws(2).urn()}));
  EXPECT_TRUE(ids({C{C::HostedOn{protocol::NodeDid{node(2)}}}}).empty());
  EXPECT_EQ(ids({C{C::IsPublic{}}}), (std::vector{ws(1).urn()}));
  EXPECT_TRUE(ids({C{C::IsPublic{}}, C{C::HostedOn{protocol::NodeDid{node(1)}}}}).empty());
}

TEST_F(ActorTest, PeerProfilesMergeRegisterTheirHostAndStopAtTheCap) {
  WorkspaceCatalogActor actor;
  actor.max_peer_profiles = 2;
  start(std::move(actor));
  LogCapture logs;
  auto local = profile(ws(1), "mine");
  local.page_count = 10;
  h_.run(c().upsert_workspace(local));
  auto reported = profile(ws(1), "theirs");
  reported.page_count = 4;
  reported.member_count = 6;
  reported.owner_dids = {"did:key:owner"};
  reported.is_loaded = true;
  h_.run(c().fold_peer_profile(reported, hosting(ws(1), node(7), true)));
  auto merged = h_.run(c().get_workspace(ws(1))).value();
  EXPECT_EQ(merged.name.as_str(), "mine");
  EXPECT_EQ(merged.page_count, 10u);
  EXPECT_EQ(merged.member_count, 6u);
  EXPECT_EQ(merged.owner_dids, (std::vector<std::string>{"did:key:owner"}));
  EXPECT_EQ(h_.run(c().hosts_of(ws(1))), (std::vector{hosting(ws(1), node(7), true)}));

  // Two new profiles from peers fill the cap (the local one does not count); the third goes.
  for (unsigned n = 2; n <= 4; ++n) {
    h_.run(c().fold_peer_profile(profile(ws(n)), hosting(ws(n), node(7))));
  }
  EXPECT_EQ(h_.run(c().workspace_count()), 3u);
  EXPECT_FALSE(h_.run(c().get_workspace(ws(4))).has_value());
  EXPECT_TRUE(h_.run(c().hosts_of(ws(4))).empty());
  auto dropped =
      logs.with_message("workspace from peer dropped: catalog holds its most peer profiles");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, LogLevel::Debug);
  // A known profile from a peer is still folded at the cap.
  h_.run(c().fold_peer_profile(profile(ws(2)), hosting(ws(2), node(8))));
  EXPECT_EQ(h_.run(c().hosts_of(ws(2))).size(), 2u);
}

// A batch of reported profiles reaches the stores in one write each; what they hold afterwards
// is what the actor answers, a workspace reported twice in the batch and a merged one included.
TEST_F(ActorTest, ABatchedFoldLeavesInTheStoresWhatTheActorHolds) {
  start({}, true);
  auto local = profile(ws(1), "mine");
  local.page_count = 10;
  h_.run(c().upsert_workspace(local));
  auto reported = profile(ws(1), "theirs");
  reported.member_count = 6;
  std::vector<WorkspaceCatalog::PeerProfile> batch = {
      {reported, hosting(ws(1), node(7), true)},
      {profile(ws(2)), hosting(ws(2), node(7))},
      {profile(ws(3)), hosting(ws(3), node(7))},
      {profile(ws(2), "renamed"), hosting(ws(2), node(8), true)},
  };
  h_.run(c().fold_peer_profiles(std::move(batch)));
  std::vector<std::pair<core::WorkspaceId, protocol::WorkspaceProfile>> held;
  StoredLists lists;
  for (unsigned n = 1; n <= 3; ++n) {
    held.emplace_back(ws(n), h_.run(c().get_workspace(ws(n))).value());
    lists.emplace_back(ws(n), h_.run(c().hosts_of(ws(n))));
  }
  EXPECT_EQ(held[0].second.member_count, 6u);
  EXPECT_EQ(lists[1].second.size(), 2u);
  stop();
  auto key = catalog_core::test::test_key(3);
  auto stores = open_workspace_catalog_stores(dir_.path() / "workspace-catalog", key);
  EXPECT_EQ(stores.workspaces.value().load_all_workspaces().value(), held);
  EXPECT_EQ(stores.hostings.value().load_all_hostings().value(), lists);
}

// Every commit of a transaction with more than one record fails, and of the single-record
// ones the one counted `g_fail_single` (from 1) fails too: batches never reach the disk, the
// single writes do, but for one record that fails on its own.
int g_puts_in_txn = 0;
int g_single_txns = 0;
int g_fail_single = 0;
int fail_batches(const char* step) {
  if (std::strcmp(step, "write_txn") == 0) g_puts_in_txn = 0;
  if (std::strcmp(step, "put") == 0) ++g_puts_in_txn;
  if (std::strcmp(step, "commit") != 0) return 0;
  if (g_puts_in_txn > 1) return ENOSPC;
  if (g_puts_in_txn == 1 && ++g_single_txns == g_fail_single) return ENOSPC;
  return 0;
}

// A fold whose batch write fails still stores each record through its own write, so that a
// restart brings back what the actor answered; only a record that fails alone is warned of,
// with its id, and it is the one record the store lacks. The profiles are written before the
// hosting lists: the second single write is a profile's, the fifth a hosting list's.
TEST_F(ActorTest, AFoldWhoseBatchFailsStoresEachRecordOnItsOwn) {
  struct Row {
    int fail_single;
    const char* warning;
  };
  const std::vector<Row> rows = {{2, "failed to persist workspace to LMDB"},
                                 {5, "failed to persist hosting to LMDB"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.warning);
    start({}, true);
    h_.run(c().upsert_workspace(profile(ws(1), "mine")));
    (void)h_.run(c().workspace_count());  // stored before the faults begin
    (void)events();
    auto reported = profile(ws(1), "theirs");
    reported.member_count = 6;
    std::vector<WorkspaceCatalog::PeerProfile> batch = {
        {reported, hosting(ws(1), node(7), true)},
        {profile(ws(2)), hosting(ws(2), node(7))},
        {profile(ws(3)), hosting(ws(3), node(8))},
    };
    LogCapture logs;
    g_puts_in_txn = g_single_txns = 0;
    g_fail_single = row.fail_single;
    catalog_core::detail::open_fault.store(&fail_batches);
    h_.run(c().fold_peer_profiles(std::move(batch)));
    (void)h_.run(c().workspace_count());  // the fold has been handled
    catalog_core::detail::open_fault.store(nullptr);

    std::vector<std::pair<core::WorkspaceId, protocol::WorkspaceProfile>> held;
    StoredLists lists;
    for (unsigned n = 1; n <= 3; ++n) {
      held.emplace_back(ws(n), h_.run(c().get_workspace(ws(n))).value());
      lists.emplace_back(ws(n), h_.run(c().hosts_of(ws(n))));
    }
    EXPECT_EQ(held[0].second.name.as_str(), "mine");
    EXPECT_EQ(held[0].second.member_count, 6u);
    EXPECT_EQ(lists[2].second, (std::vector{hosting(ws(3), node(8))}));
    EXPECT_EQ(events(), 3u);

    auto warned = logs.with_message(row.warning);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, LogLevel::Warn);
    EXPECT_EQ(warned[0].text("error"),
              "discovery store transaction failed: commit failed: No space left on device");
    const auto failed_id = warned[0].text("workspace_id").value_or("");
    EXPECT_EQ(logs.with_message("failed to persist workspace to LMDB").size() +
                  logs.with_message("failed to persist hosting to LMDB").size(),
              1u);

    stop();
    auto key = catalog_core::test::test_key(3);
    {
      auto stores = open_workspace_catalog_stores(dir_.path() / "workspace-catalog", key);
      auto stored_profiles = stores.workspaces.value().load_all_workspaces().value();
      auto stored_lists = stores.hostings.value().load_all_hostings().value();
      auto unwarned = [&](auto records) {
        std::erase_if(records, [&](const auto& r) { return r.first.urn() == failed_id; });
        return records;
      };
      const bool profile_failed = row.fail_single == 2;
      EXPECT_EQ(stored_profiles, profile_failed ? unwarned(held) : held);
      EXPECT_EQ(stored_lists, profile_failed ? lists : unwarned(lists));
    }
    // The next row starts from empty stores (the hosting lists live beside the profiles).
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove_all(entry.path());
    }
  }
}

// A store's sync that waits until the test lets it go (or 5 s have passed). One instance for
// the whole run: a pool thread still leaving the hook never finds it gone.
struct HeldSync {
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false;
  bool waiting = false;
  bool released = false;
  void release() {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
};
HeldSync g_held_sync;
int hold_sync(const char* step) {
  if (std::strcmp(step, "sync") != 0) return 0;
  HeldSync& held = g_held_sync;
  std::unique_lock lock(held.mu);
  held.entered = held.waiting = true;
  held.changed.notify_all();
  held.changed.wait_for(lock, std::chrono::seconds(5), [&] { return held.released; });
  held.waiting = false;
  return 0;
}

// The disk sync after a write runs beside the actor: while it is held, the actor still answers,
// and once it ends the write is in the store.
TEST_F(ActorTest, TheActorAnswersWhileAStoreSyncs) {
  HeldSync& held = g_held_sync;
  {
    std::lock_guard lock(held.mu);
    held.entered = held.waiting = held.released = false;
  }
  start({}, true);
  // However the test ends, the held sync is let go and the hook taken out.
  const catalog_core::test::FaultHookScope hook(&hold_sync);
  struct Release {
    ~Release() { g_held_sync.release(); }
  } release_on_exit;
  h_.run(c().upsert_workspace(profile(ws(1), "mine")));
  // The actor runs on this thread: it handles the upsert once this thread waits in the runtime.
  bool entered = false;
  for (int turn = 0; turn < 500 && !entered; ++turn) {
    (void)h_.rt->block_on(runtime::sleep_for(std::chrono::milliseconds(10)));
    std::lock_guard lock(held.mu);
    entered = held.entered;
  }
  ASSERT_TRUE(entered);
  EXPECT_EQ(h_.run(c().workspace_count()), 1u);
  {
    std::lock_guard lock(held.mu);
    EXPECT_TRUE(held.waiting);  // answered while the sync was held
  }
  held.release();
  stop();  // the stores close once the sync has ended
  auto key = catalog_core::test::test_key(3);
  auto stores = open_workspace_catalog_stores(dir_.path() / "workspace-catalog", key);
  const auto stored = stores.workspaces.value().load_all_workspaces().value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].second.name.as_str(), "mine");
}

// Every commit of a transaction with more than one record fails; the count is the writing
// thread's own, as a large fold writes its two stores on two threads.
thread_local int t_puts_in_txn = 0;
int fail_every_batch(const char* step) {
  if (std::strcmp(step, "write_txn") == 0) t_puts_in_txn = 0;
  if (std::strcmp(step, "put") == 0) ++t_puts_in_txn;
  return std::strcmp(step, "commit") == 0 && t_puts_in_txn > 1 ? ENOSPC : 0;
}

// A fold large enough that its two stores are written at once leaves in them what the actor
// holds, whether the batches are stored or refused and every record is written on its own.
TEST_F(ActorTest, ALargeFoldLeavesInBothStoresWhatTheActorHolds) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "batches refused" : "batches stored");
    start({}, true);
    std::vector<WorkspaceCatalog::PeerProfile> batch;
    for (unsigned n = 1; n <= 150; ++n) {
      batch.push_back({profile(ws(n)), hosting(ws(n), node(7), n % 2 == 0)});
    }
    if (refused) catalog_core::detail::open_fault.store(&fail_every_batch);
    h_.run(c().fold_peer_profiles(std::move(batch)));
    std::vector<std::pair<core::WorkspaceId, protocol::WorkspaceProfile>> held;
    StoredLists lists;
    for (unsigned n = 1; n <= 150; ++n) {
      held.emplace_back(ws(n), h_.run(c().get_workspace(ws(n))).value());
      lists.emplace_back(ws(n), h_.run(c().hosts_of(ws(n))));
    }
    catalog_core::detail::open_fault.store(nullptr);
    stop();
    std::ranges::sort(held, {}, [](const auto& r) { return r.first.urn(); });
    std::ranges::sort(lists, {}, [](const auto& r) { return r.first.urn(); });
    {
      auto key = catalog_core::test::test_key(3);
      auto stores = open_workspace_catalog_stores(dir_.path() / "workspace-catalog", key);
      EXPECT_EQ(stores.workspaces.value().load_all_workspaces().value(), held);
      EXPECT_EQ(stores.hostings.value().load_all_hostings().value(), lists);
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove_all(entry.path());
    }
  }
}

TEST_F(ActorTest, ReconcilingAPeerDropsOnlyItsUnreportedRecordsAndHostlessWorkspaces) {
  start();
  for (unsigned n = 1; n <= 3; ++n) h_.run(c().upsert_workspace(profile(ws(n))));
  h_.run(c().register_hosting(hosting(ws(1), node(1))));  // reported again: kept
  h_.run(c().register_hosting(hosting(ws(2), node(1))));  // not reported, other host stays
  h_.run(c().register_hosting(hosting(ws(2), node(2))));
  h_.run(c().register_hosting(hosting(ws(3), node(1))));  // not reported, only host
  h_.run(c().register_hosting(hosting(ws(4), node(1))));  // no catalog entry: never visited
  LogCapture logs;
  EXPECT_EQ(h_.run(c().reconcile_peer_hostings(node(1), {ws(1)})), 2u);
  EXPECT_EQ(h_.run(c().hosts_of(ws(1))).size(), 1u);
  EXPECT_EQ(h_.run(c().hosts_of(ws(2))), (std::vector{hosting(ws(2), node(2))}));
  EXPECT_FALSE(h_.run(c().get_workspace(ws(3))).has_value());
  EXPECT_TRUE(h_.run(c().get_workspace(ws(2))).has_value());
  EXPECT_EQ(h_.run(c().hosts_of(ws(4))).size(), 1u);
  auto gone = logs.with_message("removed workspace — no remaining hosts");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].text("workspace_id"), ws(3).urn());
  auto summary = logs.with_message("reconciled stale hosting entries");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].text("node_id"), node(1).did());
  // Nothing left to remove: no summary.
  EXPECT_EQ(h_.run(c().reconcile_peer_hostings(node(1), {ws(1)})), 0u);
  EXPECT_EQ(logs.with_message("reconciled stale hosting entries").size(), 1u);
}

// ---- one peer's reconciliation beside the walk over the listed workspaces and their hosts

// A hosting change made through the handle.
struct HostingChange {
  enum Kind { Register, RemoveList, RemoveOne, RemoveNode } kind;
  core::WorkspaceId workspace = ws(0);
  std::uint8_t node = 1;
};

asio::awaitable<void> apply_changes(WorkspaceCatalog c, std::vector<HostingChange> changes) {
  for (const auto& change : changes) {
    const auto host = node(change.node);
    if (change.kind == HostingChange::Register) {
      auto registering = c.register_hosting(hosting(change.workspace, host));
      co_await std::move(registering);
    } else if (change.kind == HostingChange::RemoveList) {
      auto removing = c.remove_hosting(change.workspace);
      co_await std::move(removing);
    } else if (change.kind == HostingChange::RemoveOne) {
      auto removing = c.remove_hosting_of(change.workspace, host);
      co_await std::move(removing);
    } else {
      auto removing = c.remove_node_hostings(host);
      co_await std::move(removing);
    }
  }
}

// Reconciliation as the sync once did it through the handle: every listed workspace, its
// hosts, the peer's first record dropped when the workspace went unreported, and the
// workspace dropped once it has no host.
asio::awaitable<std::uint64_t> reconcile_by_walk(WorkspaceCatalog c, core::NodeId peer,
                                                 std::vector<core::WorkspaceId> reported) {
  std::uint64_t removed = 0;
  auto listing = c.list_workspaces();
  const auto listed = co_await std::move(listing);
  for (const auto& profile : listed) {
    const auto id = profile.workspace_id;
    auto asking = c.hosts_of(id);
    const auto hosts = co_await std::move(asking);
    const bool hosted = std::any_of(hosts.begin(), hosts.end(),
                                    [&](const auto& h) { return h.node_id == peer; });
    if (!hosted || std::find(reported.begin(), reported.end(), id) != reported.end()) continue;
    auto removing = c.remove_hosting_of(id, peer);
    co_await std::move(removing);
    ++removed;
    auto again = c.hosts_of(id);
    const auto left = co_await std::move(again);
    if (!left.empty()) continue;
    auto dropping = c.remove_workspace(id);
    co_await std::move(dropping);
  }
  co_return removed;
}

// Whether each id is catalogued, and its hosts in list order.
using CatalogView = std::vector<std::pair<bool, std::vector<std::string>>>;
asio::awaitable<CatalogView> view_of(WorkspaceCatalog c, std::vector<core::WorkspaceId> ids) {
  CatalogView view;
  for (const auto& id : ids) {
    auto getting = c.get_workspace(id);
    const bool known = (co_await std::move(getting)).has_value();
    auto asking = c.hosts_of(id);
    const auto hosts = co_await std::move(asking);
    std::vector<std::string> dids;
    for (const auto& h : hosts) dids.push_back(h.node_id.did());
    view.emplace_back(known, std::move(dids));
  }
  co_return view;
}

TEST_F(ActorTest, ReconcilingAPeerEndsAsTheWalkOverEveryListedWorkspaceDoes) {
  using C = HostingChange;
  struct Row {
    const char* name;
    std::vector<core::WorkspaceId> catalogued;
    // Lists as loaded, by node number: they may name a node twice, or a workspace not
    // catalogued.
    std::vector<std::pair<core::WorkspaceId, std::vector<std::uint8_t>>> lists;
    std::vector<HostingChange> changes;
    // Two answers of node 1, one after the other.
    std::vector<core::WorkspaceId> first, second;
  };
  std::vector<std::pair<core::WorkspaceId, std::vector<std::uint8_t>>> full_list{{ws(1), {}}};
  for (std::uint8_t n = 10; n < 10 + kMaxHostsPerWorkspace; ++n) full_list[0].second.push_back(n);
  const std::vector<Row> rows{
      {"kept, shared, only host, not catalogued",
       {ws(1), ws(2), ws(3), ws(4)},
       {{ws(1), {1}}, {ws(2), {2, 1}}, {ws(3), {1}}, {ws(4), {2}}, {ws(5), {1}}},
       {},
       {ws(1)},
       {}},
      {"same UUID, other kind",
       {ws(1), ws(1, "wallet"), ws(2, "system")},
       {{ws(1), {1}}, {ws(1, "wallet"), {1, 3}}, {ws(2, "system"), {1}}},
       {},
       {ws(1), ws(2)},
       {ws(1, "wallet")}},
      {"a loaded list naming the peer twice",
       {ws(1), ws(2)},
       {{ws(1), {1, 2, 1}}, {ws(2), {1, 1}}},
       {},
       {},
       {}},
      {"changes through the handle",
       {ws(1), ws(2), ws(3), ws(4)},
       {{ws(1), {1, 2}}, {ws(2), {1}}, {ws(3), {3, 1}}},
       {{C::RemoveList, ws(1)}, {C::Register, ws(1), 1}, {C::RemoveOne, ws(2), 1},
        {C::RemoveNode, ws(0), 1}, {C::Register, ws(3), 1}, {C::Register, ws(4), 1},
        {C::Register, ws(2), 2}, {C::RemoveOne, ws(4), 1}},
       {},
       {}},
      {"a record the host cap turned away", {ws(1)}, full_list, {{C::Register, ws(1), 1}}, {},
       {}},
  };
  for (const auto& row : rows) {
    WorkspaceCatalogActor loaded;
    std::vector<core::WorkspaceId> ids{ws(0)};
    for (const auto& id : row.catalogued) {
      loaded.workspaces.emplace(id, profile(id));
      ids.push_back(id);
    }
    for (const auto& [id, hosts] : row.lists) {
      for (auto n : hosts) loaded.hosting[id].push_back(hosting(id, node(n)));
      ids.push_back(id);
    }
    WorkspaceCatalogActor reference_state = loaded;
    catalog_.reset();
    start(std::move(loaded));
    auto reference = spawn_workspace_catalog(h_.rt->executor(), std::move(reference_state));
    h_.run(apply_changes(c(), row.changes));
    h_.run(apply_changes(reference, row.changes));
    for (const auto* reported : {&row.first, &row.second}) {
      WorkspaceKeySet answer(reported->begin(), reported->end());
      EXPECT_EQ(h_.run(c().reconcile_peer_hostings(node(1), std::move(answer))),
                h_.run(reconcile_by_walk(reference, node(1), *reported)))
          << row.name;
      EXPECT_EQ(h_.run(view_of(c(), ids)), h_.run(view_of(reference, ids))) << row.name;
    }
  }
}

// Counts the write transactions committed, and refuses (when asked) each holding more than
// one record; the count is the writing thread's own.
thread_local int t_records_in_txn = 0;
std::atomic<int> g_reconcile_commits{0};
std::atomic<bool> g_refuse_batches{false};
int count_reconcile_commits(const char* step) {
  if (std::strcmp(step, "write_txn") == 0) t_records_in_txn = 0;
  if (std::strcmp(step, "put") == 0 || std::strcmp(step, "delete") == 0) ++t_records_in_txn;
  if (std::strcmp(step, "commit") != 0) return 0;
  if (g_refuse_batches && t_records_in_txn > 1) return ENOSPC;
  ++g_reconcile_commits;
  return 0;
}

// Over the stores, a reconciliation writes what it changed in one transaction of each store:
// the emptied hosting lists and the hostless workspaces deleted, a shortened list rewritten.
// Should a store refuse the batch, each record is written on its own. Either way the stores,
// reopened, hold what the actor answers, and each removed workspace is announced once.
TEST_F(ActorTest, AReconciliationOverTheStoresIsOneTransactionOfEachStore) {
  struct Row {
    const char* name;
    bool refused;
    int commits;
  };
  // Two profiles deleted, three lists changed (one rewritten, two deleted): on their own, five
  // commits.
  const std::vector<Row> rows = {{"batches stored", false, 2}, {"batches refused", true, 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start({}, true);
    const std::vector<std::pair<unsigned, std::vector<std::uint8_t>>> lists = {
        {1, {1}}, {2, {1, 2}}, {3, {1}}, {4, {2}}, {5, {3, 1}}, {6, {1}}};
    for (const auto& [n, hosts] : lists) {
      h_.run(c().upsert_workspace(profile(ws(n))));
      for (auto host : hosts) h_.run(c().register_hosting(hosting(ws(n), node(host))));
    }
    (void)h_.run(c().workspace_count());  // every write above is done
    (void)events();
    LogCapture logs;
    g_reconcile_commits = 0;
    g_refuse_batches = row.refused;
    {
      catalog_core::test::FaultHookScope hook(&count_reconcile_commits);
      EXPECT_EQ(h_.run(c().reconcile_peer_hostings(node(1), {ws(1), ws(5)})), 3u);
    }
    EXPECT_EQ(g_reconcile_commits.load(), row.commits);
    EXPECT_EQ(events(), 2u);
    EXPECT_EQ(logs.with_message("removed workspace — no remaining hosts").size(), 2u);
    for (const char* warning : {"failed to persist hosting to LMDB",
                                "failed to remove hosting from LMDB",
                                "failed to remove workspace from LMDB"}) {
      EXPECT_TRUE(logs.with_message(warning).empty()) << warning;
    }

    std::vector<std::pair<core::WorkspaceId, protocol::WorkspaceProfile>> held;
    StoredLists held_lists;
    for (unsigned n = 1; n <= 6; ++n) {
      if (auto p = h_.run(c().get_workspace(ws(n)))) held.emplace_back(ws(n), *p);
      auto hosts = h_.run(c().hosts_of(ws(n)));
      if (!hosts.empty()) held_lists.emplace_back(ws(n), std::move(hosts));
    }
    EXPECT_EQ(held.size(), 4u);  // ws(3) and ws(6) had no other host
    EXPECT_EQ(held_lists.size(), 4u);
    stop();
    std::ranges::sort(held, {}, [](const auto& r) { return r.first.urn(); });
    std::ranges::sort(held_lists, {}, [](const auto& r) { return r.first.urn(); });
    {
      auto key = catalog_core::test::test_key(3);
      auto stores = open_workspace_catalog_stores(dir_.path() / "workspace-catalog", key);
      EXPECT_EQ(stores.workspaces.value().load_all_workspaces().value(), held);
      EXPECT_EQ(stores.hostings.value().load_all_hostings().value(), held_lists);
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove_all(entry.path());
    }
  }
}

TEST_F(ActorTest, TheHandleAnswersDefaultsOnceTheActorHasGone) {
  start();
  h_.run(c().upsert_workspace(profile(ws(1))));
  WorkspaceCatalog orphan = c();
  LogCapture logs;
  // Stop the actor while a copy of the handle remains: close its channel from the inside.
  catalog_.reset();
  auto [tx, rx] = runtime::make_channel<WorkspaceCatalogCommand>(1);
  (void)tx;
  orphan.channels()->commands = std::move(tx);
  rx.close();
  EXPECT_FALSE(h_.run(orphan.get_workspace(ws(1))).has_value());
  EXPECT_EQ(h_.run(orphan.workspace_count()), 0u);
  EXPECT_TRUE(h_.run(orphan.list_workspaces()).empty());
  EXPECT_TRUE(h_.run(orphan.hosts_of(ws(1))).empty());
  EXPECT_EQ(h_.run(orphan.evict_stale(1s)), 0u);
  h_.run(orphan.remove_workspace(ws(1)));  // returns at once
  ASSERT_TRUE(h_.rt->block_on(task_->join()));
  EXPECT_EQ(logs.with_message("workspace catalog actor exiting").size(), 1u);
}

}  // namespace
}  // namespace zinq::workspace_catalog
