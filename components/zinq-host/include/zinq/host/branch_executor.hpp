// HostBranchExecutor: the node's answer to every request of the branch management service
// ("zinq/branch/1"): list the branches of a workspace, describe one, create one, delete one,
// and merge one branch into another.
//
// The workspace comes from the node's registry, opened through the bouncer when it is not
// loaded; any failure to get it answers "NOT_FOUND" "workspace not found" and its cause is not
// told. Branches are read and changed through the workspace's branch manager under its lock,
// and merges go through the workspace's API merge with that lock released.
//
// Who may. The caller is the session's DID that the service verified, never one a request
// writes: List and Get need an Active Reader membership of the workspace, Create, Delete and
// Merge an Active Writer one (an owner that the host's description names counts as Owner). A
// request without a session is refused "UNAUTHORIZED" "branch {operation} requires an
// authenticated caller"; a caller without the standing "UNAUTHORIZED" "{did} has no {role}
// membership in {workspace}".
//
// Durability. A created or removed branch is written to (or removed from) the workspace's
// branch files before the answer goes out, so a node restarted right after lists the same
// branches.
//
// A merge reports its phases ("resolving_branches", then "merging") as INFO events whose only
// field is `task.phase`; inside a task's scope they become that task's phase.
//
// Every answer carries the request's version; the operation never fails as a whole. The
// executor keeps nothing between requests and runs any number of them side by side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <zinq/host/node_state.hpp>
#include <zinq/network/service_executors.hpp>
#include <zinq/protocol/records/branch_mgmt.hpp>

namespace zinq::host {

inline constexpr std::string_view kBranchExecutorTarget = "zinq_host::executor::branch";
// The prefix of the names a Create without a name generates.
inline constexpr std::string_view kCreatedBranchPrefix = "branch";

class HostBranchExecutor final : public network::BranchExecutor {
 public:
  explicit HostBranchExecutor(SharedNodeState state);

  [[nodiscard]] asio::awaitable<protocol::BranchMgmtResponse> execute(
      protocol::BranchMgmtRequest request, network::RequestCaller caller) override;

  // `caller_did` is the session's DID (none for a request without a session).
  [[nodiscard]] asio::awaitable<protocol::BranchMgmtResponse> execute_branch_request(
      protocol::BranchMgmtRequest request, std::optional<std::string> caller_did);

 private:
  SharedNodeState state_;  // constant after construction
};

}  // namespace zinq::host
