/*
 * Starts, collapses and shuts down a merge session, which joins a shared tree of branch heads to a
 * pool of worker coroutines merging them. Starting spawns the workers at once, so they wait for
 * branches registered later. Collapsing seals the tree first and then waits for its final head.
 * Shutdown also runs from the destructor and from move assignment; it cancels the workers but
 * leaves the tree to whoever still holds it.
 */
#include "zinq/merge_pool/merge_session.hpp"

#include <utility>

#include <zinq/merge_pool/merge_worker.hpp>
#include <zinq/telemetry/log.hpp>

#include "log_target.hpp"

namespace zinq::merge_pool {

MergeSession::MergeSession(std::string session_id, std::shared_ptr<merge_tree::MergeTree> tree,
                           std::unique_ptr<MergeWorkerPool> pool)
    : session_id_(std::move(session_id)), pool_(std::move(pool)), tree_(std::move(tree)) {}

MergeSession::MergeSession(MergeSession&&) noexcept = default;

MergeSession& MergeSession::operator=(MergeSession&& other) noexcept {
  if (this != &other) {
    // The session given up is released like any other.
    shutdown_merge_session(*this);
    session_id_ = std::move(other.session_id_);
    pool_ = std::move(other.pool_);
    tree_ = std::move(other.tree_);
  }
  return *this;
}

MergeSession::~MergeSession() { shutdown_merge_session(*this); }

MergeSession start_merge_session(const asio::any_io_executor& ex, blockstore::Cid ancestor_cid,
                                 std::shared_ptr<const PairExecutor> executor,
                                 std::uint64_t worker_count, std::string session_id) {
  auto tree = std::make_shared<merge_tree::MergeTree>(ancestor_cid);
  auto pool = std::make_unique<MergeWorkerPool>();
  // The workers share the tree and this pool's cancel token, which is how a later shutdown reaches
  // them.
  pool->handles = spawn_merge_workers(ex, tree, executor, pool->cancel, worker_count);
  ZINQ_INFO(kLogTarget, "merge worker pool started", field("worker_count", worker_count));
  ZINQ_INFO(kLogTarget, "merge session started",
            field("ancestor_cid", blockstore::cid_hex(ancestor_cid)),
            field("session_id", session_id), field("worker_count", worker_count));
  return MergeSession(std::move(session_id), std::move(tree), std::move(pool));
}

asio::awaitable<std::expected<std::optional<merge_tree::MergeResult>, core::SystemError>>
collapse_merge_session(const MergeSession& session) {
  // Keep the tree alive across the wait even if the session is released meanwhile.
  std::shared_ptr<merge_tree::MergeTree> tree = session.tree();
  tree->seal();
  co_return co_await tree->wait_collapse();
}

void shutdown_merge_session(MergeSession& session) {
  // Moving the pool out leaves the session without one, so a second call, or one on a moved-from
  // session, returns on the next line.
  std::unique_ptr<MergeWorkerPool> pool = std::move(session.pool_);
  if (!pool) return;
  pool->cancel.cancel();
  // Dropping the handles detaches the workers; each ends by itself.
}

}  // namespace zinq::merge_pool
