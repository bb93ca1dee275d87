#include "zinq/workspaces/merge_and_advance.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/require.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <random>
#include <utility>

#include <zinq/branch/branch_entry.hpp>
#include <zinq/branch/persist.hpp>
#include <zinq/core/errors.hpp>
#include <zinq/runtime/lock_now.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/state_merge.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/finalize.hpp>
#include <zinq/workspaces/head_file.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

#include "handle/branch_changes.hpp"
#include "log_target.hpp"

namespace zinq::workspaces {

using blockstore::Cid;
using core::SystemError;

namespace {

std::uint64_t jitter_ms() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, 15)(rng);
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

// Under the branch-manager lock: what becomes of the branches the step merged.
void apply_fate(branch::BranchManager& registry, const MergeAndAdvance& step) {
  for (const auto& name : step.merged_branches) {
    switch (step.fate) {
      case MergedBranchFate::Remove:
        (void)registry.branch_remove(name);  // already gone is fine
        break;
      case MergedBranchFate::MarkMerged:
        if (auto marked = registry.branch_mark_merged(name); !marked) {
          ZINQ_WARN(kLogTarget, "merged branch not marked merged; the target moved",
                    field("branch", name.str()), field("target", step.target.str()),
                    field("err", marked.error().to_string()));
        }
        break;
      case MergedBranchFate::Keep:
        break;
    }
  }
}

// After a failure: write branches go, other merged branches stay as they were.
asio::awaitable<void> drop_write_branches(const WorkspaceCore& core, const MergeAndAdvance& step) {
  if (step.fate != MergedBranchFate::Remove) co_return;
  for (const auto& name : step.merged_branches) {
    co_await branch::remove_write_branch(*core.branches, name);
  }
}

// The state the live state becomes after "main" moved to `landed`.
struct Landed {
  Cid head;
  // The landed state, when at hand; else it is loaded.
  std::optional<storage::StorageContext> state;
  // The branch files of the move, still to be written (follow_landing writes them).
  branch::PendingBatch unflushed;
};

// One attempt's outcome: landed, a head conflict to retry, or a final error.
struct Attempt {
  std::optional<Landed> landed;
  std::optional<SystemError> conflict;
  std::optional<SystemError> error;
};

// The three-way road of one attempt, on the target head `ours_head` read under the lock and
// the common ancestor `base_cid`: load, merge and commit without any lock of the handle, then,
// under the branch-manager lock, check that the target still has that head (the epoch guard)
// and move it to the merge commit.
asio::awaitable<Attempt> three_way_once(const WorkspaceCore& core,
                                        const merge_pool::Hydrator& loader,
                                        const MergeAndAdvance& step, const Cid ours_head,
                                        const Cid base_cid) {
  const auto span =
      ZINQ_SPAN(telemetry::LogLevel::Info, kLogTarget, "merge_three_way",
                field("target_branch", step.target.str()),
                field("target_head", blockstore::cid_hex(ours_head)),
                field("branch_head", blockstore::cid_hex(step.source)));
  const auto entered = span.enter();
  const std::string branch_name =
      step.merged_branches.empty() ? std::string() : step.merged_branches.front().str();
  const auto start = std::chrono::steady_clock::now();

  // The three states, each loaded one after the other; the target's becomes the merged one.
  std::optional<storage::StorageContext> ours;
  std::optional<storage::StorageContext> theirs;
  std::optional<storage::StorageContext> base;
  {
    const auto load_span = ZINQ_SPAN(telemetry::LogLevel::Info, kLogTarget, "merge_load_states");
    const auto load_entered = load_span.enter();
    // States at hand are forked rather than loaded again: main's live state when it is the
    // target's head, and the caller's committed state.
    if (step.target == core::default_branch_name()) {
      auto locking = runtime::read_now(core.live->lock);
      auto guard = co_await std::move(locking);
      if (!core.live->stale.load() && core.live->context.head == ours_head) {
        ours.emplace(storage::fork_storage_context(core.live->context));
      }
    }
    if (!ours) {
      auto loaded = co_await loader.hydrate_state_for_write(ours_head);
      if (!loaded) co_return Attempt{{}, {}, std::move(loaded.error())};
      ours.emplace(std::move(*loaded));
    }
    if (step.source_state && step.source_state->head == step.source) {
      theirs.emplace(storage::fork_storage_context(*step.source_state));
    } else {
      auto loaded = co_await loader.hydrate_state_for_write(step.source);
      if (!loaded) co_return Attempt{{}, {}, std::move(loaded.error())};
      theirs.emplace(std::move(*loaded));
    }
    auto loaded_base = co_await loader.hydrate_state_for_write(base_cid);
    if (!loaded_base) co_return Attempt{{}, {}, std::move(loaded_base.error())};
    base.emplace(std::move(*loaded_base));
  }
  const std::uint64_t load_ms = ms_since(start);

  const auto compute_start = std::chrono::steady_clock::now();
  std::optional<Cid> merge_cid;
  {
    const auto compute_span = ZINQ_SPAN(telemetry::LogLevel::Info, kLogTarget, "merge_compute");
    const auto compute_entered = compute_span.enter();
    auto merged = co_await storage::context_merge_state_from(*ours, *theirs, *base);
    if (!merged) co_return Attempt{{}, {}, std::move(merged.error())};
    auto committed = co_await storage::commit_merge(*ours, ours_head, step.source, step.message);
    if (!committed) co_return Attempt{{}, {}, std::move(committed.error())};
    merge_cid = *committed;
  }
  const std::uint64_t compute_ms = ms_since(compute_start);
  theirs.reset();
  base.reset();
  ZINQ_INFO(kLogTarget, "merge commit done, acquiring lock for CAS advance",
            field("merge_cid", blockstore::cid_hex(*merge_cid)),
            field("target_head", blockstore::cid_hex(ours_head)), field("branch", branch_name));

  if (core.before_advance) co_await core.before_advance(step.target);

  branch::PendingBatch unflushed;
  {
    const auto cas_span = ZINQ_SPAN(telemetry::LogLevel::Info, kLogTarget, "merge_cas_advance");
    const auto cas_entered = cas_span.enter();
    branch::PendingBatch batch;
    {
      auto locking = runtime::lock_now(core.branches->lock);
      auto guard = co_await std::move(locking);
      ZINQ_INFO(kLogTarget, "CAS lock acquired", field("branch", branch_name));
      auto& registry = core.branches->registry;
      const std::optional<Cid> current = registry.branch_head(step.target);
      if (current != ours_head) {
        ZINQ_INFO(kLogTarget, "epoch guard: target head moved during merge compute",
                  field("expected", blockstore::cid_hex(ours_head)),
                  field("actual", branch::head_debug(current)));
        co_return Attempt{{},
                          SystemError(core::StorageError::Write{
                              "branch \"" + step.target.str() + "\" HEAD conflict: expected " +
                              blockstore::cid_hex(ours_head) + ", found " +
                              branch::head_debug(current)}),
                          {}};
      }
      auto moved = registry.branch_compare_and_swap_head(step.target, ours_head, *merge_cid);
      if (!moved) co_return Attempt{{}, {}, std::move(moved.error())};
      apply_fate(registry, step);
      batch = registry.branch_take_pending();
    }
    ZINQ_INFO(kLogTarget, "CAS advance done", field("branch", branch_name));
    unflushed = std::move(batch);
  }
  const merge_pool::HydratorStats stats = loader.cache_stats();
  ZINQ_INFO(kLogTarget,
            step.find_base ? "three-way merge complete (API)" : "three-way merge complete (GSP finalize)",
            field("load_ms", load_ms),
            field("compute_ms", compute_ms), field("cache_hits", stats.cache_hits),
            field("cache_misses", stats.cache_misses),
            field("cache_coalesced", stats.cache_coalesced), field("cache_size", stats.cache_size));
  co_return Attempt{Landed{*merge_cid, std::move(*ours), std::move(unflushed)}, {}, {}};
}

asio::awaitable<Attempt> attempt_once(const WorkspaceCore& core, const merge_pool::Hydrator& loader,
                                      const MergeAndAdvance& step) {
  branch::PendingBatch batch;
  Cid base = step.base;
  std::optional<Cid> searched_head;  // the head the base was searched against
  if (step.find_base) {
    {
      auto locking = runtime::lock_now(core.branches->lock);
      auto guard = co_await std::move(locking);
      searched_head = core.branches->registry.branch_head(step.target);
    }
    if (searched_head) {
      auto found = co_await step.find_base(*searched_head);
      if (!found) co_return Attempt{{}, {}, std::move(found.error())};
      base = *found;
    }
  }
  std::optional<Cid> target_head;
  {
    auto locking = runtime::lock_now(core.branches->lock);
    auto guard = co_await std::move(locking);
    auto& registry = core.branches->registry;
    target_head = registry.branch_head(step.target);
    if (target_head && *target_head == base && (!step.find_base || target_head == searched_head)) {
      // Fast-forward: checked and moved under one hold of the lock.
      auto moved = registry.branch_compare_and_swap_head(step.target, base, step.source);
      if (!moved) co_return Attempt{{}, {}, std::move(moved.error())};
      apply_fate(registry, step);
      batch = registry.branch_take_pending();
    }
  }
  if (!target_head) {
    co_return Attempt{{}, {}, SystemError(core::StorageError::Write{
                                  "branch \"" + step.target.str() + "\" has no head"})};
  }
  if (step.find_base && target_head != searched_head) {
    co_return Attempt{{},
                      SystemError(core::StorageError::Write{
                          "branch \"" + step.target.str() + "\" HEAD conflict: expected " +
                          branch::head_debug(searched_head) + ", found " +
                          branch::head_debug(target_head)}),
                      {}};
  }
  if (*target_head == base) {
    std::optional<storage::StorageContext> state;
    if (step.source_state && step.source_state->head == step.source) {
      state.emplace(storage::fork_storage_context(*step.source_state));
    }
    co_return Attempt{Landed{step.source, std::move(state), std::move(batch)}, {}, {}};
  }
  co_return co_await three_way_once(core, loader, step, *target_head, base);
}

// After "main" moved to `landed`, still under main's slot so that no other mover of "main"
// runs in between: the live state follows the head (if its commit is still the head) and the
// head file names it.
asio::awaitable<std::expected<void, SystemError>> after_main_moved(
    const WorkspaceCore& core, const merge_pool::Hydrator& loader, Landed landed) {
  if (landed.state) {
    (void)co_await install_live_state_if_head(core, landed.head, std::move(*landed.state));
  } else {
    co_await load_and_install_live_state(core, loader, landed.head);
  }
  if (core.directory) {
    auto written =
        co_await write_workspace_head_file(*core.directory, blockstore::cid_hex(landed.head));
    if (!written) {
      co_return std::unexpected(SystemError(core::StorageError::Write{written.error()}));
    }
  }
  co_return std::expected<void, SystemError>{};
}

// The landed move's branch files and, for "main", its live state and head file. The head file
// and the branch files lie in different directories and each is fsynced with its directory on
// its own, so they are written side by side, and both writes have ended before this returns.
// Only the head file's failure fails the move: the flush logs and skips a branch file it could
// not write, and the opening sets "main" to the head file, so a stale file of "main" is set
// right there (another branch's stays at its older head, as after a crash before the flush).
// A crash between the two writes leaves no worse state than writing them in turn (the commit
// they name is stored before either is written): the move stands whole or it never happened,
// and it was reported to nobody.
asio::awaitable<std::expected<void, SystemError>> follow_landing(
    const WorkspaceCore& core, const merge_pool::Hydrator& loader, Landed landed, bool main) {
  branch::PendingBatch batch = std::move(landed.unflushed);
  if (!main) {
    co_await flush_branch_changes(std::move(batch));
    co_return std::expected<void, SystemError>{};
  }
  // Posted, never run at once: an executor allowed to block would run the flush right here up
  // to its first wait, before the head file's write begins.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  const asio::any_io_executor beside = asio::require(here, asio::execution::blocking.never);
  auto flushing = runtime::spawn(beside, flush_branch_changes(std::move(batch)));
  auto following = after_main_moved(core, loader, std::move(landed));
  auto followed = co_await std::move(following);
  auto joining = flushing.join();
  (void)co_await std::move(joining);
  co_return followed;
}

}  // namespace

bool is_head_conflict(const SystemError& error) {
  const auto* storage = error.get_if<core::StorageError>();
  if (storage == nullptr) return false;
  const auto* write = storage->get_if<core::StorageError::Write>();
  return write != nullptr && write->detail.find(kHeadConflictMarker) != std::string::npos;
}

asio::awaitable<bool> install_live_state_if_head(const WorkspaceCore& core, Cid commit,
                                                 storage::StorageContext state) {
  {
    auto locking = runtime::lock_now(core.branches->lock);
    auto guard = co_await std::move(locking);
    if (core.branches->registry.branch_head(core::default_branch_name()) != commit) co_return false;
  }
  storage::StorageContext old = [&]() -> storage::StorageContext { return std::move(state); }();
  {
    auto locking = runtime::write_now(core.live->lock);
    auto guard = co_await std::move(locking);
    std::swap(core.live->context, old);
    core.live->stale.store(false);
  }
  co_return true;  // `old` (the replaced state) is released outside the lock
}

asio::awaitable<void> load_and_install_live_state(const WorkspaceCore& core,
                                                  const merge_pool::Hydrator& loader, Cid commit) {
  constexpr int kAttempts = 3;
  std::optional<SystemError> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto loaded = co_await loader.hydrate_state_for_write(commit);
    if (loaded) {
      (void)co_await install_live_state_if_head(core, commit, std::move(*loaded));
      co_return;
    }
    last = std::move(loaded.error());
  }
  core.live->stale.store(true);
  ZINQ_ERROR(kLogTarget, "live state left stale: loading main's head failed",
             field("commit", blockstore::cid_hex(commit)), field("err", last->to_string()));
}

asio::awaitable<std::expected<Cid, SystemError>> merge_and_advance(
    const WorkspaceCore& core, const merge_pool::Hydrator& loader, MergeAndAdvance step) {
  const auto queue_wait_start = std::chrono::steady_clock::now();
  auto slot = co_await branch::finalize_queue_acquire(*core.finalize_queue, step.target.str(),
                                                      step.priority);
  if (!slot) {
    co_await drop_write_branches(core, step);
    co_return std::unexpected(std::move(slot.error()));
  }
  if (const std::uint64_t queue_wait_ms = ms_since(queue_wait_start); queue_wait_ms != 0) {
    ZINQ_INFO(kLogTarget, "finalize queue wait", field("target", step.target.str()),
              field("branch", step.merged_branches.empty() ? std::string()
                                                           : step.merged_branches.front().str()),
              field("queue_wait_ms", queue_wait_ms));
  }

  const auto retry_start = std::chrono::steady_clock::now();
  std::optional<Landed> landed;
  for (std::uint32_t attempt = 0; !landed; ++attempt) {
    Attempt outcome = co_await attempt_once(core, loader, step);
    if (outcome.landed) {
      landed = std::move(outcome.landed);
      break;
    }
    if (outcome.error) {
      co_await drop_write_branches(core, step);
      co_return std::unexpected(std::move(*outcome.error));
    }
    if (attempt >= kMaxMergeAttempt) {
      ZINQ_ERROR(kLogTarget, step.retry_label + " retry limit exhausted",
                 field("elapsed_ms", ms_since(retry_start)), field("attempt", attempt),
                 field("target_branch", step.target.str()));
      co_await drop_write_branches(core, step);
      co_return std::unexpected(std::move(*outcome.conflict));
    }
    const std::uint64_t backoff_ms = base_backoff_ms(attempt) + jitter_ms();
    ZINQ_WARN(kLogTarget, step.retry_label + " HEAD conflict, retrying", field("attempt", attempt),
              field("backoff_ms", backoff_ms), field("elapsed_ms", ms_since(retry_start)),
              field("target_branch", step.target.str()));
    if (core.backoff_sleep) {
      co_await core.backoff_sleep(std::chrono::milliseconds(backoff_ms));
    } else {
      co_await runtime::sleep_for(std::chrono::milliseconds(backoff_ms));
    }
  }

  const Cid head = landed->head;
  const bool main = step.target == core::default_branch_name();
  auto following = follow_landing(core, loader, std::move(*landed), main);
  auto followed = co_await std::move(following);
  if (!followed) co_return std::unexpected(std::move(followed.error()));
  co_return head;
}

asio::awaitable<WsResult<Cid>> gsp_finalize_merge(const WorkspaceHandle& handle, Cid base,
                                                  Cid target_head, Cid branch_head,
                                                  BranchName branch, BranchName target) {
  const WorkspaceCore& core = *handle.core();
  // Every move of a branch's head goes through its finalize slot.
  auto slot = co_await branch::finalize_queue_acquire(*core.finalize_queue, target.str(), 0);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  const MergeAndAdvance step = finalize_step(target, branch, branch_head, base, 0);
  Attempt outcome = co_await three_way_once(core, handle.hydrator(), step, target_head, base);
  if (outcome.conflict) co_return std::unexpected(std::move(*outcome.conflict));
  if (outcome.error) co_return std::unexpected(std::move(*outcome.error));
  const Cid head = outcome.landed->head;
  const bool main = target == core::default_branch_name();
  auto following = follow_landing(core, handle.hydrator(), std::move(*outcome.landed), main);
  auto followed = co_await std::move(following);
  if (!followed) co_return std::unexpected(std::move(followed.error()));
  co_return head;
}

}  // namespace zinq::workspaces
