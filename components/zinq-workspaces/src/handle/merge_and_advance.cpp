#include "zinq/workspaces/merge_and_advance.hpp"

#include <chrono>
#include <random>
#include <utility>

#include <zinq/branch/branch_entry.hpp>
#include <zinq/branch/persist.hpp>
#include <zinq/core/errors.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/state_merge.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/head_file.hpp>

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
  std::optional<storage::StorageContext> state;  // the merged state; absent after a fast-forward
};

// One attempt's outcome: landed, a head conflict to retry, or a final error.
struct Attempt {
  std::optional<Landed> landed;
  std::optional<SystemError> conflict;
  std::optional<SystemError> error;
};

asio::awaitable<Attempt> attempt_once(const WorkspaceCore& core, const merge_pool::Hydrator& loader,
                                      const MergeAndAdvance& step) {
  branch::PendingBatch batch;
  Cid base = step.base;
  std::optional<Cid> searched_head;  // the head the base was searched against
  if (step.find_base) {
    {
      auto guard = co_await core.branches->lock.lock();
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
    auto guard = co_await core.branches->lock.lock();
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
    co_await branch::branch_flush_pending(std::move(batch));
    co_return Attempt{Landed{step.source, std::nullopt}, {}, {}};
  }

  // Three-way: ours is the target's head, theirs the source.
  const Cid ours_head = *target_head;
  auto ours = co_await loader.hydrate_state_for_write(ours_head);
  if (!ours) co_return Attempt{{}, {}, std::move(ours.error())};
  auto theirs = co_await loader.hydrate_state_for_write(step.source);
  if (!theirs) co_return Attempt{{}, {}, std::move(theirs.error())};
  auto base_state = co_await loader.hydrate_state_for_write(base);
  if (!base_state) co_return Attempt{{}, {}, std::move(base_state.error())};
  auto merged = co_await storage::context_merge_state_from(*ours, *theirs, *base_state);
  if (!merged) co_return Attempt{{}, {}, std::move(merged.error())};
  auto merge_cid = co_await storage::commit_merge(*ours, ours_head, step.source, step.message);
  if (!merge_cid) co_return Attempt{{}, {}, std::move(merge_cid.error())};

  if (core.before_advance) co_await core.before_advance(step.target);

  {
    auto guard = co_await core.branches->lock.lock();
    auto& registry = core.branches->registry;
    auto moved = registry.branch_compare_and_swap_head(step.target, ours_head, *merge_cid);
    if (!moved) {
      if (is_head_conflict(moved.error())) co_return Attempt{{}, std::move(moved.error()), {}};
      co_return Attempt{{}, {}, std::move(moved.error())};
    }
    apply_fate(registry, step);
    batch = registry.branch_take_pending();
  }
  co_await branch::branch_flush_pending(std::move(batch));
  co_return Attempt{Landed{*merge_cid, std::move(*ours)}, {}, {}};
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
    auto guard = co_await core.branches->lock.lock();
    if (core.branches->registry.branch_head(core::default_branch_name()) != commit) co_return false;
  }
  storage::StorageContext old = [&]() -> storage::StorageContext { return std::move(state); }();
  {
    auto guard = co_await core.live->lock.write();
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
  auto slot = co_await branch::finalize_queue_acquire(*core.finalize_queue, step.target.str(),
                                                      step.priority);
  if (!slot) {
    co_await drop_write_branches(core, step);
    co_return std::unexpected(std::move(slot.error()));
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
    co_await runtime::sleep_for(std::chrono::milliseconds(backoff_ms));
  }

  if (step.target == core::default_branch_name()) {
    // Still under main's slot: no other mover of "main" runs until the live state and the
    // head file follow the new head.
    if (landed->state) {
      (void)co_await install_live_state_if_head(core, landed->head, std::move(*landed->state));
    } else {
      co_await load_and_install_live_state(core, loader, landed->head);
    }
    if (core.directory) {
      auto written = co_await write_workspace_head_file(*core.directory,
                                                        blockstore::cid_hex(landed->head));
      if (!written) {
        co_return std::unexpected(SystemError(core::StorageError::Write{written.error()}));
      }
    }
  }
  co_return landed->head;
}

}  // namespace zinq::workspaces
