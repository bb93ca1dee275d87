/*
 * Groups writes that share a target and an ancestor commit, and turns each group into one head for
 * the collapse task to land. merger_run takes requests off the channel; handle_request puts each
 * into its session, then scans the map for converged ones. collapse_entry sends the outcome on or
 * gives the group to drop_failed_group. The session map is shared, so it is touched here only with
 * its lock held. Completions and write branches travel inside the entry, so whoever takes the
 * entry out of the map owes its writers an answer.
 */
#include <string>
#include <utility>
#include <vector>

#include <zinq/merge_pool/state_merge_executor.hpp>
#include <zinq/telemetry/log.hpp>

#include "handle/tasks.hpp"
#include "log_target.hpp"

namespace zinq::workspaces {

namespace {

// Lives in the frame of merger_run, which awaits the helpers in turn, so the references they take
// stay valid across their suspensions.
struct MergerContext {
  blockstore::BlockStore store;
  runtime::Sender<CollapseNotification> collapse_tx;
  std::shared_ptr<MergerSessions> sessions;
  std::shared_ptr<branch::LockedBranchManager> branches;
  asio::any_io_executor workers_executor;
};

// An ancestor whose hex starts 0123456789abcdef gives the urn followed by ":0123456789ab". The map
// is searched by the whole key, not by this shortened text.
std::string session_id_of(const MergeSessionKey& key) {
  return key.target_id.urn() + ":" + blockstore::cid_hex(key.ancestor_cid).substr(0, 12);
}

// A lone write (pending 1, in_flight 0, merges 0, originals 1) passes without any merge. With
// originals 2 and merges still 0 it fails, since the one pending item cannot yet stand for both.
bool converged(const merge_tree::MergeTreeStats& s) {
  return s.pending == 1 && s.in_flight == 0 && (s.merges > 0 || s.originals == 1);
}

// Under the session-map lock: the request joins the session of its key, started if new.
void register_request(MergerContext& m, MergeRequest request) {
  MergeSessionKey key{request.target_id, request.ancestor_cid};
  auto it = m.sessions->sessions.find(key);
  if (it == m.sessions->sessions.end()) {
    std::string session_id = session_id_of(key);
    auto executor = std::make_shared<merge_pool::StateMergeExecutor>(
        session_id, merge_pool::Hydrator(m.store));
    auto session = std::make_shared<merge_pool::MergeSession>(
        merge_pool::start_merge_session(m.workers_executor, request.ancestor_cid,
                                        std::move(executor), kMergeWorkersPerSession,
                                        std::move(session_id)));
    ZINQ_INFO(kLogTarget, "merger: started session for (target, ancestor)",
              field("target_name", request.target_name.str()),
              field("msg.ancestor_cid", blockstore::cid_hex(request.ancestor_cid)));
    MergeSessionEntry entry{request.target_name, {}, {}, std::move(session),
                            request.ancestor_cid, false};
    it = m.sessions->sessions.emplace(std::move(key), std::move(entry)).first;
  }
  MergeSessionEntry& entry = it->second;
  // Both lists grow before registration is tried, so a branch the tree rejects is still answered
  // and, if the group fails, still removed.
  entry.completions.push_back(std::move(request.completion));
  entry.write_branches.push_back(request.branch_name);
  auto registered =
      entry.session->tree()->register_branch(request.branch_name.str(), request.commit_cid);
  if (registered) {
    ZINQ_INFO(kLogTarget, "merger: registered", field("merge_branch_id", *registered),
              field("branch", request.branch_name.str()));
  } else {
    // The sender stays with the session and is answered with its other writers.
    ZINQ_ERROR(kLogTarget, "merger: register failed", field("branch", request.branch_name.str()),
               field("err", registered.error().to_string()));
  }
}

// Collapses one converged session taken out of the map and hands it to the collapse task.
asio::awaitable<void> collapse_entry(MergerContext& m, MergeSessionEntry entry) {
  auto collapsed = co_await merge_pool::collapse_merge_session(*entry.session);
  // Two layers are tested: the outer one holds an error, the inner one is empty when the session
  // ended without a head.
  if (collapsed && *collapsed) {
    merge_tree::MergeResult result = std::move(**collapsed);
    ZINQ_INFO(kLogTarget, "merger: auto-collapse", field("result_branch", result.branch),
              field("commit_cid", blockstore::cid_hex(result.head)),
              field("target", entry.target_name.str()));
    CollapseNotification notification{entry.target_name,
                                      std::move(result.branch),
                                      result.head,
                                      entry.ancestor_cid,
                                      std::move(entry.completions),
                                      std::move(entry.write_branches)};
    // A closed channel drops the notification; its writers see their channels closed.
    (void)co_await m.collapse_tx.send(std::move(notification));
    co_return;
  }
  // A failed pair merge poisoned the tree, or nothing can come out of it: the group will not
  // land. Its writers get the error and its write branches go.
  const core::SystemError error =
      collapsed ? core::SystemError(core::StorageError::Write{"merge session yielded no head"})
                : collapsed.error();
  ZINQ_ERROR(kLogTarget, "merger: auto-collapse failed", field("err", error.to_string()));
  // The error is a local passed by reference; awaiting here keeps it alive until the last branch
  // is removed.
  co_await drop_failed_group(*m.branches, std::move(entry), error);
}

asio::awaitable<void> handle_request(MergerContext& m, MergeRequest request) {
  const auto span = ZINQ_SPAN(telemetry::LogLevel::Info, kLogTarget, "merger",
                              field("branch", request.branch_name.str()),
                              field("target", request.target_name.str()));
  const auto entered = span.enter();
  {
    auto guard = co_await m.sessions->lock.lock();
    register_request(m, std::move(request));
  }
  // Every converged session that no API merge has taken over (sealed) is collapsed.
  auto guard = co_await m.sessions->lock.lock();
  // The keys are copied first because the loop erases entries, which would break an iteration over
  // the map itself. The guard is held to the end of the function, across each collapse and send.
  std::vector<MergeSessionKey> keys;
  for (const auto& [key, entry] : m.sessions->sessions) keys.push_back(key);
  for (const auto& key : keys) {
    auto it = m.sessions->sessions.find(key);
    if (it == m.sessions->sessions.end() || it->second.sealed) continue;
    if (!converged(it->second.session->tree()->stats())) continue;
    // The entry leaves the map before the await, so a later request with the same key starts a new
    // session instead of joining one being collapsed.
    MergeSessionEntry entry = std::move(it->second);
    m.sessions->sessions.erase(it);
    co_await collapse_entry(m, std::move(entry));
  }
}

}  // namespace

// Answers the writers first, then removes the branches one by one. A failed send is ignored so
// that the remaining writers still hear.
asio::awaitable<void> drop_failed_group(branch::LockedBranchManager& branches,
                                        MergeSessionEntry entry, const core::SystemError& error) {
  for (auto& completion : entry.completions) {
    (void)std::move(completion).send(std::unexpected(error));
  }
  for (const auto& name : entry.write_branches) {
    co_await branch::remove_write_branch(branches, name);
  }
}

asio::awaitable<void> merger_run(runtime::Receiver<MergeRequest> requests,
                                 blockstore::BlockStore store,
                                 runtime::Sender<CollapseNotification> collapse_tx,
                                 std::shared_ptr<MergerSessions> sessions,
                                 std::shared_ptr<branch::LockedBranchManager> branches,
                                 asio::any_io_executor workers_executor) {
  // The context now owns the collapse sender; when this coroutine ends the sender goes with it,
  // which lets the collapse task drain its channel and finish.
  MergerContext m{std::move(store), std::move(collapse_tx), std::move(sessions),
                  std::move(branches), std::move(workers_executor)};
  for (;;) {
    std::optional<MergeRequest> next = co_await requests.recv();
    if (!next) break;
    co_await handle_request(m, std::move(*next));
  }
  ZINQ_INFO(kLogTarget, "merger: channel closed, shutting down");
}

}  // namespace zinq::workspaces
