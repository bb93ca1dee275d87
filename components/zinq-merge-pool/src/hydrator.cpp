#include "zinq/merge_pool/hydrator.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <zinq/core/errors.hpp>
#include <zinq/runtime/broadcast.hpp>
#include <zinq/runtime/poison_mutex.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/telemetry/log.hpp>

#include "log_target.hpp"

namespace zinq::merge_pool {

using blockstore::Cid;
using SharedState = std::shared_ptr<const storage::StorageContext>;

namespace {

// What a load hands to the callers that wait on it: the state, or the loader's error text.
using HydrationOutcome = std::variant<SharedState, std::string>;

struct CacheEntry {
  SharedState state;
  std::chrono::steady_clock::time_point last_access;
};

using CacheMap = std::unordered_map<Cid, CacheEntry, blockstore::CidHash>;
using InFlightMap =
    std::unordered_map<Cid, runtime::BroadcastSender<HydrationOutcome>, blockstore::CidHash>;

template <class T>
typename runtime::PoisonMutex<T>::Guard lock_or_die(runtime::PoisonMutex<T>& mutex,
                                                   const char* text) {
  auto guard = mutex.lock();
  if (!guard) {
    std::fprintf(stderr, "%s\n", text);
    std::abort();
  }
  return std::move(*guard);
}

}  // namespace

namespace detail {

struct HydratorShared {
  explicit HydratorShared(blockstore::BlockStore s) : store(std::move(s)) {}

  typename runtime::PoisonMutex<CacheMap>::Guard lock_cache() {
    return lock_or_die(cache, "cache lock poisoned");
  }
  typename runtime::PoisonMutex<InFlightMap>::Guard lock_in_flight() {
    return lock_or_die(in_flight, "in_flight lock poisoned");
  }

  // Under the cache lock: the entry's state with its access refreshed and a hit counted.
  std::optional<SharedState> hit_locked(CacheMap& map, const Cid& commit) {
    auto it = map.find(commit);
    if (it == map.end()) return std::nullopt;
    it->second.last_access = std::chrono::steady_clock::now();
    cache_hits.fetch_add(1, std::memory_order_relaxed);
    return it->second.state;
  }

  // Inserts with eviction of the entry accessed longest ago when the cache is full.
  void insert(const Cid& commit, SharedState state) {
    SharedState evicted;  // released after the lock
    SharedState replaced;
    auto map = lock_cache();
    if (map->size() >= Hydrator::kCacheCapacity) {
      auto oldest = map->begin();
      for (auto it = map->begin(); it != map->end(); ++it) {
        if (it->second.last_access < oldest->second.last_access) oldest = it;
      }
      evicted = std::move(oldest->second.state);
      map->erase(oldest);
    }
    CacheEntry& entry = (*map)[commit];
    replaced = std::move(entry.state);
    entry = CacheEntry{std::move(state), std::chrono::steady_clock::now()};
  }

  // Takes the commit's in-flight entry out and hands `outcome` to its waiters (none when the
  // outcome is empty: the channel then just closes and the waiters load for themselves).
  void finish_load(const Cid& commit, std::optional<HydrationOutcome> outcome) {
    std::optional<runtime::BroadcastSender<HydrationOutcome>> sender;
    auto map = lock_in_flight();
    auto it = map->find(commit);
    if (it == map->end()) return;
    sender.emplace(std::move(it->second));
    map->erase(it);
    // Sent under the lock, so every waiter that subscribed either gets it or sees the close.
    if (outcome) (void)sender->send(std::move(*outcome));
    sender.reset();
  }

  blockstore::BlockStore store;  // constant
  runtime::PoisonMutex<CacheMap> cache{"cache"};
  runtime::PoisonMutex<InFlightMap> in_flight{"in_flight"};
  std::atomic<std::uint64_t> cache_hits{0};
  std::atomic<std::uint64_t> cache_misses{0};
  std::atomic<std::uint64_t> cache_coalesced{0};
};

}  // namespace detail

namespace {

// Withdraws the loader's in-flight entry unless the load finished: a loader abandoned part
// way (cancelled, or its frame destroyed) must not leave waiters on a load nobody performs.
class LoaderGuard {
 public:
  LoaderGuard(std::shared_ptr<detail::HydratorShared> shared, Cid commit)
      : shared_(std::move(shared)), commit_(commit) {}
  LoaderGuard(const LoaderGuard&) = delete;
  LoaderGuard& operator=(const LoaderGuard&) = delete;
  ~LoaderGuard() {
    if (shared_) shared_->finish_load(commit_, std::nullopt);
  }
  void finish(HydrationOutcome outcome) {
    shared_->finish_load(commit_, std::move(outcome));
    shared_.reset();
  }

 private:
  std::shared_ptr<detail::HydratorShared> shared_;
  Cid commit_;
};

asio::awaitable<HydrateResult<storage::StorageContext>> load(const blockstore::BlockStore& store,
                                                             const Cid& commit) {
  co_return co_await storage::load_state_root(store, commit, true);
}

}  // namespace

Hydrator::Hydrator(blockstore::BlockStore store)
    : shared_(std::make_shared<detail::HydratorShared>(std::move(store))) {}
Hydrator::Hydrator(Hydrator&&) noexcept = default;
Hydrator& Hydrator::operator=(Hydrator&&) noexcept = default;
Hydrator::~Hydrator() = default;

const blockstore::BlockStore& Hydrator::store() const { return shared_->store; }

asio::awaitable<HydrateResult<storage::StorageContext>> Hydrator::hydrate_state(Cid commit) const {
  HydrateResult<SharedState> shared = std::unexpected(core::SystemError(core::StorageError::Read{}));
  {
    const auto span = ZINQ_SPAN(telemetry::LogLevel::Info, kLogTarget, "hydrate_state",
                                field("commit", blockstore::cid_hex(commit)));
    const auto entered = span.enter();
    shared = co_await get_or_load(commit);
  }
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  co_return storage::fork_storage_context(**shared);
}

asio::awaitable<HydrateResult<SharedState>> Hydrator::get_or_load(Cid commit) const {
  std::shared_ptr<detail::HydratorShared> shared = shared_;
  {
    auto map = shared->lock_cache();
    if (auto hit = shared->hit_locked(*map, commit)) co_return std::move(*hit);
  }

  std::optional<runtime::BroadcastReceiver<HydrationOutcome>> waiting;
  {
    auto flights = shared->lock_in_flight();
    if (auto it = flights->find(commit); it != flights->end()) {
      shared->cache_misses.fetch_add(1, std::memory_order_relaxed);
      shared->cache_coalesced.fetch_add(1, std::memory_order_relaxed);
      waiting.emplace(it->second.subscribe());
    } else {
      {
        // A loader may have finished between the first look and taking the in-flight lock.
        auto map = shared->lock_cache();
        if (auto hit = shared->hit_locked(*map, commit)) co_return std::move(*hit);
      }
      shared->cache_misses.fetch_add(1, std::memory_order_relaxed);
      flights->insert_or_assign(commit, runtime::BroadcastSender<HydrationOutcome>(1));
    }
  }

  if (waiting) {
    auto outcome = co_await waiting->recv();
    if (outcome) {
      if (auto* state = std::get_if<SharedState>(&*outcome)) co_return std::move(*state);
      co_return std::unexpected(
          core::SystemError(core::StorageError::Read{std::get<std::string>(*outcome)}));
    }
    // The loader was abandoned: load for this caller alone, neither cached nor shared.
    auto own = co_await load(shared->store, commit);
    if (!own) co_return std::unexpected(std::move(own.error()));
    co_return std::make_shared<const storage::StorageContext>(std::move(*own));
  }

  // This caller is the loader.
  LoaderGuard guard(shared, commit);
  HydrateResult<SharedState> result = std::unexpected(core::SystemError(core::StorageError::Read{}));
  {
    const auto span = ZINQ_SPAN(telemetry::LogLevel::Info, kLogTarget, "hydrate_state",
                                field("commit", blockstore::cid_hex(commit)));
    const auto entered = span.enter();
    auto loaded = co_await load(shared->store, commit);
    if (loaded) {
      result = std::make_shared<const storage::StorageContext>(std::move(*loaded));
    } else {
      result = std::unexpected(std::move(loaded.error()));
    }
  }
  if (result) {
    shared->insert(commit, *result);
    guard.finish(*result);
  } else {
    guard.finish(result.error().to_string());
  }
  co_return result;
}

asio::awaitable<HydrateResult<storage::StorageContext>> Hydrator::hydrate_state_for_write(
    Cid commit) const {
  const auto span = ZINQ_SPAN(telemetry::LogLevel::Info, kLogTarget, "hydrate_state_for_write",
                              field("commit", blockstore::cid_hex(commit)));
  const auto entered = span.enter();
  co_return co_await load(shared_->store, commit);
}

HydratorStats Hydrator::cache_stats() const {
  HydratorStats stats;
  stats.cache_hits = shared_->cache_hits.load(std::memory_order_relaxed);
  stats.cache_misses = shared_->cache_misses.load(std::memory_order_relaxed);
  stats.cache_coalesced = shared_->cache_coalesced.load(std::memory_order_relaxed);
  stats.cache_size = shared_->lock_cache()->size();
  return stats;
}

bool Hydrator::is_cached(const Cid& commit) const { return shared_->lock_cache()->contains(commit); }

std::size_t Hydrator::loads_in_flight() const { return shared_->lock_in_flight()->size(); }

}  // namespace zinq::merge_pool
