// The worker pool of a merge session and the body of one worker.
//
// A worker loops: it exits when its token is cancelled, or when the tree has collapsed or is
// poisoned; it takes the next pair and merges it through the executor, handing the result (or
// the failure, which poisons the tree and ends the worker) back to the tree; with no pair to
// take it sleeps until the tree changes or the token is cancelled. The token is looked at only
// between pairs, never in the middle of one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <zinq/merge_pool/pair_executor.hpp>
#include <zinq/merge_tree/merge_tree.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/runtime/spawn.hpp>

namespace zinq::merge_pool {

struct MergeWorkerPool {
  std::vector<runtime::JoinHandle<void>> handles;  // in spawn order
  runtime::CancellationToken cancel;               // each worker holds a copy
};

// Spawns workers 0 .. worker_count - 1 on `ex`, in that order, and returns their handles in
// the same order.
[[nodiscard]] std::vector<runtime::JoinHandle<void>> spawn_merge_workers(
    const asio::any_io_executor& ex, const std::shared_ptr<merge_tree::MergeTree>& tree,
    const std::shared_ptr<const PairExecutor>& executor,
    const runtime::CancellationToken& cancel, std::uint64_t worker_count);

// The body of worker `worker`; returns when the worker exits.
[[nodiscard]] asio::awaitable<void> merge_worker(std::uint64_t worker,
                                                 std::shared_ptr<merge_tree::MergeTree> tree,
                                                 std::shared_ptr<const PairExecutor> executor,
                                                 runtime::CancellationToken cancel);

}  // namespace zinq::merge_pool
