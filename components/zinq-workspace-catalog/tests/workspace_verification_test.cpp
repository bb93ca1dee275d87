// The verification task: which workspaces a sweep checks (the hour's boundary to the
// nanosecond, a confirmation in the future), what it does with those the host does not hold
// (a day's grace from the last confirmation, else from the last sighting), its two log
// records, and its schedule: the first sweep one interval after the start, missed ones at once.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>

#include <zinq/telemetry/capture.hpp>
#include <zinq/workspace_catalog/verifier.hpp>

#include "workspace_catalog_support.hpp"

namespace zinq::workspace_catalog {
namespace {

using namespace std::chrono_literals;
using telemetry::LogCapture;
using test::profile;
using test::ws;

struct FakeVerifier final : WorkspaceVerifier {
  std::set<std::string> held;
  std::vector<std::string> asked;
  std::function<void()> on_verify;
  asio::awaitable<bool> verify(core::WorkspaceId id) override {
    asked.push_back(id.urn());
    if (on_verify) on_verify();
    co_return held.contains(id.urn());
  }
};

TEST(WorkspaceVerification, SweepSelectsAtTheHourAndEvictsAfterTheDaysGrace) {
  test::Harness h;
  const auto now = test::kNoon;
  struct Row {
    unsigned id;
    std::optional<std::chrono::nanoseconds> verified_ago;  // negative: in the future
    std::optional<std::chrono::nanoseconds> seen_ago;
    bool held;
    bool checked;
    bool kept;
  };
  const Row rows[] = {
      {1, 3'600s, 1min, false, false, true},       // exactly an hour: not selected
      {2, 3'600s + 1ns, 1min, true, true, true},   // just over: selected, held, verified
      {3, 2h, 1min, false, true, true},            // not held, confirmed 2 h ago: stays
      {4, 25h, 1min, false, true, false},          // not held, 25 h: last_seen is not consulted
      {5, std::nullopt, 23h, false, true, true},   // never confirmed, seen 23 h ago: stays
      {6, std::nullopt, 25h, false, true, false},  // seen 25 h ago: removed
      {7, std::nullopt, std::nullopt, false, true, false},  // neither: removed
      {8, -1h, std::nullopt, false, false, true},  // confirmed in the future: never older
  };
  WorkspaceCatalogActor actor;
  auto verifier = std::make_shared<FakeVerifier>();
  for (const auto& row : rows) {
    auto p = profile(ws(row.id));
    if (row.verified_ago) p.last_verified = now - *row.verified_ago;
    if (row.seen_ago) p.last_seen = now - *row.seen_ago;
    actor.workspaces.emplace(p.workspace_id, p);
    if (row.held) verifier->held.insert(p.workspace_id.urn());
  }
  auto clock = h.now;
  actor.clock = [clock] { return *clock; };
  auto catalog = spawn_workspace_catalog(h.rt->executor(), std::move(actor));
  runtime::Semaphore limiter(kVerificationPermits);
  LogCapture logs;
  const UtcClock utc = [clock] { return *clock; };
  auto sweep = h.run(run_verification_sweep(catalog, verifier, limiter, utc));
  EXPECT_EQ(sweep.checked, 6u);
  EXPECT_EQ(sweep.verified, 1u);
  EXPECT_EQ(sweep.evicted, 3u);
  for (const auto& row : rows) {
    const auto id = ws(row.id).urn();
    const auto asked = std::count(verifier->asked.begin(), verifier->asked.end(), id);
    EXPECT_EQ(asked, row.checked ? 1 : 0) << row.id;
    auto stored = h.run(catalog.get_workspace(ws(row.id)));
    EXPECT_EQ(stored.has_value(), row.kept) << row.id;
  }
  EXPECT_EQ(h.run(catalog.get_workspace(ws(2)))->last_verified, now);
  ASSERT_EQ(logs.with_message("workspace verification sweep started").size(), 1u);
  EXPECT_EQ(logs.with_message("evicted unreachable workspace").size(), 3u);
  auto done = logs.with_message("workspace verification sweep completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*done[0].field("checked")), 6u);

  // Everything left was confirmed just now or is not due: a silent sweep.
  logs.clear();
  sweep = h.run(run_verification_sweep(catalog, verifier, limiter, utc));
  EXPECT_EQ(sweep.checked, 2u);  // 3 and 5 stay unconfirmed and are checked again
  *h.now = now;
  auto empty = open_workspace_catalog_in_memory(h.options());
  logs.clear();
  sweep = h.run(run_verification_sweep(empty, verifier, limiter, utc));
  EXPECT_EQ(sweep.checked, 0u);
  EXPECT_TRUE(logs.events().empty());
}

TEST(WorkspaceVerification, FirstSweepOneIntervalOnAndMissedSweepsAtOnce) {
  test::Harness h;
  auto steady = std::make_shared<SteadyClock::time_point>(SteadyClock::time_point{} + 1h);
  auto sleeps = std::make_shared<std::vector<SteadyClock::duration>>();
  LoopTiming timing;
  timing.steady = [steady] { return *steady; };
  timing.utc = [clock = h.now] { return *clock; };
  timing.sleep = [steady, sleeps](SteadyClock::duration d) -> asio::awaitable<void> {
    sleeps->push_back(d);
    if (sleeps->size() == 3) throw std::runtime_error("enough");
    *steady += d;
    co_return;
  };
  auto catalog = open_workspace_catalog_in_memory(h.options());
  h.run(catalog.upsert_workspace(profile(ws(1))));
  auto verifier = std::make_shared<FakeVerifier>();
  int sweeps = 0;
  // The first sweep takes 700 s: the ticks due at 600 s and 900 s follow at once.
  verifier->on_verify = [&] {
    if (sweeps++ == 0) *steady += 700s;
  };
  (void)h.rt->block_on(run_workspace_verifier(catalog, verifier, timing));
  EXPECT_EQ(*sleeps, (std::vector<SteadyClock::duration>{300s, 200s, 300s}));
  EXPECT_EQ(sweeps, 4);  // at 300 s, 1000 s (the 600 s tick), 1000 s (900 s), 1200 s
}

}  // namespace
}  // namespace zinq::workspace_catalog
