#pragma once
// BranchMgmtHandler: the branch management service on "zinq/branch/1". Each bidirectional
// stream carries one exchange: one BranchMgmtRequest frame (type 110) in; heartbeat frames
// (type 60, 00 00 00 02 3C F6) every 2 seconds while the executor works, for a merge recorded
// as a task also that task's own TaskEvent frames (type 195); and last one BranchMgmtResponse
// frame (type 111), after which the node finishes its side. Every stream runs in a detached
// task of its own; the frames of one stream are written whole under one lock, so they never
// interleave.
//
// One stream, in order:
//  - a first frame of another type is answered "PROTOCOL_ERROR" / "expected BranchMgmtRequest,
//    got {type name}" with version 1;
//  - a payload that is no BranchMgmtRequest gets no answer;
//  - a request with a session token (an empty one too) whose session the store does not hold,
//    or holds expired, is answered "UNAUTHORIZED" / "invalid or expired session token" with
//    the request's version; no executor call, no task, no heartbeat;
//  - DEBUG "branch-mgmt request" (`caller`: the session's DID or "<anon>", `operation`);
//  - with a task registry every operation is a task (branch_list, branch_create, branch_get,
//    branch_delete, branch_merge), submitted for the peer node with the session's DID as the
//    client key and moved to running; a task the registry refuses is answered "SERVER_BUSY"
//    with the registry's text and the request's version, and is not executed;
//  - the executor runs (no time limit). A Merge on a node with a task registry runs inside its
//    task's scope, so that its progress reports are the task's, with a heartbeat beside it and
//    a forwarder that sends that task's events (and no other task's) as they come; any other
//    operation runs with the statement heartbeat beside it. One stop signal, raised when the
//    executor has answered, ends the side tasks, and they are awaited before anything else:
//    the answer is always the last frame;
//  - an answer that would not fit one frame (16 MiB) goes out as "INTERNAL" instead;
//  - a recorded task ends done for Ok, failed with the answer's message for Error;
//  - the answer is written and the node's side finished. Nothing after the first frame is read.
// A stream that ends without an answer logs one ERROR "branch-mgmt stream error" with `error`.
//
// The handler is immutable and shared by every connection; its debug form is
// "BranchMgmtHandler { .. }". Target: "zinq_network::handler::branch_mgmt". The heartbeat's
// schedule is injectable for tests.

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zinq/core/node_id.hpp"
#include "zinq/core/system_error.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/schedule.hpp"
#include "zinq/network/service_executors.hpp"
#include "zinq/network/session_store.hpp"
#include "zinq/protocol/records/task.hpp"

namespace zinq::task {
class TaskRegistry;
using protocol::TaskKind;
}

namespace zinq::network {

inline constexpr std::string_view BRANCH_MGMT_ALPN = "zinq/branch/1";
inline constexpr std::string_view BRANCH_MGMT_HANDLER_TARGET = "zinq_network::handler::branch_mgmt";

// The task kind of an operation: every operation has one.
[[nodiscard]] task::TaskKind branch_mgmt_task_kind(const protocol::BranchMgmtOperation& operation);

class BranchMgmtHandler final : public endpoint::ProtocolHandler {
 public:
  // `executor` must not be null; `task_registry` may be (then no task is recorded and no task
  // event is sent).
  BranchMgmtHandler(SessionStore sessions, std::shared_ptr<BranchExecutor> executor,
                    std::shared_ptr<task::TaskRegistry> task_registry = nullptr,
                    ScheduleFactory schedules = steady_schedules());

  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;

  [[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> handle_stream(
      core::NodeId peer, endpoint::BiStream stream) const;

  [[nodiscard]] std::string debug_text() const;

 private:
  SessionStore sessions_;
  std::shared_ptr<BranchExecutor> executor_;
  std::shared_ptr<task::TaskRegistry> task_registry_;
  ScheduleFactory schedules_;
};

}  // namespace zinq::network
