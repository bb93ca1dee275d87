// MergeSession: folds any number of branch heads that share one common ancestor into one head.
// The session owns a merge tree, in which its creator registers heads, and a pool of worker
// tasks that take pairs from the tree, merge them through the session's pair executor and hand
// the results back, in parallel, until one entry is left. Collapsing the session seals the
// tree and waits for that entry.
//
// Releasing the session shuts it down: the workers are told to stop and end by themselves (a
// worker merging a pair still finishes it and hands its result to the tree). The tree and the
// executor live on while a worker holds them.
//
// The tree may be used from any thread at any time; collapse_merge_session may run while the
// creator still registers heads. Shutting down (and destroying) a session needs it exclusively.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/merge_pool/pair_executor.hpp>
#include <zinq/merge_tree/merge_tree.hpp>

namespace zinq::merge_pool {

// The worker tasks of one session and their shared cancellation token (merge_worker.hpp).
struct MergeWorkerPool;

class MergeSession {
 public:
  MergeSession(std::string session_id, std::shared_ptr<merge_tree::MergeTree> tree,
               std::unique_ptr<MergeWorkerPool> pool);
  MergeSession(MergeSession&&) noexcept;
  MergeSession& operator=(MergeSession&&) noexcept;
  MergeSession(const MergeSession&) = delete;
  MergeSession& operator=(const MergeSession&) = delete;
  // Shuts the session down.
  ~MergeSession();

  [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }
  // The session's tree: register heads in it and read its counters.
  [[nodiscard]] const std::shared_ptr<merge_tree::MergeTree>& tree() const noexcept {
    return tree_;
  }
  // True until the session is shut down.
  [[nodiscard]] bool running() const noexcept { return pool_ != nullptr; }

 private:
  friend void shutdown_merge_session(MergeSession& session);

  std::string session_id_;
  std::unique_ptr<MergeWorkerPool> pool_;  // present while running
  std::shared_ptr<merge_tree::MergeTree> tree_;
};

// Creates the session's tree for `ancestor_cid` and spawns `worker_count` workers on `ex`;
// returns at once, with the workers already free to take pairs. The workspace merger passes 4
// workers. Never fails.
[[nodiscard]] MergeSession start_merge_session(const asio::any_io_executor& ex,
                                               blockstore::Cid ancestor_cid,
                                               std::shared_ptr<const PairExecutor> executor,
                                               std::uint64_t worker_count,
                                               std::string session_id);

// Seals the tree and waits until it yields its one remaining head, which it takes. Fails with
// the tree's failure text once a pair failed. Gives nothing when no head can ever arrive: the
// tree was sealed with nothing waiting and nothing being merged, or its head was already
// taken. Runs on the awaiting coroutine's executor; cancelling the wait takes nothing.
[[nodiscard]] asio::awaitable<std::expected<std::optional<merge_tree::MergeResult>,
                                            core::SystemError>>
collapse_merge_session(const MergeSession& session);

// Stops the pool: signals the workers' token and lets go of their tasks without waiting. A
// waiting worker exits at once, a merging one after handing over its pair. Does nothing once
// the session is shut down.
void shutdown_merge_session(MergeSession& session);

}  // namespace zinq::merge_pool
