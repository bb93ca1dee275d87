/*
 * Serves handles from a map of loaded workspaces and fills that map on demand. A request runs one
 * or more passes of attempt: a pass answers from the map, waits on a load under way, or claims the
 * load and takes it through admission, the loader, the probe, eviction for room and insertion. Two
 * structures carry the state: in_flight_ under a plain mutex held for single map steps, and
 * loaded_ under an async lock. The leader inserts into loaded_ before it clears its in-flight
 * entry, and attempt's second look at loaded_ relies on that order. Evicted handles are destroyed
 * after the lock is released, and the listener is called after that.
 */
#include "zinq/bouncer/bouncer.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <zinq/runtime/broadcast.hpp>
#include <zinq/runtime/lock_now.hpp>
#include <zinq/runtime/task_context.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::bouncer {
namespace {

constexpr const char* kLogTarget = "zinq_bouncer";
using Clock = std::chrono::steady_clock;

// Seconds, for the load-duration histogram.
const std::vector<double> kLoadDurationBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                 1,     2.5,  5,     10,   30,  60};

// Such a workspace is passed over by the idle sweep and by eviction for room; unload does not look
// at the policy and can still let it go.
bool always_loaded(const RetentionPolicy& policy) {
  return std::holds_alternative<RetentionPolicy::AlwaysLoaded>(policy.value);
}

// A handle that anyone but the bouncer still holds is in use: letting it go would make the next
// request load a second live handle beside it, and both would move "main" and rewrite its head
// file. Judged under the write lock of the loaded map, where no new reference can be handed
// out, so a count of one cannot rise while the entry is removed.
bool in_use(const WorkspaceHandlePtr& handle) { return handle.use_count() > 1; }

// A policy without an idle time of its own falls back to the default. evict_idle filters out
// always-loaded entries before it asks, so the fallback does not make those evictable.
std::uint64_t idle_ttl_secs(const RetentionPolicy& policy) {
  const auto* on_demand = std::get_if<RetentionPolicy::OnDemand>(&policy.value);
  return on_demand != nullptr ? on_demand->idle_ttl : kDefaultIdleTtlSecs;
}

}  // namespace

// One entry of the loaded map. Its policy and size estimate are those read at load time and are
// not refreshed while it stays loaded, so a changed policy or a grown workspace counts only after
// the next load.
struct Bouncer::Loaded {
  Loaded(RetentionPolicy p, std::uint64_t bytes, WorkspaceHandlePtr h, Clock::time_point at)
      : policy(std::move(p)), estimated_bytes(bytes), handle(std::move(h)), loaded_at(at) {}

  RetentionPolicy policy;
  std::uint64_t estimated_bytes;
  // The bouncer's own reference. in_use reads a count of one as held by the bouncer alone, so
  // keeping a second copy anywhere in this class would make the workspace unevictable.
  WorkspaceHandlePtr handle;
  // Taken at insertion, not when the load began: a slow load does not eat into the minimum
  // residency.
  Clock::time_point loaded_at;
  // Whole seconds from loaded_at to the latest access; written under the read lock.
  std::atomic<std::uint64_t> last_access_secs{0};
};

// What the requests of one load share besides its channel.
struct Bouncer::Flight {
  // Fired by a nested request that waits for this load: the load then runs without a permit,
  // inside the permit of the load that waits for it.
  runtime::CancellationToken admit_without_permit;
  // Set before the channel closes when the leader gave up: the waiters start over.
  std::atomic<bool> withdrawn{false};
};

// An entry exists from the moment a leader claims the load until its guard takes it out. At most
// one result goes through the sender, and destroying the sender without one is how waiters learn
// that none will come.
struct Bouncer::InFlight {
  std::shared_ptr<Flight> flight;
  runtime::BroadcastSender<LoadResult> tx{1};
};

// Looks up each metric once, at construction, and keeps references to them, so the registry must
// outlive the bouncer.
struct Bouncer::Instruments {
  explicit Instruments(telemetry::MetricsRegistry& m)
      : loads_success(m.counter("zinq_workspace_loads_total", "Workspace loads by outcome",
                                {{"status", "success"}})),
        loads_error(m.counter("zinq_workspace_loads_total", "Workspace loads by outcome",
                              {{"status", "error"}})),
        load_duration(m.histogram("zinq_workspace_load_duration_seconds",
                                  "Seconds from admission wait to insertion of a workspace load",
                                  kLoadDurationBounds)),
        adoptions(m.counter("zinq_workspace_adoptions_total",
                            "Handles opened by their caller taken as loaded, with no load")),
        evicted_capacity(m.counter("zinq_workspace_evictions_total", "Evicted workspaces by reason",
                                   {{"reason", "capacity"}})),
        evicted_idle(m.counter("zinq_workspace_evictions_total", "Evicted workspaces by reason",
                               {{"reason", "idle"}})),
        evicted_manual(m.counter("zinq_workspace_evictions_total", "Evicted workspaces by reason",
                                 {{"reason", "manual"}})),
        rejected(m.counter("zinq_bouncer_admission_rejected_total",
                           "Loads refused for lack of room within the memory budget")),
        coalesced(m.counter("zinq_bouncer_singleflight_coalesced_total",
                            "Requests that joined another request's load")),
        loaded(m.gauge("zinq_workspaces_loaded", "Loaded workspaces")),
        memory(m.gauge("zinq_workspace_memory_bytes", "Summed size estimates of loaded workspaces")),
        budget(m.gauge("zinq_workspace_memory_budget_bytes", "Memory budget, 0 when unbounded")) {}

  telemetry::Counter& loads_success;
  telemetry::Counter& loads_error;
  telemetry::Histogram& load_duration;
  telemetry::Counter& adoptions;
  telemetry::Counter& evicted_capacity;
  telemetry::Counter& evicted_idle;
  telemetry::Counter& evicted_manual;
  telemetry::Counter& rejected;
  telemetry::Counter& coalesced;
  telemetry::Gauge& loaded;
  telemetry::Gauge& memory;
  telemetry::Gauge& budget;
};

// The leader's hold on its in-flight entry. finish() hands the result to the waiters; a guard
// destroyed unfinished (the leader was cancelled or its frame destroyed) withdraws the load so
// that no request waits for it forever.
class Bouncer::FlightGuard {
 public:
  FlightGuard(Bouncer& bouncer, core::WorkspaceId id, std::shared_ptr<Flight> flight)
      : bouncer_(bouncer), id_(std::move(id)), flight_(std::move(flight)) {}
  // A copy destroyed unfinished would withdraw a load that its other holder is still running.
  FlightGuard(const FlightGuard&) = delete;
  FlightGuard& operator=(const FlightGuard&) = delete;
  ~FlightGuard() {
    if (done_) return;
    // Set before the entry is taken: a waiter woken by the closing channel reads this flag to tell
    // a withdrawn load, which it retries, from a shutdown.
    flight_->withdrawn.store(true, std::memory_order_release);
    take();  // the sender goes with it: the waiters see the channel close
  }

  void finish(const LoadResult& result) {
    done_ = true;
    if (auto entry = take()) entry->tx.send(result);
  }

 private:
  // Removes the entry if it is still this load's; the sender is dropped outside the lock.
  std::optional<InFlight> take() {
    std::optional<InFlight> entry;
    std::lock_guard lock(bouncer_.in_flight_mu_);
    auto it = bouncer_.in_flight_.find(id_);
    // Once this entry is gone another request may claim the same id. Comparing the flight, not
    // only the id, keeps a guard from removing a successor's claim.
    if (it != bouncer_.in_flight_.end() && it->second.flight == flight_) {
      entry.emplace(std::move(it->second));
      bouncer_.in_flight_.erase(it);
    }
    return entry;
  }

  Bouncer& bouncer_;
  core::WorkspaceId id_;
  std::shared_ptr<Flight> flight_;
  bool done_ = false;
};

// The members are initialised in the order the header declares them, and the instruments need
// metrics_ set first. A configured limit of 0 is raised to 1, since a semaphore without permits
// would leave every load that needs one queued.
Bouncer::Bouncer(std::shared_ptr<WorkspaceLoader> loader, BouncerConfig config,
                 BouncerOptions options)
    : loader_(std::move(loader)),
      config_(config),
      probe_(options.probe ? std::move(options.probe) : handle_residency_probe()),
      clock_(options.clock ? std::move(options.clock) : MonotonicClock(&Clock::now)),
      metrics_(options.metrics != nullptr ? options.metrics : &telemetry::metrics()),
      instruments_(std::make_unique<Instruments>(*metrics_)),
      admission_(std::max<std::size_t>(config.max_concurrent_loads, 1)) {}

// Defined here because Loaded, Instruments and InFlight are complete only in this file, and
// destroying the members that hold them needs the full types.
Bouncer::~Bouncer() = default;

// Whole seconds, rounded down: 1999 ms gives 1. A time point ahead of the clock gives 0, where the
// cast to unsigned would otherwise turn a small negative into a huge age.
std::uint64_t Bouncer::secs_since(Clock::time_point t) const {
  auto elapsed = clock_() - t;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// True while the current task runs inside a load of this very bouncer. The scope is a weak
// reference, so it stops counting once that load has ended, and the pointer comparison rules out a
// load of another bouncer.
bool Bouncer::nested() const {
  auto scope = runtime::current_context().permit_scope.lock();
  return scope && scope.get() == static_cast<const void*>(this);
}

// The locks at once when free: an awaited grant is resumed through the executor, which costs
// more than everything the bouncer does under the lock.
asio::awaitable<runtime::RwLockGuard> Bouncer::read_loaded() {
  return runtime::read_now(loaded_lock_);
}

asio::awaitable<runtime::RwLockGuard> Bouncer::write_loaded() {
  return runtime::write_now(loaded_lock_);
}

// The caller must hold loaded_lock_, shared or exclusive. Readers may run this at the same time
// for one entry, which is why the access time is atomic; it is stored relative to loaded_at, so an
// access 1000 s after loading stores 1000.
WorkspaceHandlePtr Bouncer::find_locked(const core::WorkspaceId& id) {
  auto it = loaded_.find(id);
  if (it == loaded_.end()) return nullptr;
  Loaded& entry = *it->second;
  entry.last_access_secs.store(secs_since(entry.loaded_at), std::memory_order_relaxed);
  return entry.handle;
}

// Calls the listener synchronously, once per id. Call it only after the guard on loaded_ is gone.
void Bouncer::notify_evicted(const std::vector<core::WorkspaceId>& ids) const {
  if (!listener_) return;
  for (const auto& id : ids) listener_(id);
}

asio::awaitable<LoadResult> Bouncer::get_or_load(core::WorkspaceId id) {
  // attempt takes the id and the handle by reference, so both live in this frame across its
  // suspensions. An empty result means the load it waited for was withdrawn; the next pass may
  // join another load or lead one itself.
  const WorkspaceHandlePtr none;
  std::optional<LoadResult> result;
  while (!result) result = co_await attempt(id, none);
  co_return std::move(*result);
}

asio::awaitable<LoadResult> Bouncer::adopt(core::WorkspaceId id, WorkspaceHandlePtr handle) {
  // With nothing to adopt this becomes an ordinary request, hosting check and load from disk
  // included.
  if (!handle) co_return co_await get_or_load(std::move(id));
  // A handle of another workspace would answer for this one under its id.
  if (handle->workspace_id() != id) {
    auto text = std::make_shared<const std::string>("the adopted handle is of workspace " +
                                                    handle->workspace_id().urn());
    co_return LoadResult(std::unexpected(BouncerError(LoadFailed{id, std::move(text)})));
  }
  // The handle is passed by reference and not moved, so it is still there for another pass when
  // the load this one joined is withdrawn.
  std::optional<LoadResult> result;
  while (!result) result = co_await attempt(id, handle);
  co_return std::move(*result);
}

// One pass of get_or_load (or of adopt); none when the load this request waited for was
// withdrawn.
asio::awaitable<std::optional<LoadResult>> Bouncer::attempt(const core::WorkspaceId& id,
                                                            const WorkspaceHandlePtr& adopted) {
  {
    // The read lock is released before the loader is asked anything, so a slow hosting check does
    // not hold up writers.
    auto guard = co_await read_loaded();
    if (auto handle = find_locked(id)) co_return LoadResult(std::move(handle));
  }

  if (!adopted) {
    const bool hosted = co_await loader_->is_hosted(id);
    if (!hosted) co_return LoadResult(std::unexpected(BouncerError(NotHosted{id})));
  }

  std::shared_ptr<Flight> joined;
  std::optional<runtime::BroadcastReceiver<LoadResult>> rx;
  std::shared_ptr<Flight> mine;
  {
    // Looking up and claiming are one step under the mutex, so two requests cannot both become
    // leader for an id. Subscribing under it matters too: the leader must take the same mutex to
    // remove the entry before sending, so a request that found the entry cannot miss the result.
    std::lock_guard lock(in_flight_mu_);
    auto it = in_flight_.find(id);
    if (it != in_flight_.end()) {
      joined = it->second.flight;
      rx.emplace(it->second.tx.subscribe());
    } else {
      mine = std::make_shared<Flight>();
      in_flight_.emplace(id, InFlight{mine});
    }
  }

  if (joined) {
    ZINQ_DEBUG(kLogTarget, "coalescing with in-flight load (singleflight)",
               field("workspace_id", id.urn()));
    instruments_->coalesced.inc();
    // With one permit, suppose load A holds it and its loader asks for B, whose leader is queued
    // for that same permit. A waits for B and B for A. Firing this token lets B go ahead without a
    // permit.
    if (nested()) joined->admit_without_permit.cancel();
    auto received = co_await rx->recv();
    if (received) co_return std::move(*received);
    if (joined->withdrawn.load(std::memory_order_acquire)) co_return std::nullopt;
    co_return LoadResult(std::unexpected(BouncerError(ShuttingDown{})));
  }

  // Lives in this coroutine's frame from the claim on, so every way out, destruction of the
  // suspended frame included, either finishes the load or withdraws it.
  FlightGuard guard(*this, id, mine);
  // A load that finished between the fast path and the claim is already in `loaded`: a second
  // load would make a second live handle of the workspace.
  WorkspaceHandlePtr present;
  {
    auto read = co_await read_loaded();
    present = find_locked(id);
  }
  if (present) {
    LoadResult result(std::move(present));
    // Others may have joined since the claim; they receive the same handle as this request.
    guard.finish(result);
    co_return result;
  }

  auto span = adopted ? ZINQ_SPAN(telemetry::LogLevel::Info, kLogTarget, "workspace_adopt",
                                  field("workspace_id", id.urn()))
                      : ZINQ_SPAN(telemetry::LogLevel::Info, kLogTarget, "workspace_load",
                                  field("workspace_id", id.urn()));
  auto entered = span.enter();
  LoadResult result = co_await admit_and_load(id, mine, adopted);
  // Comes after the insertion, so a request that no longer finds the in-flight entry can find the
  // workspace in loaded_. A failure is shared with the current waiters but not remembered: the
  // next request tries the load again.
  guard.finish(result);
  co_return result;
}

asio::awaitable<LoadResult> Bouncer::admit_and_load(const core::WorkspaceId& id,
                                                    const std::shared_ptr<Flight>& flight,
                                                    const WorkspaceHandlePtr& adopted) {
  // Taken before admission, so the reported duration includes the time spent queued for a permit.
  const Clock::time_point start = clock_();
  // Held by this frame until load_admitted returns, so the permit covers the probe, eviction and
  // insertion as well as the loader's work.
  runtime::SemaphorePermit permit;
  // The enclosing load stays suspended until this one ends; queueing here for a permit could block
  // both. The scope already in force also marks deeper loads as nested.
  if (nested()) co_return co_await load_admitted(id, start, adopted);

  // A free permit is taken without suspending. Otherwise the wait ends with a permit or with a
  // nested request's token; in the second case `acquired` stays empty and the load runs without
  // one.
  std::optional<runtime::AcquireResult> acquired = admission_.try_acquire();
  if (!acquired) {
    auto admitted = co_await runtime::first_of(admission_.acquire(),
                                               flight->admit_without_permit.cancelled());
    if (admitted.index() == 0) acquired.emplace(std::move(std::get<0>(admitted)));
  }
  if (acquired) {
    if (!*acquired) {
      ZINQ_WARN(kLogTarget, "bouncer semaphore closed");
      co_return LoadResult(std::unexpected(BouncerError(ShuttingDown{})));
    }
    permit = std::move(**acquired);
  }
  // Requests this load makes of the bouncer (the loader opening keyring workspaces) are nested.
  auto scope_owner = std::make_shared<char>();
  runtime::PermitScopeGuard scope(
      std::shared_ptr<const void>(scope_owner, static_cast<const void*>(this)));
  co_return co_await load_admitted(id, start, adopted);
}

asio::awaitable<LoadResult> Bouncer::load_admitted(const core::WorkspaceId& id,
                                                   Clock::time_point start,
                                                   const WorkspaceHandlePtr& adopted) {
  WorkspaceHandlePtr handle = adopted;
  if (!handle) {
    ZINQ_DEBUG(kLogTarget, "loading workspace", field("workspace_id", id.urn()));
    auto opened = co_await loader_->load(id);
    if (!opened) {
      // Counts the loader's own failures only; a load refused for lack of room is counted as
      // rejected in evict_for_capacity.
      instruments_->loads_error.inc();
      co_return LoadResult(std::unexpected(BouncerError(
          LoadFailed{id, std::make_shared<const std::string>(std::move(opened.error()))})));
    }
    handle = std::move(*opened);
  }
  // The probe may suspend, so it is asked before any lock on loaded_ is taken.
  RetentionPolicy policy = co_await probe_->retention_policy(*handle);
  // An adopted handle's estimate reads its fully built indexes; a reload builds them lazily.
  const std::uint64_t estimate = co_await probe_->estimated_bytes(*handle);

  if (config_.memory_budget_bytes) {
    auto room = co_await evict_for_capacity(id, estimate, *config_.memory_budget_bytes);
    if (!room) co_return LoadResult(std::unexpected(std::move(room.error())));
  }

  WorkspaceHandlePtr out;
  {
    auto write = co_await write_loaded();
    // A fresh entry starts as a null pointer and is filled under the same write lock, because
    // readers dereference entries without a check.
    auto [it, fresh] = loaded_.try_emplace(id);
    if (fresh) {
      it->second = std::make_unique<Loaded>(policy, estimate, handle, clock_());
      out = handle;
    } else {
      // Never replace a live entry: its handle may already be in use.
      out = it->second->handle;
    }
  }
  // If a live entry was kept, this lets the surplus loaded handle go before the awaits below. An
  // adopted one is still held by adopt's parameter until that frame goes.
  handle.reset();

  const auto elapsed = clock_() - start;
  const std::int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::string policy_text = retention_policy_display(policy);
  if (adopted) {
    // No load from disk took place: an adoption is counted apart from the loads.
    ZINQ_INFO(kLogTarget, "workspace adopted", field("workspace_id", id.urn()),
              field("policy", policy_text), field("estimated_bytes", estimate),
              field("duration_ms", duration_ms));
    instruments_->adoptions.inc();
  } else {
    ZINQ_INFO(kLogTarget, "workspace loaded", field("workspace_id", id.urn()),
              field("policy", policy_text), field("estimated_bytes", estimate),
              field("duration_ms", duration_ms));
    instruments_->loads_success.inc();
    instruments_->load_duration.observe(std::chrono::duration<double>(elapsed).count());
  }
  // One refresh covers both the insertion and any evictions made for it.
  co_await refresh_gauges();
  co_return LoadResult(std::move(out));
}

// Lets the longest-idle candidates go one by one until the new workspace fits, and fails with
// CapacityExceeded when they run out. It does not insert anything; the caller does that
// afterwards.
asio::awaitable<std::expected<void, BouncerError>> Bouncer::evict_for_capacity(
    const core::WorkspaceId& id, std::uint64_t new_bytes, std::uint64_t budget) {
  struct Candidate {
    core::WorkspaceId id;
    std::uint64_t bytes;
    std::uint64_t idle_secs;
  };
  std::uint64_t usage = 0;
  {
    auto read = co_await read_loaded();
    for (const auto& [_, entry] : loaded_) usage += entry->estimated_bytes;
  }
  // Sums in 128 bits: estimates saturate at the 64-bit maximum and must not wrap here either.
  using Wide = unsigned __int128;
  auto fits = [&](std::uint64_t freed) {
    // Asks whether usage - freed + new stays within the budget, with freed moved across so that
    // nothing is subtracted. With usage 80, new 30 and budget 100, 110 <= 100 fails; after freeing
    // 20, 110 <= 120 holds. An exact fit is accepted.
    return Wide(usage) + new_bytes <= Wide(freed) + budget;
  };
  if (fits(0)) co_return std::expected<void, BouncerError>();

  ZINQ_DEBUG(kLogTarget, "memory budget pressure — attempting eviction",
             field("workspace_id", id.urn()), field("current_bytes", usage),
             field("new_bytes", new_bytes), field("budget", budget));
  std::vector<Candidate> candidates;
  {
    auto read = co_await read_loaded();
    for (const auto& [key, entry] : loaded_) {
      if (always_loaded(entry->policy)) continue;
      const std::uint64_t resident = secs_since(entry->loaded_at);
      if (resident < static_cast<std::uint64_t>(config_.min_residency.count())) continue;
      const std::uint64_t access = entry->last_access_secs.load(std::memory_order_relaxed);
      // A reader may note an access between the two clock readings and so be ahead of `resident`;
      // that counts as idle for 0 s instead of wrapping. Loaded 1900 s ago and last accessed at
      // 1000 gives 900.
      candidates.push_back({key, entry->estimated_bytes, resident > access ? resident - access : 0});
    }
  }
  // Longest idle first; candidates with equal idle times keep the order in which the map yielded
  // them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.idle_secs > b.idle_secs; });

  std::uint64_t freed = 0;
  std::vector<core::WorkspaceId> evicted;
  for (const Candidate& c : candidates) {
    if (fits(freed)) break;
    std::unique_ptr<Loaded> gone;
    {
      // The candidates were gathered under a read lock that is now released, so each is looked up
      // again: it may have been let go or handed out since. The lock is taken per candidate, and
      // the entry is moved out so that its handle is destroyed after the lock.
      auto write = co_await write_loaded();
      auto it = loaded_.find(c.id);
      if (it != loaded_.end() && !in_use(it->second->handle)) {
        gone = std::move(it->second);
        loaded_.erase(it);
      }
    }
    if (!gone) continue;
    ZINQ_INFO(kLogTarget, "evicting workspace for capacity", field("workspace_id", c.id.urn()),
              field("idle_secs", c.idle_secs), field("freed_bytes", c.bytes));
    gone.reset();
    instruments_->evicted_capacity.inc();
    // A sum smaller than its operand has wrapped; it is pinned to the maximum instead.
    freed = freed + c.bytes < freed ? UINT64_MAX : freed + c.bytes;
    evicted.push_back(c.id);
  }
  // Evictions already made stand even if the room still falls short, so the listener is told
  // before the outcome is decided.
  notify_evicted(evicted);
  if (fits(freed)) co_return std::expected<void, BouncerError>();

  // The error reports what remains in use after the evictions: with usage 80 and 20 freed it says
  // 60.
  instruments_->rejected.inc();
  co_return std::unexpected(BouncerError(
      CapacityExceeded{id, new_bytes, usage > freed ? usage - freed : 0, budget}));
}

// Holds the write lock for the whole pass, so no access can be noted and no handle given out
// between judging an entry and removing it.
asio::awaitable<std::size_t> Bouncer::evict_idle() {
  std::vector<core::WorkspaceId> evicted;
  std::vector<std::unique_ptr<Loaded>> dropped;  // let go after the lock
  {
    auto write = co_await write_loaded();
    for (auto it = loaded_.begin(); it != loaded_.end();) {
      Loaded& entry = *it->second;
      const std::uint64_t resident = secs_since(entry.loaded_at);
      if (always_loaded(entry.policy) ||
          resident < static_cast<std::uint64_t>(config_.min_residency.count())) {
        ++it;
        continue;
      }
      const std::uint64_t access = entry.last_access_secs.load(std::memory_order_relaxed);
      const std::uint64_t idle = resident > access ? resident - access : 0;
      // An idle time equal to the limit is enough: with a limit of 300, resident 1000 and last
      // access at 700 give 300, and the workspace goes unless it is in use.
      if (idle < idle_ttl_secs(entry.policy) || in_use(entry.handle)) {
        ++it;
        continue;
      }
      ZINQ_INFO(kLogTarget, "evicting idle workspace", field("workspace_id", it->first.urn()),
                field("idle_secs", idle));
      evicted.push_back(it->first);
      dropped.push_back(std::move(it->second));
      // The id and the entry are saved above, since erasing invalidates this iterator; erase
      // returns the next one.
      it = loaded_.erase(it);
    }
    instruments_->evicted_idle.inc(evicted.size());
  }
  // Destroys the handles now, before the gauges are refreshed and the listener hears of the
  // evictions.
  dropped.clear();
  if (!evicted.empty()) {
    co_await refresh_gauges();
    ZINQ_DEBUG(kLogTarget, "eviction sweep complete", field("count", evicted.size()));
    notify_evicted(evicted);
  }
  co_return evicted.size();
}

// Ignores policy, idle time and minimum residency; only use by someone else stops it. False covers
// both a workspace that is not loaded and one that is in use.
asio::awaitable<bool> Bouncer::unload(core::WorkspaceId id) {
  std::unique_ptr<Loaded> gone;
  {
    auto write = co_await write_loaded();
    auto it = loaded_.find(id);
    if (it == loaded_.end()) co_return false;
    if (in_use(it->second->handle)) {
      ZINQ_INFO(kLogTarget, "workspace in use, not unloaded", field("workspace_id", id.urn()));
      co_return false;
    }
    gone = std::move(it->second);
    loaded_.erase(it);
  }
  gone.reset();
  instruments_->evicted_manual.inc();
  co_await refresh_gauges();
  notify_evicted({id});
  co_return true;
}

// Does not count as an access, so polling it does not keep a workspace from going idle. A load
// still under way reads as not loaded.
asio::awaitable<bool> Bouncer::is_loaded(core::WorkspaceId id) {
  auto read = co_await read_loaded();
  co_return loaded_.contains(id);
}

asio::awaitable<std::size_t> Bouncer::loaded_count() {
  auto read = co_await read_loaded();
  co_return loaded_.size();
}

asio::awaitable<BouncerStats> Bouncer::stats() {
  BouncerStats stats;
  stats.memory_budget_bytes = config_.memory_budget_bytes;
  // Sum and count are read under one guard, so they describe the same set of workspaces.
  auto read = co_await read_loaded();
  for (const auto& [_, entry] : loaded_) stats.estimated_memory_bytes += entry->estimated_bytes;
  stats.loaded_workspace_count = loaded_.size();
  co_return stats;
}

asio::awaitable<void> Bouncer::refresh_gauges() {
  std::uint64_t sum = 0;
  std::size_t count = 0;
  {
    auto read = co_await read_loaded();
    for (const auto& [_, entry] : loaded_) sum += entry->estimated_bytes;
    count = loaded_.size();
  }
  instruments_->loaded.set(static_cast<std::int64_t>(count));
  // The gauges take signed values, so larger sums are capped at INT64_MAX rather than turning
  // negative.
  instruments_->memory.set(static_cast<std::int64_t>(std::min<std::uint64_t>(sum, INT64_MAX)));
  instruments_->budget.set(static_cast<std::int64_t>(
      std::min<std::uint64_t>(config_.memory_budget_bytes.value_or(0), INT64_MAX)));
}

namespace {

// Waits one interval; false when `cancel` came first.
asio::awaitable<bool> wait_interval(runtime::CancellationToken cancel, Clock::duration interval) {
  // Index 1 is the sleep, so true means the full interval passed without cancellation.
  auto first = co_await runtime::first_of(cancel.cancelled(), runtime::sleep_for(interval));
  co_return first.index() == 1;
}

}  // namespace

// The shared pointer is held by value, so the bouncer lives at least as long as its loop.
// Cancellation is looked at only between sweeps: one already running completes first.
asio::awaitable<void> Bouncer::run_eviction_loop(std::shared_ptr<Bouncer> bouncer,
                                                 runtime::CancellationToken cancel) {
  const Clock::duration interval = bouncer->config_.eviction_interval;
  while (co_await wait_interval(cancel, interval)) co_await bouncer->evict_idle();
  ZINQ_DEBUG(kLogTarget, "eviction loop cancelled");
}

}  // namespace zinq::bouncer
