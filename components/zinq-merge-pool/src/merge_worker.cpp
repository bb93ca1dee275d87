#include "zinq/merge_pool/merge_worker.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <zinq/core/error/storage_error.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/telemetry/log.hpp>

#include "log_target.hpp"

namespace zinq::merge_pool {
namespace {

std::string pair_name(std::uint64_t pair_id) { return "mp-" + std::to_string(pair_id); }

// A sealed tree that had heads and now holds none, with no pair out, has yielded its final
// head: it collapsed, and nothing can come of it any more. (A tree sealed without any head
// never collapses; its workers wait for the session to shut down.)
bool head_taken(const merge_tree::MergeTreeStats& stats) {
  return stats.sealed && !stats.poisoned && stats.originals > 0 && stats.pending == 0 &&
         stats.in_flight == 0;
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The executor's result; an exception escaping it is turned into a failure of the pair, so
// the pair never stays counted in flight and the session's collapse is not left waiting.
asio::awaitable<std::expected<PairMerged, core::SystemError>> run_pair(
    const PairExecutor& executor, const MergePair& pair) {
  std::string failure;
  try {
    co_return co_await executor.merge_pair(pair);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return std::unexpected(
      core::SystemError(core::StorageError::Write{"pair merge task failed: " + failure}));
}

}  // namespace

asio::awaitable<void> merge_worker(std::uint64_t worker,
                                   std::shared_ptr<merge_tree::MergeTree> tree,
                                   std::shared_ptr<const PairExecutor> executor,
                                   runtime::CancellationToken cancel) {
  for (;;) {
    if (cancel.is_cancelled()) {
      ZINQ_DEBUG(kLogTarget, "merge worker: cancelled", field("worker", worker));
      co_return;
    }
    // Read before looking at the tree: a change after this point ends the wait below at once.
    const std::uint64_t seen = tree->change_count();
    if (tree->is_collapsed() || tree->is_poisoned() || head_taken(tree->stats())) {
      // Asked again for the event: the tree may have moved on meanwhile.
      ZINQ_DEBUG(kLogTarget, "merge worker: exiting", field("worker", worker),
                 field("collapsed", tree->is_collapsed() || head_taken(tree->stats())),
                 field("poisoned", tree->is_poisoned()));
      co_return;
    }
    auto pair = tree->next_pair();
    if (!pair) {
      auto woke = co_await runtime::first_of(tree->changed_since(seen), cancel.cancelled());
      if (woke.index() == 1) {
        ZINQ_DEBUG(kLogTarget, "merge worker: cancelled while waiting", field("worker", worker));
        co_return;
      }
      continue;
    }

    const std::string pair_id = pair_name(pair->pair_id);
    ZINQ_INFO(kLogTarget, "merge worker: executing pair", field("worker", worker),
              field("pair_id", pair_id), field("left", pair->left.branch),
              field("right", pair->right.branch));
    const auto start = std::chrono::steady_clock::now();
    auto merged = co_await run_pair(*executor, *pair);
    const std::uint64_t elapsed_ms = elapsed_ms_since(start);
    if (!merged) {
      const std::string err = merged.error().to_string();
      ZINQ_ERROR(kLogTarget, "merge worker: pair failed", field("worker", worker),
                 field("pair_id", pair_id), field("elapsed_ms", elapsed_ms), field("err", err));
      tree->pair_failed(pair->pair_id, err);
      co_return;
    }
    ZINQ_INFO(kLogTarget, "merge worker: pair completed", field("worker", worker),
              field("pair_id", pair_id), field("result_branch", merged->result_branch),
              field("result_cid", blockstore::cid_hex(merged->merge_cid)),
              field("elapsed_ms", elapsed_ms));
    tree->pair_completed(pair->pair_id, std::move(merged->result_branch), merged->merge_cid);
  }
}

std::vector<runtime::JoinHandle<void>> spawn_merge_workers(
    const asio::any_io_executor& ex, const std::shared_ptr<merge_tree::MergeTree>& tree,
    const std::shared_ptr<const PairExecutor>& executor,
    const runtime::CancellationToken& cancel, std::uint64_t worker_count) {
  std::vector<runtime::JoinHandle<void>> handles;
  handles.reserve(worker_count);
  for (std::uint64_t worker = 0; worker < worker_count; ++worker) {
    handles.push_back(runtime::spawn(ex, merge_worker(worker, tree, executor, cancel)));
  }
  return handles;
}

}  // namespace zinq::merge_pool
