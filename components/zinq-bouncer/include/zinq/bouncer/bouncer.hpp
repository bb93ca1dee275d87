// Bouncer: keeps the node's hosted workspaces loaded on demand within an optional memory budget.
//
// get_or_load returns the handle of a loaded workspace at once (a read lock, one atomic store,
// one reference count). Otherwise the request checks that the workspace is hosted, joins the
// load another request already runs for it (single flight) or leads one itself: it takes an
// admission permit (at most `max_concurrent_loads` loads at once), loads through the loader,
// reads the retention policy and the size estimate, makes room within the budget by evicting
// the longest-idle evictable workspaces, and records the workspace.
//
// The bouncer is the one owner of loaded handles: callers receive references, and a node-wide
// registry that keeps handles must drop them when told through the eviction listener, so that
// an evicted workspace is really let go and a workspace never has two live handles. Three
// rules keep it so: a leader looks at the loaded workspaces again after claiming the load, an
// insertion never replaces a live entry (it keeps it and hands out its handle), and a handle in
// use (held by anyone but the bouncer) is never let go: the idle sweep and eviction for room
// pass it over and unload refuses it, so the next request gets that same handle back.
//
// A leader that is abandoned (its coroutine cancelled or destroyed) withdraws its load: the
// requests that waited for it start over instead of waiting forever. A request made from inside
// one of this bouncer's loads (the loader opening keyring workspaces) is nested: it needs no
// permit of its own, and a load it waits for is let in without one, so nested loads progress
// even when every permit is held by loads waiting for them.
//
// All operations are safe from any thread; the bouncer is shared by std::shared_ptr.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/bouncer/config.hpp>
#include <zinq/bouncer/error.hpp>
#include <zinq/bouncer/loader.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/runtime/rwlock.hpp>
#include <zinq/runtime/semaphore.hpp>
#include <zinq/telemetry/metrics.hpp>

namespace zinq::bouncer {

using LoadResult = std::expected<WorkspaceHandlePtr, BouncerError>;

struct BouncerStats {
  std::optional<std::uint64_t> memory_budget_bytes;
  std::uint64_t estimated_memory_bytes = 0;  // sum over the loaded workspaces
  std::size_t loaded_workspace_count = 0;
  friend bool operator==(const BouncerStats&, const BouncerStats&) = default;
};

// The bouncer as the node state holds it.
class SharedBouncer {
 public:
  virtual ~SharedBouncer() = default;
  [[nodiscard]] virtual asio::awaitable<LoadResult> get_or_load(core::WorkspaceId id) = 0;
  // Takes `handle`, opened by the caller over the workspace's directory (a creation's genesis
  // handle), as the workspace's loaded handle, where get_or_load would open it again from disk.
  // It goes the way of a load from the loader's answer on (single flight, the probe, room
  // within the budget, the insertion): a workspace loaded already, or whose load is under way,
  // keeps that handle, which is returned, and `handle` is dropped. A handle of another workspace
  // than `id` is refused with LoadFailed. An adoption is counted in
  // `zinq_workspace_adoptions_total`, not among the loads. The caller vouches that the
  // workspace is hosted and must hold no other reference to `handle` afterwards.
  [[nodiscard]] virtual asio::awaitable<LoadResult> adopt(core::WorkspaceId id,
                                                          WorkspaceHandlePtr handle) = 0;
  [[nodiscard]] virtual asio::awaitable<bool> is_loaded(core::WorkspaceId id) = 0;
  [[nodiscard]] virtual asio::awaitable<bool> unload(core::WorkspaceId id) = 0;
  [[nodiscard]] virtual asio::awaitable<std::size_t> loaded_count() = 0;
  [[nodiscard]] virtual asio::awaitable<BouncerStats> stats() = 0;
};

// Told the id of every workspace the bouncer let go (idle, for room or unloaded); called with no
// lock of the bouncer held.
using EvictionListener = std::function<void(const core::WorkspaceId&)>;

struct BouncerOptions {
  // Policy and size of loaded handles; handle_residency_probe() when null.
  std::shared_ptr<ResidencyProbe> probe;
  // steady_clock::now when empty.
  MonotonicClock clock;
  // The process-wide registry when null.
  telemetry::MetricsRegistry* metrics = nullptr;
};

class Bouncer final : public SharedBouncer, public std::enable_shared_from_this<Bouncer> {
 public:
  Bouncer(std::shared_ptr<WorkspaceLoader> loader, BouncerConfig config,
          BouncerOptions options = {});
  Bouncer(const Bouncer&) = delete;
  Bouncer& operator=(const Bouncer&) = delete;
  ~Bouncer() override;

  [[nodiscard]] asio::awaitable<LoadResult> get_or_load(core::WorkspaceId id) override;
  [[nodiscard]] asio::awaitable<LoadResult> adopt(core::WorkspaceId id,
                                                  WorkspaceHandlePtr handle) override;
  [[nodiscard]] asio::awaitable<bool> is_loaded(core::WorkspaceId id) override;
  [[nodiscard]] asio::awaitable<bool> unload(core::WorkspaceId id) override;
  [[nodiscard]] asio::awaitable<std::size_t> loaded_count() override;
  [[nodiscard]] asio::awaitable<BouncerStats> stats() override;

  // One idle sweep: evicts every evictable workspace idle at least its idle time and not in
  // use. The number evicted.
  [[nodiscard]] asio::awaitable<std::size_t> evict_idle();

  // Sweeps every `eviction_interval` until `cancel` is cancelled.
  [[nodiscard]] static asio::awaitable<void> run_eviction_loop(std::shared_ptr<Bouncer> bouncer,
                                                               runtime::CancellationToken cancel);

  // Set once before the bouncer is shared.
  void set_eviction_listener(EvictionListener listener) { listener_ = std::move(listener); }

  [[nodiscard]] const BouncerConfig& config() const noexcept { return config_; }

 private:
  struct Loaded;
  struct Flight;
  struct InFlight;
  struct Instruments;
  class FlightGuard;

  // `adopted`, when not null, stands in for the loader's answer (adopt).
  asio::awaitable<std::optional<LoadResult>> attempt(const core::WorkspaceId& id,
                                                     const WorkspaceHandlePtr& adopted);

  asio::awaitable<LoadResult> admit_and_load(const core::WorkspaceId& id,
                                             const std::shared_ptr<Flight>& flight,
                                             const WorkspaceHandlePtr& adopted);
  asio::awaitable<LoadResult> load_admitted(const core::WorkspaceId& id,
                                            std::chrono::steady_clock::time_point start,
                                            const WorkspaceHandlePtr& adopted);
  asio::awaitable<std::expected<void, BouncerError>> evict_for_capacity(
      const core::WorkspaceId& id, std::uint64_t new_bytes, std::uint64_t budget);
  asio::awaitable<void> refresh_gauges();
  asio::awaitable<runtime::RwLockGuard> read_loaded();
  asio::awaitable<runtime::RwLockGuard> write_loaded();
  // The handle of a loaded workspace, with its access time noted; null when not loaded.
  WorkspaceHandlePtr find_locked(const core::WorkspaceId& id);
  [[nodiscard]] bool nested() const;
  [[nodiscard]] std::uint64_t secs_since(std::chrono::steady_clock::time_point t) const;
  void notify_evicted(const std::vector<core::WorkspaceId>& ids) const;

  std::shared_ptr<WorkspaceLoader> loader_;
  BouncerConfig config_;
  std::shared_ptr<ResidencyProbe> probe_;
  MonotonicClock clock_;
  telemetry::MetricsRegistry* metrics_;
  EvictionListener listener_;
  std::unique_ptr<Instruments> instruments_;

  runtime::Semaphore admission_;
  std::mutex in_flight_mu_;  // held only for single map steps, never across a suspension
  std::unordered_map<core::WorkspaceId, InFlight> in_flight_;
  runtime::AsyncRwLock loaded_lock_;
  std::unordered_map<core::WorkspaceId, std::unique_ptr<Loaded>> loaded_;  // under loaded_lock_
};

}  // namespace zinq::bouncer
