// Hydrator: turns commit ids into loaded states of one workspace, over its block store.
//
// Two roads:
// - hydrate_state, the cached road: the 64 most recently used states are kept, and concurrent
//   requests for one commit share one load (single flight). The caller gets a private fork of
//   the cached state, which it may change freely.
// - hydrate_state_for_write, the uncached road: always a fresh load, no cache, no single
//   flight, no counter touched. Merge sessions and the collapse task use it.
//
// Only successful loads are cached; a commit names immutable content, so a cached state never
// goes stale and nothing expires. A caller that joins a load under way and sees it fail gets
// the loader's error text as a read error ("block store read error: ..."); when the loader is
// abandoned (its coroutine cancelled or destroyed) its entry is withdrawn and every waiter
// loads the state itself.
//
// A Hydrator is move-only; its operations may run from any number of tasks at once, and a load
// under way keeps the hydrator's shared parts alive. Two hydrators share nothing but the block
// store. The two maps sit behind plain locks held only for map operations, never across a
// wait; a poisoned one stops the process ("cache lock poisoned", "in_flight lock poisoned").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/cid.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::merge_pool {

namespace detail {
struct HydratorShared;
}  // namespace detail

// A snapshot of the counters and the cache size; not a consistent cut.
struct HydratorStats {
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t cache_coalesced = 0;  // requests that joined a load under way
  std::uint64_t cache_size = 0;
  friend bool operator==(const HydratorStats&, const HydratorStats&) = default;
};

template <class T>
using HydrateResult = std::expected<T, core::SystemError>;

class Hydrator {
 public:
  static constexpr std::size_t kCacheCapacity = 64;

  // hydrator_new: empty cache and in-flight table, counters at zero.
  explicit Hydrator(blockstore::BlockStore store);
  Hydrator(Hydrator&&) noexcept;
  Hydrator& operator=(Hydrator&&) noexcept;
  Hydrator(const Hydrator&) = delete;
  Hydrator& operator=(const Hydrator&) = delete;
  ~Hydrator();

  [[nodiscard]] const blockstore::BlockStore& store() const;

  // A private fork of the (cached) state of `commit`, inside the info span "hydrate_state"
  // (field `commit`).
  [[nodiscard]] asio::awaitable<HydrateResult<storage::StorageContext>> hydrate_state(
      blockstore::Cid commit) const;

  // The shared cached state of `commit`: a hit, a share of a load under way, or a load of
  // this caller's own that is then cached. The loader sees its load's error itself.
  [[nodiscard]] asio::awaitable<HydrateResult<std::shared_ptr<const storage::StorageContext>>>
  get_or_load(blockstore::Cid commit) const;

  // The state of `commit` in a new context with lazily opened term indexes, inside the info
  // span "hydrate_state_for_write" (field `commit`). Errors of the load come back unchanged.
  // Runs on the awaiting coroutine's executor.
  [[nodiscard]] asio::awaitable<HydrateResult<storage::StorageContext>> hydrate_state_for_write(
      blockstore::Cid commit) const;

  [[nodiscard]] HydratorStats cache_stats() const;
  // Whether `commit` is cached now (for inspection; nothing counts it as an access).
  [[nodiscard]] bool is_cached(const blockstore::Cid& commit) const;
  // How many loads are under way on the cached road.
  [[nodiscard]] std::size_t loads_in_flight() const;

 private:
  std::shared_ptr<detail::HydratorShared> shared_;  // never null but after a move
};

}  // namespace zinq::merge_pool
