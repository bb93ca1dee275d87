#include <zinq/bouncer/bouncer.hpp>

#include <chrono>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/telemetry/capture.hpp>

#include <zinq/workspaces/capabilities/retention.hpp>

#include "bouncer_test_util.hpp"

namespace zinq::bouncer {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::FakeLoader;
using test::FakeProbe;

const RetentionPolicy kAlwaysLoaded{RetentionPolicy::AlwaysLoaded{}};
const RetentionPolicy kOnDemand{RetentionPolicy::OnDemand{kDefaultIdleTtlSecs}};

class BouncerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Bouncer> make(BouncerConfig config) {
    BouncerOptions options;
    options.probe = probe_;
    options.clock = clock_.fn();
    options.metrics = &metrics_;
    return std::make_shared<Bouncer>(loader_, config, std::move(options));
  }
  std::shared_ptr<Bouncer> make() { return make(BouncerConfig{}); }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return std::move(result).value();
  }
  LoadResult get(Bouncer& b, const core::WorkspaceId& id) { return run(b.get_or_load(id)); }
  WorkspaceHandlePtr load(Bouncer& b, const core::WorkspaceId& id, FakeProbe::Answer answer = {}) {
    probe_->set(id, answer);
    auto r = get(b, id);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : nullptr;
  }
  // Waits (in real time) until `done` holds; fails the test after two seconds.
  template <class Done>
  void wait_until(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done());
  }
  std::uint64_t counter(std::string_view name, telemetry::Labels labels = {}) {
    return metrics_.counter(name, "", std::move(labels)).value();
  }
  std::int64_t gauge(std::string_view name) { return metrics_.gauge(name, "").value(); }
  std::vector<std::string> evicted_for_capacity() {
    std::vector<std::string> ids;
    for (const auto& e : log_.with_message("evicting workspace for capacity")) {
      ids.push_back(e.text("workspace_id").value_or(""));
    }
    return ids;
  }

  telemetry::LogCapture log_{"zinq_bouncer=debug"};
  runtime::Runtime rt_{4};
  telemetry::MetricsRegistry metrics_;
  FakeClock clock_;
  std::shared_ptr<FakeLoader> loader_ = std::make_shared<FakeLoader>(rt_.executor());
  std::shared_ptr<FakeProbe> probe_ = std::make_shared<FakeProbe>();
};

TEST(BouncerConfig, DefaultsAndPermitsPerProcessorCount) {
  const BouncerConfig config = bouncer_default_config();
  EXPECT_FALSE(config.memory_budget_bytes);
  EXPECT_EQ(config.eviction_interval, 60s);
  EXPECT_EQ(config.min_residency, 900s);
  struct Case {
    std::optional<std::size_t> processors;
    std::size_t permits;
  };
  for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{8, 4}, Case{9, 4}, Case{0, 1}, Case{std::nullopt, 1}}) {
    EXPECT_EQ(max_concurrent_loads_for(c.processors), c.permits) << c.processors.value_or(0);
  }
}

TEST(BouncerConfig, SizeEstimateSaturatesInsteadOfWrapping) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(workspace_size_estimate(1000, 4), 18384u);
  EXPECT_EQ(workspace_size_estimate(0, 64), 16384u);
  // base * n wraps in plain 64-bit arithmetic, though the whole fits or saturates.
  EXPECT_EQ(workspace_size_estimate(std::uint64_t{1} << 61, 8), (std::uint64_t{3} << 61) + 16384);
  EXPECT_EQ(workspace_size_estimate(std::uint64_t{1} << 62, 16), kMax);
  EXPECT_EQ(workspace_size_estimate(kMax - 100, 0), kMax);
}

TEST(BouncerError, DisplayTexts) {
  const auto id = core::new_workspace_id();
  EXPECT_EQ(BouncerError(NotHosted{id}).to_string(),
            "workspace " + id.urn() + " is not hosted on this node");
  EXPECT_EQ(BouncerError(LoadFailed{id, std::make_shared<const std::string>("disk gone")}).to_string(),
            "failed to load workspace " + id.urn() + ": disk gone");
  EXPECT_EQ(BouncerError(CapacityExceeded{id, 300, 650, 1000}).to_string(),
            "capacity exceeded: workspace " + id.urn() +
                " needs 300 bytes, current usage is 650/1000 bytes");
  EXPECT_EQ(BouncerError(ShuttingDown{}).to_string(), "bouncer is shutting down");
}

// Two requests for one unloaded workspace share one load: one coalescing event and count, and
// the same handle, or the same failure.
TEST_F(BouncerTest, TwoRequestsShareOneLoad) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing load" : "good load");
    loader_ = std::make_shared<FakeLoader>(rt_.executor());
    if (fail) loader_->fail_with = "custody unreachable";
    loader_->hold();
    const std::uint64_t coalesced_before = counter("zinq_bouncer_singleflight_coalesced_total");
    log_.clear();
    auto bouncer = make();
    const auto id = core::new_workspace_id();
    auto first = runtime::spawn(rt_.executor(), bouncer->get_or_load(id));
    wait_until([&] { return loader_->loads.load() == 1; });
    auto second = runtime::spawn(rt_.executor(), bouncer->get_or_load(id));
    wait_until([&] { return counter("zinq_bouncer_singleflight_coalesced_total") == coalesced_before + 1; });
    loader_->release();
    auto a = first.blocking_join().value();
    auto b = second.blocking_join().value();
    EXPECT_EQ(loader_->loads.load(), 1);
    EXPECT_EQ(log_.with_message("coalescing with in-flight load (singleflight)").size(), 1u);
    if (fail) {
      ASSERT_FALSE(a.has_value());
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(a.error().to_string(), "failed to load workspace " + id.urn() + ": custody unreachable");
      EXPECT_EQ(b.error().to_string(), a.error().to_string());
      EXPECT_FALSE(run(bouncer->is_loaded(id)));
    } else {
      ASSERT_TRUE(a.has_value());
      ASSERT_TRUE(b.has_value());
      EXPECT_EQ(a->get(), b->get());
      EXPECT_EQ(get(*bouncer, id)->get(), a->get());  // the fast path
      EXPECT_EQ(loader_->loads.load(), 1);
    }
  }
}

TEST_F(BouncerTest, NotHostedAndWithoutBudgetNothingIsEvictedForRoom) {
  auto bouncer = make();
  const auto stranger = core::new_workspace_id();
  loader_->set_not_hosted(stranger);
  auto r = get(*bouncer, stranger);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().as<NotHosted>(), nullptr);
  EXPECT_EQ(loader_->loads.load(), 0);

  for (int i = 0; i < 5; ++i) load(*bouncer, core::new_workspace_id(), {kOnDemand, 1u << 30});
  const BouncerStats stats = run(bouncer->stats());
  EXPECT_EQ(stats, (BouncerStats{std::nullopt, 5ull << 30, 5}));
  EXPECT_EQ(gauge("zinq_workspace_memory_budget_bytes"), 0);
  EXPECT_EQ(gauge("zinq_workspaces_loaded"), 5);
  EXPECT_EQ(counter("zinq_workspace_loads_total", {{"status", "success"}}), 5u);
  // A loaded workspace stays reachable even when the node no longer lists it.
  const auto id = core::new_workspace_id();
  auto handle = load(*bouncer, id);
  loader_->set_not_hosted(id);
  EXPECT_EQ(get(*bouncer, id)->get(), handle.get());
}

// Usage 900, a new workspace of 300, budget 1000, candidates idle 50, 500 and 120 seconds of
// 250 bytes each: only the 500-second one goes (900 + 300 <= 250 + 1000).
TEST_F(BouncerTest, CapacityEvictsTheLongestIdleUntilTheNewOneFits) {
  BouncerConfig config;
  config.memory_budget_bytes = 1000;
  auto bouncer = make(config);
  const auto pinned = core::new_workspace_id();
  const auto idle50 = core::new_workspace_id();
  const auto idle500 = core::new_workspace_id();
  const auto idle120 = core::new_workspace_id();
  load(*bouncer, pinned, {kAlwaysLoaded, 150});
  for (const auto& id : {idle50, idle500, idle120}) load(*bouncer, id, {kOnDemand, 250});

  clock_.advance(1000s);  // past min_residency; each is used once more at its own time
  get(*bouncer, idle500);
  clock_.advance(380s);
  get(*bouncer, idle120);
  clock_.advance(70s);
  get(*bouncer, idle50);
  clock_.advance(50s);

  const auto fresh = core::new_workspace_id();
  ASSERT_TRUE(load(*bouncer, fresh, {kOnDemand, 300}));
  EXPECT_EQ(evicted_for_capacity(), std::vector<std::string>{idle500.urn()});
  const auto pressure = log_.with_message("memory budget pressure — attempting eviction");
  ASSERT_EQ(pressure.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*pressure[0].field("current_bytes")), 900u);
  EXPECT_EQ(counter("zinq_workspace_evictions_total", {{"reason", "capacity"}}), 1u);
  EXPECT_FALSE(run(bouncer->is_loaded(idle500)));
  for (const auto& id : {pinned, idle50, idle120, fresh}) EXPECT_TRUE(run(bouncer->is_loaded(id)));
  EXPECT_EQ(run(bouncer->stats()).estimated_memory_bytes, 950u);
  EXPECT_EQ(gauge("zinq_workspace_memory_budget_bytes"), 1000);
}

// The node's probe reads the policy the workspace's system graph records and sizes the handle
// from its live state and hydrator.
TEST_F(BouncerTest, RealProbeReadsThePolicyAndSizesTheHandle) {
  BouncerOptions options;
  options.clock = clock_.fn();
  options.metrics = &metrics_;
  auto bouncer = std::make_shared<Bouncer>(loader_, BouncerConfig{}, std::move(options));
  const auto pinned = core::new_workspace_id();
  loader_->prepare = [&](const workspaces::WorkspaceHandle& h) -> asio::awaitable<void> {
    if (h.workspace_id() != pinned) co_return;
    auto written = co_await workspaces::write_retention_policy(h, pinned, kAlwaysLoaded);
    EXPECT_TRUE(written.has_value()) << written.error();
  };
  const auto plain = core::new_workspace_id();
  ASSERT_TRUE(get(*bouncer, pinned).has_value());
  ASSERT_TRUE(get(*bouncer, plain).has_value());
  const auto loaded = log_.with_message("workspace loaded");
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].text("policy"), "AlwaysLoaded");
  EXPECT_EQ(loaded[1].text("policy"), "OnDemand(300s)");
  EXPECT_GE(std::get<std::uint64_t>(*loaded[1].field("estimated_bytes")), 16384u);
  clock_.advance(24h);
  EXPECT_EQ(run(bouncer->evict_idle()), 1u);
  EXPECT_TRUE(run(bouncer->is_loaded(pinned)));
}

// A workspace bigger than the budget: every eligible workspace goes, most idle first, and the
// load still fails with what is left in use; pinned and young workspaces stay.
TEST_F(BouncerTest, BudgetBelowTheEstimateEvictsAllEligibleAndRefuses) {
  BouncerConfig config;
  config.memory_budget_bytes = 1000;
  auto bouncer = make(config);
  const auto pinned = core::new_workspace_id();
  const auto a = core::new_workspace_id();
  const auto b = core::new_workspace_id();
  load(*bouncer, pinned, {kAlwaysLoaded, 100});
  load(*bouncer, a, {kOnDemand, 200});
  load(*bouncer, b, {kOnDemand, 200});
  clock_.advance(950s);
  get(*bouncer, a);  // b is the more idle one
  clock_.advance(10s);
  const auto young = core::new_workspace_id();
  load(*bouncer, young, {kOnDemand, 300});

  const auto huge = core::new_workspace_id();
  probe_->set(huge, {kOnDemand, 5000});
  auto r = get(*bouncer, huge);
  ASSERT_FALSE(r.has_value());
  const auto* refused = r.error().as<CapacityExceeded>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->needed, 5000u);
  EXPECT_EQ(refused->used, 400u);  // 800 in use, 400 freed
  EXPECT_EQ(refused->budget, 1000u);
  EXPECT_EQ(evicted_for_capacity(), (std::vector<std::string>{b.urn(), a.urn()}));
  EXPECT_EQ(counter("zinq_bouncer_admission_rejected_total"), 1u);
  EXPECT_EQ(run(bouncer->loaded_count()), 2u);
  EXPECT_TRUE(run(bouncer->is_loaded(pinned)));
  EXPECT_TRUE(run(bouncer->is_loaded(young)));
  EXPECT_FALSE(run(bouncer->is_loaded(huge)));
}

// Loaded 20 minutes ago and last used 6 minutes ago: evicted; used 4 minutes ago, loaded 10
// minutes ago and never used, or always loaded: kept.
TEST_F(BouncerTest, IdleSweepHonoursTtlResidencyAndPinning) {
  auto bouncer = make();
  const auto stale = core::new_workspace_id();
  const auto recent = core::new_workspace_id();
  const auto pinned = core::new_workspace_id();
  const auto young = core::new_workspace_id();
  load(*bouncer, stale);
  load(*bouncer, recent);
  load(*bouncer, pinned, {kAlwaysLoaded, 1000});
  clock_.advance(10min);
  load(*bouncer, young);
  clock_.advance(4min);
  get(*bouncer, stale);
  clock_.advance(2min);
  get(*bouncer, recent);
  clock_.advance(4min);

  EXPECT_EQ(run(bouncer->evict_idle()), 1u);
  EXPECT_FALSE(run(bouncer->is_loaded(stale)));
  for (const auto& id : {recent, pinned, young}) EXPECT_TRUE(run(bouncer->is_loaded(id)));
  const auto swept = log_.with_message("eviction sweep complete");
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*swept[0].field("count")), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*log_.with_message("evicting idle workspace")[0].field("idle_secs")), 360u);
  EXPECT_EQ(counter("zinq_workspace_evictions_total", {{"reason", "idle"}}), 1u);

  EXPECT_EQ(run(bouncer->evict_idle()), 0u);  // nothing more: no second "complete"
  EXPECT_EQ(log_.with_message("eviction sweep complete").size(), 1u);

  clock_.advance(1h);
  EXPECT_EQ(run(bouncer->evict_idle()), 2u);
  EXPECT_TRUE(run(bouncer->is_loaded(pinned)));
  EXPECT_TRUE(run(bouncer->unload(pinned)));
  EXPECT_FALSE(run(bouncer->unload(pinned)));
  EXPECT_EQ(counter("zinq_workspace_evictions_total", {{"reason", "manual"}}), 1u);
  EXPECT_EQ(gauge("zinq_workspaces_loaded"), 0);
}

TEST_F(BouncerTest, EvictionLoopSweepsUntilCancelledAndTellsTheListener) {
  BouncerConfig config;
  config.eviction_interval = 5ms;
  auto bouncer = make(config);
  std::mutex mu;
  std::vector<std::string> told;
  bouncer->set_eviction_listener([&](const core::WorkspaceId& id) {
    std::lock_guard lock(mu);
    told.push_back(id.urn());
  });
  const auto id = core::new_workspace_id();
  load(*bouncer, id);
  clock_.advance(1h);
  runtime::CancellationToken cancel;
  auto loop = runtime::spawn(rt_.executor(), Bouncer::run_eviction_loop(bouncer, cancel));
  wait_until([&] {
    std::lock_guard lock(mu);
    return !told.empty();
  });
  EXPECT_EQ(told, std::vector<std::string>{id.urn()});
  cancel.cancel();
  EXPECT_TRUE(loop.blocking_join().has_value());
  EXPECT_TRUE(log_.contains(telemetry::LogLevel::Debug, "eviction loop cancelled"));
}

// A handle the caller opened itself (a creation's genesis handle) is adopted as the loaded one
// with no load from disk, and is from then on like any loaded handle: handed out, evicted, and
// loaded afresh by the loader after. A workspace already loaded, or whose load is under way,
// keeps its handle, and the adopted one is let go; so is one refused for room.
TEST_F(BouncerTest, AdoptedHandleStandsInForALoad) {
  auto open_own = [&](const core::WorkspaceId& id) -> WorkspaceHandlePtr {
    auto client = std::make_shared<blockstore::MemoryCustodyClient>();
    blockstore::BlockStore store(client);
    auto state = storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{});
    return workspaces::workspace_handle_open(rt_.executor(), id, std::move(state));
  };
  std::vector<std::string> told;
  {
    SCOPED_TRACE("adopted, then evicted and loaded again");
    auto bouncer = make();
    bouncer->set_eviction_listener([&](const core::WorkspaceId& id) { told.push_back(id.urn()); });
    const auto id = core::new_workspace_id();
    WorkspaceHandlePtr own = open_own(id);
    workspaces::WorkspaceHandle* const raw = own.get();
    auto adopted = run(bouncer->adopt(id, std::move(own)));
    ASSERT_TRUE(adopted.has_value());
    EXPECT_EQ(adopted->get(), raw);
    EXPECT_EQ(get(*bouncer, id)->get(), raw);
    EXPECT_EQ(loader_->loads.load(), 0);
    EXPECT_FALSE(run(bouncer->unload(id)));  // in use by this test
    adopted->reset();
    EXPECT_TRUE(run(bouncer->unload(id)));
    EXPECT_EQ(told, std::vector<std::string>{id.urn()});
    auto again = get(*bouncer, id);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(loader_->loads.load(), 1);
    EXPECT_EQ(counter("zinq_workspace_loads_total", {{"status", "success"}}), 1u);
    EXPECT_EQ(counter("zinq_workspace_adoptions_total"), 1u);
    EXPECT_TRUE(log_.contains(telemetry::LogLevel::Info, "workspace adopted"));
  }
  {
    SCOPED_TRACE("a handle of another workspace");
    auto bouncer = make();
    const auto id = core::new_workspace_id();
    WorkspaceHandlePtr other = open_own(core::new_workspace_id());
    std::weak_ptr<workspaces::WorkspaceHandle> watch = other;
    const int loads_before = loader_->loads.load();
    auto refused = rt_.block_on(bouncer->adopt(id, std::move(other))).value();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().as<LoadFailed>(), nullptr);
    EXPECT_FALSE(run(bouncer->is_loaded(id)));
    EXPECT_EQ(loader_->loads.load(), loads_before);
    EXPECT_TRUE(watch.expired());
  }
  {
    SCOPED_TRACE("already loaded");
    auto bouncer = make();
    const auto id = core::new_workspace_id();
    WorkspaceHandlePtr loaded = load(*bouncer, id);
    WorkspaceHandlePtr own = open_own(id);
    std::weak_ptr<workspaces::WorkspaceHandle> watch = own;
    auto adopted = run(bouncer->adopt(id, std::move(own)));
    ASSERT_TRUE(adopted.has_value());
    EXPECT_EQ(adopted->get(), loaded.get());
    EXPECT_TRUE(watch.expired());
  }
  {
    SCOPED_TRACE("a load under way");
    loader_ = std::make_shared<FakeLoader>(rt_.executor());
    loader_->hold();
    auto bouncer = make();
    const auto id = core::new_workspace_id();
    auto loading = runtime::spawn(rt_.executor(), bouncer->get_or_load(id));
    wait_until([&] { return loader_->loads.load() == 1; });
    WorkspaceHandlePtr own = open_own(id);
    std::weak_ptr<workspaces::WorkspaceHandle> watch = own;
    auto adopting = runtime::spawn(rt_.executor(), bouncer->adopt(id, std::move(own)));
    wait_until([&] { return counter("zinq_bouncer_singleflight_coalesced_total") == 1; });
    loader_->release();
    auto loaded = loading.blocking_join().value();
    auto adopted = adopting.blocking_join().value();
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(adopted.has_value());
    EXPECT_EQ(adopted->get(), loaded->get());
    EXPECT_EQ(loader_->loads.load(), 1);
    EXPECT_TRUE(watch.expired());
  }
  {
    SCOPED_TRACE("no room");
    BouncerConfig config;
    config.memory_budget_bytes = 1000;
    auto bouncer = make(config);
    const auto held_id = core::new_workspace_id();
    WorkspaceHandlePtr held = load(*bouncer, held_id, {kOnDemand, 600});
    clock_.advance(24h);
    const auto id = core::new_workspace_id();
    probe_->set(id, {kOnDemand, 600});
    WorkspaceHandlePtr own = open_own(id);
    std::weak_ptr<workspaces::WorkspaceHandle> watch = own;
    auto refused = rt_.block_on(bouncer->adopt(id, std::move(own))).value();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().as<CapacityExceeded>(), nullptr);
    EXPECT_FALSE(run(bouncer->is_loaded(id)));
    EXPECT_TRUE(watch.expired());
  }
}

// A request that still holds its handle keeps it loaded through an idle sweep, an eviction for
// room and an unload: the next request gets that same handle back, so the workspace never has
// two live handles (each would move "main" and rewrite its head file). Once let go, the
// handle is evicted as before.
TEST_F(BouncerTest, AHandleInUseIsNeverLetGo) {
  BouncerConfig config;
  config.memory_budget_bytes = 1000;
  auto bouncer = make(config);
  const auto id = core::new_workspace_id();
  WorkspaceHandlePtr held = load(*bouncer, id, {kOnDemand, 600});
  ASSERT_TRUE(held);
  clock_.advance(24h);  // idle long past its idle time and its minimum residency

  EXPECT_EQ(run(bouncer->evict_idle()), 0u);
  const auto other = core::new_workspace_id();
  probe_->set(other, {kOnDemand, 600});
  auto refused = get(*bouncer, other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().as<CapacityExceeded>(), nullptr);
  EXPECT_FALSE(run(bouncer->unload(id)));
  EXPECT_EQ(get(*bouncer, id)->get(), held.get());
  EXPECT_EQ(loader_->loads.load(), 2);  // the workspace once, the refused one once
  EXPECT_TRUE(evicted_for_capacity().empty());
  EXPECT_EQ(counter("zinq_workspace_evictions_total", {{"reason", "idle"}}), 0u);

  held.reset();
  clock_.advance(24h);
  EXPECT_EQ(run(bouncer->evict_idle()), 1u);
  EXPECT_FALSE(run(bouncer->is_loaded(id)));
}

// The loader of a workspace opens another one through the bouncer (as the host's loader opens
// keyring workspaces) while the only permit is held by the outer load, both when the inner one
// is not loading yet and when another outer load of it already waits for that permit.
TEST_F(BouncerTest, NestedLoadsProgressWithOnePermit) {
  BouncerConfig config;
  config.max_concurrent_loads = 1;
  auto bouncer = make(config);
  const auto keyring = core::new_workspace_id();
  const auto user = core::new_workspace_id();
  std::atomic<bool> nested_ok{false};
  loader_->nested_step = [&](const core::WorkspaceId& id) -> asio::awaitable<void> {
    if (id != user) co_return;
    auto inner = co_await bouncer->get_or_load(keyring);
    nested_ok = inner.has_value();
  };
  ASSERT_TRUE(load(*bouncer, user));
  EXPECT_TRUE(nested_ok.load());
  EXPECT_TRUE(run(bouncer->is_loaded(keyring)));

  // Second round: the user's load holds the permit and is held back; meanwhile an outer request
  // for the keyring queues for the permit; then the user's load asks for the keyring.
  nested_ok = false;
  loader_ = std::make_shared<FakeLoader>(rt_.executor());
  loader_->hold();
  loader_->nested_step = [&](const core::WorkspaceId& id) -> asio::awaitable<void> {
    if (id != user) co_return;
    auto inner = co_await bouncer->get_or_load(keyring);
    nested_ok = inner.has_value();
  };
  bouncer = make(config);
  auto outer = runtime::spawn(rt_.executor(), bouncer->get_or_load(user));
  wait_until([&] { return loader_->loads.load() == 1; });
  auto queued = runtime::spawn(rt_.executor(), bouncer->get_or_load(keyring));
  std::this_thread::sleep_for(20ms);  // the keyring's leader is parked on the permit
  EXPECT_EQ(loader_->loads.load(), 1);
  loader_->release();
  auto outer_result = outer.blocking_join().value();
  auto queued_result = queued.blocking_join().value();
  ASSERT_TRUE(outer_result.has_value());
  ASSERT_TRUE(queued_result.has_value());
  EXPECT_TRUE(nested_ok.load());
  EXPECT_EQ(loader_->loads.load(), 2);
}

TEST_F(BouncerTest, AbandonedLeaderLetsLaterRequestsLoad) {
  auto bouncer = make();
  const auto id = core::new_workspace_id();
  loader_->hold();
  auto leader = runtime::spawn(rt_.executor(), bouncer->get_or_load(id));
  wait_until([&] { return loader_->loads.load() == 1; });
  auto waiter = runtime::spawn(rt_.executor(), bouncer->get_or_load(id));
  wait_until([&] { return counter("zinq_bouncer_singleflight_coalesced_total") == 1; });
  leader.abort();
  EXPECT_FALSE(leader.blocking_join().has_value());
  loader_->release();
  auto joined = waiter.blocking_join().value();  // started over and led a load of its own
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(loader_->loads.load(), 2);
  EXPECT_EQ(get(*bouncer, id)->get(), joined->get());
}

// 200 requests for one workspace, leaders and waiters cancelled at random while the loads run:
// every request ends, no two loads of the workspace overlap, and every handle handed out is
// one object.
TEST_F(BouncerTest, TwoHundredRequestsWithRandomCancellationShareOneHandle) {
  BouncerConfig config;
  config.max_concurrent_loads = 8;
  auto bouncer = make(config);
  // Loads wait until the cancellations are done, so every one of them lands on a request that
  // has not ended, however slowly the machine spawns the requests.
  loader_->hold();
  loader_->delay = 10ms;
  const auto id = core::new_workspace_id();
  std::mt19937 random(20261218);
  std::vector<runtime::JoinHandle<LoadResult>> requests;
  for (int i = 0; i < 200; ++i) requests.push_back(runtime::spawn(rt_.executor(), bouncer->get_or_load(id)));
  // The first cancellation takes the first load's leader; later ones hit the loads that
  // withdrawn loads set off.
  for (int k = 0; k < 60; ++k) {
    requests[k == 0 ? 0 : random() % requests.size()].abort();
    if (k % 10 == 9) std::this_thread::sleep_for(3ms);
  }
  loader_->release();
  std::set<const workspaces::WorkspaceHandle*> handles;
  int cancelled = 0;
  for (auto& request : requests) {
    auto ended = request.blocking_join();
    if (!ended) {
      ++cancelled;
      continue;
    }
    ASSERT_TRUE(ended->has_value()) << ended->error().to_string();
    handles.insert(ended->value().get());
  }
  EXPECT_EQ(loader_->max_running.load(), 1);
  EXPECT_GT(cancelled, 0);
  EXPECT_LE(handles.size(), 1u);
  auto after = get(*bouncer, id);
  ASSERT_TRUE(after.has_value());
  if (!handles.empty()) EXPECT_EQ(*handles.begin(), after->get());
  EXPECT_EQ(run(bouncer->loaded_count()), 1u);
}

}  // namespace
}  // namespace zinq::bouncer
