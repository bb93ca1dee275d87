// The verification task: which catalogued workspaces this node still holds.

#include "zinq/workspace_catalog/verifier.hpp"

#include <utility>
#include <vector>

#include <zinq/runtime/time.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::workspace_catalog {

using telemetry::field;

Sleep real_sleep() {
  return [](SteadyClock::duration d) { return runtime::sleep_for(d); };
}

namespace {

// Older than `age` at `now`; an instant in the future is never older.
bool older_than(protocol::Instant then, protocol::Instant now, std::chrono::nanoseconds age) {
  // The comparison is strict, so an instant exactly `age` old does not count as older.
  return now - then > age;
}

}  // namespace

// Works from one listing taken at the start and asks the verifier about one workspace at a time.
// Workspaces never verified are always selected, the others once their last check is older than
// kVerificationMaxAge.
asio::awaitable<VerificationSweep> run_verification_sweep(
    WorkspaceCatalog catalog, std::shared_ptr<WorkspaceVerifier> verifier,
    runtime::Semaphore& limiter, UtcClock clock) {
  VerificationSweep sweep;
  const auto started = clock();
  auto listing = catalog.list_workspaces();
  const auto profiles = co_await std::move(listing);
  std::vector<core::WorkspaceId> selected;
  for (const auto& p : profiles) {
    if (!p.last_verified || older_than(*p.last_verified, started, kVerificationMaxAge)) {
      selected.push_back(p.workspace_id);
    }
  }
  // With nothing due, the sweep returns zero counts and logs nothing.
  if (selected.empty()) co_return sweep;
  sweep.checked = static_cast<std::uint32_t>(selected.size());
  ZINQ_DEBUG(kLogTarget, "workspace verification sweep started",
             field("count", static_cast<std::uint64_t>(selected.size())));
  for (const auto& id : selected) {
    auto acquiring = limiter.acquire();
    auto permit = co_await std::move(acquiring);
    auto asking = verifier->verify(id);
    const bool held = co_await std::move(asking);
    if (held) {
      auto marking = catalog.mark_workspace_verified(id);
      co_await std::move(marking);
      ++sweep.verified;
      continue;
    }
    // The clock and the profile are read again because the listing may have aged while earlier
    // workspaces were checked. A workspace that has left the catalog meanwhile is skipped and not
    // counted as evicted.
    const auto now = clock();
    auto getting = catalog.get_workspace(id);
    const auto current = co_await std::move(getting);
    if (!current) continue;
    // last_verified decides alone when present, so a recent last_seen does not save a workspace
    // whose last verification is past the grace. last_seen counts only for one never verified, and
    // with neither instant it is removed at once.
    bool remove = true;
    if (current->last_verified) {
      remove = older_than(*current->last_verified, now, kUnreachableGrace);
    } else if (current->last_seen) {
      remove = older_than(*current->last_seen, now, kUnreachableGrace);
    }
    if (!remove) continue;
    auto removing = catalog.remove_workspace(id);
    co_await std::move(removing);
    ZINQ_INFO(kLogTarget, "evicted unreachable workspace", field("workspace_id", id.urn()));
    ++sweep.evicted;
  }
  // The counts need not add up: of 5 checked, 3 may be verified and 1 evicted, while the fifth is
  // still within its grace.
  ZINQ_INFO(kLogTarget, "workspace verification sweep completed",
            field("checked", static_cast<std::uint64_t>(sweep.checked)),
            field("verified", static_cast<std::uint64_t>(sweep.verified)),
            field("evicted", static_cast<std::uint64_t>(sweep.evicted)));
  co_return sweep;
}

asio::awaitable<void> run_workspace_verifier(WorkspaceCatalog catalog,
                                             std::shared_ptr<WorkspaceVerifier> verifier,
                                             LoopTiming timing) {
  // The timer's first tick, due at once, is let pass: the first sweep comes one interval on.
  FixedRateTimer timer(kVerificationInterval, timing);
  // Lives in this coroutine's frame and is lent to each sweep by reference; that holds because a
  // sweep is awaited to its end before the next tick.
  runtime::Semaphore limiter(kVerificationPermits);
  for (;;) {
    auto ticking = timer.tick();
    co_await std::move(ticking);
    auto sweeping = run_verification_sweep(catalog, verifier, limiter, timing.utc);
    (void)co_await std::move(sweeping);
  }
}

// The task has no exit of its own, so joining the returned handle does not complete in normal
// running.
runtime::JoinHandle<void> spawn_workspace_verifier(const asio::any_io_executor& executor,
                                                   WorkspaceCatalog catalog,
                                                   std::shared_ptr<WorkspaceVerifier> verifier,
                                                   LoopTiming timing) {
  return runtime::spawn(executor, run_workspace_verifier(std::move(catalog), std::move(verifier),
                                                         std::move(timing)));
}

}  // namespace zinq::workspace_catalog
