#pragma once
// WorkspaceHandler: the workspace service on "zinq/workspace/1". Each bidirectional stream
// carries one exchange: one WorkspaceRequest frame (type 100) in, one WorkspaceResponse frame
// (type 101) out, then the node finishes its side. Every stream runs in a detached task of its
// own, so the streams of one connection are answered independently.
//
// One stream, in order:
//  - a first frame of another type is answered "PROTOCOL_ERROR" / "expected WorkspaceRequest,
//    got {type name}" with version 1;
//  - a payload that is no WorkspaceRequest gets no answer;
//  - a request with a session token (an empty one too) whose session the store does not hold,
//    or holds expired, is answered "UNAUTHORIZED" / "invalid or expired session token" with
//    the request's version; the executor is not called and no task is recorded;
//  - DEBUG "workspace request" (`caller`: the session's DID or "<anon>", `operation`);
//  - with a task registry, the eleven operations that have a task kind (List, Info, Create,
//    Delete, Invite, AcceptInvite, Rename, Mount, Unmount, ListMounts, Tree) are submitted for
//    the peer node, with the session's DID as the client key, and moved to running; a task
//    the registry refuses (its queue is full, the client is at its limit, the node is shutting
//    down) is answered "SERVER_BUSY" with the registry's text and the request's version, and
//    is not executed;
//  - the executor answers (no time limit); an answer that would not fit one frame (16 MiB)
//    goes out as "INTERNAL" with the request's version instead;
//  - a recorded task ends done for Ok, failed with the answer's message for Error;
//  - the answer is written and the node's side finished. Nothing after the first frame is read.
// A stream that ends without an answer (unreadable first frame, undecodable request, failed
// write) logs one ERROR "workspace stream error" with `error`, and only that stream ends.
//
// The handler is immutable and shared by every connection; its debug form is
// "WorkspaceHandler { .. }". Target: "zinq_network::handler::workspace".

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zinq/core/node_id.hpp"
#include "zinq/core/system_error.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/service_executors.hpp"
#include "zinq/network/session_store.hpp"
#include "zinq/protocol/records/task.hpp"

namespace zinq::task {
class TaskRegistry;
using protocol::TaskKind;
}

namespace zinq::network {

inline constexpr std::string_view WORKSPACE_ALPN = "zinq/workspace/1";
inline constexpr std::string_view WORKSPACE_HANDLER_TARGET = "zinq_network::handler::workspace";

// The task kind of an operation, none for the 21 operations that are never recorded (Load and
// Unload among them).
[[nodiscard]] std::optional<task::TaskKind> workspace_task_kind(
    const protocol::WorkspaceOperation& operation);

class WorkspaceHandler final : public endpoint::ProtocolHandler {
 public:
  // `executor` must not be null; `task_registry` may be (then no task is recorded).
  WorkspaceHandler(SessionStore sessions, std::shared_ptr<WorkspaceExecutor> executor,
                   std::shared_ptr<task::TaskRegistry> task_registry = nullptr);

  // Gives each stream of the connection a task of its own until the connection yields no
  // more; never fails.
  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;

  // One exchange on one stream, for the peer whose verified key is `peer`. Answered outcomes
  // end successfully; the error says why the stream ended unanswered.
  [[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> handle_stream(
      core::NodeId peer, endpoint::BiStream stream) const;

  [[nodiscard]] std::string debug_text() const;

 private:
  SessionStore sessions_;
  std::shared_ptr<WorkspaceExecutor> executor_;
  std::shared_ptr<task::TaskRegistry> task_registry_;
};

}  // namespace zinq::network
