// The messages between the write road, the merger task and the collapse task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <zinq/blockstore/cid.hpp>
#include <zinq/core/branch_id.hpp>
#include <zinq/core/name.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/merge_pool/merge_session.hpp>
#include <zinq/runtime/mutex.hpp>
#include <zinq/runtime/oneshot.hpp>

namespace zinq::workspaces {

using blockstore::Cid;
using core::BranchId;
using core::BranchName;

inline constexpr std::uint64_t kMergeWorkersPerSession = 4;

// What each writer of a group is told: the commit at which its write landed on the target, or
// the error that ended the group.
using LandedCid = std::expected<Cid, core::SystemError>;
using Completion = runtime::OneshotSender<LandedCid>;

// One finished write, sent by finalize_write to the merger.
struct MergeRequest {
  BranchId branch_id;
  BranchName branch_name;
  BranchId target_id;
  BranchName target_name;
  Cid commit_cid;    // the write's commit, the sealed write branch's head
  Cid ancestor_cid;  // the target head the write branch was forked from
  Completion completion;
};

// A converged merge session, handed by the merger to the collapse task.
struct CollapseNotification {
  BranchName target;
  std::string result_branch;
  Cid result_cid;
  Cid ancestor_cid;
  std::vector<Completion> completions;  // one per write, in arrival order
  std::vector<BranchName> write_branches;  // the group's write branches, removed once landed
};

// Requests of one target and one fork point share a session.
struct MergeSessionKey {
  BranchId target_id;
  Cid ancestor_cid;
  friend bool operator==(const MergeSessionKey&, const MergeSessionKey&) = default;
};

struct MergeSessionKeyHash {
  std::size_t operator()(const MergeSessionKey& k) const noexcept {
    return std::hash<std::string>{}(k.target_id.urn()) ^ (blockstore::CidHash{}(k.ancestor_cid) << 1);
  }
};

struct MergeSessionEntry {
  BranchName target_name;
  std::vector<Completion> completions;
  std::vector<BranchName> write_branches;
  std::shared_ptr<merge_pool::MergeSession> session;
  Cid ancestor_cid;
  // Taken over by an API merge, which seals and collapses it itself: the merger's scan leaves
  // a sealed session alone.
  bool sealed = false;
};

// The merger's session map, shared with the API merges of the handle.
struct MergerSessions {
  runtime::AsyncMutex lock;
  std::unordered_map<MergeSessionKey, MergeSessionEntry, MergeSessionKeyHash> sessions;  // guarded
};

}  // namespace zinq::workspaces
