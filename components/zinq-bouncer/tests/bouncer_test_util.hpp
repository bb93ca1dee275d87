// A fake loader, probe and clock for the bouncer's tests and benchmark: the loader counts its
// loads (and how many run at once), can hold them until released, fail them or run a nested
// step; it hands out real handles over empty in-memory states. The probe answers fixed sizes
// and policies per workspace; the clock moves only when told.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/bouncer/bouncer.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::bouncer::test {

// Stands in for the bouncer's outside dependencies so that a test can script time, loading and
// residency answers. A load goes through the loader's optional steps in a fixed order: hold,
// delay, nested step, failure, opening the handle, preparation. Mutexes guard the per-workspace
// settings, and atomics carry the clock and the load counters. The loader's public hooks are plain
// members without a lock, so set them before loads can run on another thread.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(secs_.load()));
  }
  void advance(std::chrono::seconds d) { secs_ += d.count(); }
  void set(std::chrono::seconds t) { secs_ = t.count(); }
  // The returned function captures `this`, so the clock must outlive whatever holds it; later
  // advance() and set() calls show through it.
  MonotonicClock fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> secs_{1'000'000};
};

class FakeLoader final : public WorkspaceLoader {
 public:
  FakeLoader(asio::any_io_executor executor,
             std::shared_ptr<blockstore::MemoryCustodyClient> client =
                 std::make_shared<blockstore::MemoryCustodyClient>())
      : executor_(std::move(executor)), store_(std::move(client)) {}

  // Only this answer depends on set_not_hosted(); load() does not consult it and opens a handle
  // for such an id too.
  asio::awaitable<bool> is_hosted(const core::WorkspaceId& id) override {
    std::lock_guard lock(mu_);
    co_return !not_hosted_.contains(id);
  }

  asio::awaitable<std::expected<WorkspaceHandlePtr, std::string>> load(
      const core::WorkspaceId& id) override {
    loads.fetch_add(1);
    // Lives until the coroutine finishes, so `running` includes loads that are held or delayed,
    // and drops on failure as well as success.
    Running running(*this);
    if (hold_) co_await release_.cancelled();
    if (delay.count() > 0) co_await runtime::sleep_for(delay);
    if (nested_step) co_await nested_step(id);
    // Checked after the waits, so a load that will fail can still be held or overlapped with
    // others first.
    if (fail_with) co_return std::unexpected(*fail_with);
    auto handle = workspaces::workspace_handle_open(
        executor_, id, storage::new_storage_context(store_, hamt::Hamt(store_), storage::Dictionary{}));
    if (prepare) co_await prepare(*handle);
    co_return handle;
  }

  void set_not_hosted(const core::WorkspaceId& id) {
    std::lock_guard lock(mu_);
    not_hosted_.insert(id);
  }
  // Loads wait until release() from now on.
  void hold() { hold_ = true; }
  // Leaves `hold_` set: later loads still await the same token.
  void release() { release_.cancel(); }

  std::atomic<int> loads{0};
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::optional<std::string> fail_with;
  std::chrono::microseconds delay{0};
  std::function<asio::awaitable<void>(const core::WorkspaceId&)> nested_step;
  // Runs on each fresh handle before it is handed out.
  std::function<asio::awaitable<void>(const workspaces::WorkspaceHandle&)> prepare;

 private:
  struct Running {
    explicit Running(FakeLoader& l) : loader(l) {
      const int now = loader.running.fetch_add(1) + 1;
      int seen = loader.max_running.load();
      // Raises the peak without losing a concurrent update: a failed exchange reloads `seen`. With
      // now = 3 and seen = 2 it tries to store 3; if another load has meanwhile stored 4, the loop
      // ends and 4 stays.
      while (now > seen && !loader.max_running.compare_exchange_weak(seen, now)) {
      }
    }
    ~Running() { loader.running.fetch_sub(1); }
    FakeLoader& loader;
  };

  asio::any_io_executor executor_;
  blockstore::BlockStore store_;
  std::mutex mu_;
  std::set<core::WorkspaceId> not_hosted_;
  std::atomic<bool> hold_{false};
  runtime::CancellationToken release_;
};

class FakeProbe final : public ResidencyProbe {
 public:
  struct Answer {
    RetentionPolicy policy{RetentionPolicy::OnDemand{kDefaultIdleTtlSecs}};
    std::uint64_t bytes = 1000;
  };

  void set(const core::WorkspaceId& id, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[id] = answer;
  }

  asio::awaitable<RetentionPolicy> retention_policy(const workspaces::WorkspaceHandle& h) override {
    co_return answer(h.workspace_id()).policy;
  }
  asio::awaitable<std::uint64_t> estimated_bytes(const workspaces::WorkspaceHandle& h) override {
    co_return answer(h.workspace_id()).bytes;
  }

 private:
  // Returns a copy, so the lock is released before the caller uses it. An id without a set answer
  // gets the defaults: on-demand retention and 1000 bytes.
  Answer answer(const core::WorkspaceId& id) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(id);
    return it == answers_.end() ? Answer{} : it->second;
  }

  std::mutex mu_;
  std::map<core::WorkspaceId, Answer> answers_;
};

}  // namespace zinq::bouncer::test
