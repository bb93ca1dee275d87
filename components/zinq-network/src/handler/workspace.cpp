/*
 * Answers workspace requests from peers, one request per stream. serve_workspace_stream decodes
 * the request, looks up the caller, admits and records the operation as a task if it has a task
 * kind, runs the executor and writes the response. A caller may be known and yet have no did, in
 * which case the request goes on as anonymous; only an unknown caller is refused. Failures after
 * decoding are turned into error responses that carry the request's version, and the task record
 * is ended before the response is written.
 */
#include "zinq/network/workspace_handler.hpp"

#include <asio/this_coro.hpp>

#include <exception>
#include <type_traits>
#include <variant>

#include "executors.hpp"
#include "handler/request_accept.hpp"
#include "handler/request_service.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/task/registry.hpp"
#include "zinq/telemetry/log.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network {

// An operation without a line here gives nullopt, and serve_workspace_stream then runs it with
// neither admission nor a task record. A new operation that should be counted as a task has to be
// added.
std::optional<task::TaskKind> workspace_task_kind(const protocol::WorkspaceOperation& operation) {
  using Op = protocol::WorkspaceOperation;
  using K = task::TaskKind;
  return std::visit(
      []<class A>(const A&) -> std::optional<K> {
        if constexpr (std::is_same_v<A, Op::List>) return K::WorkspaceList;
        if constexpr (std::is_same_v<A, Op::Info>) return K::WorkspaceGet;
        if constexpr (std::is_same_v<A, Op::Create>) return K::WorkspaceCreate;
        if constexpr (std::is_same_v<A, Op::Delete>) return K::WorkspaceDelete;
        if constexpr (std::is_same_v<A, Op::Invite>) return K::WorkspaceInvite;
        if constexpr (std::is_same_v<A, Op::AcceptInvite>) return K::WorkspaceAcceptInvite;
        if constexpr (std::is_same_v<A, Op::Rename>) return K::WorkspaceRename;
        if constexpr (std::is_same_v<A, Op::Mount>) return K::WorkspaceMount;
        if constexpr (std::is_same_v<A, Op::Unmount>) return K::WorkspaceUnmount;
        if constexpr (std::is_same_v<A, Op::ListMounts>) return K::WorkspaceMountList;
        if constexpr (std::is_same_v<A, Op::Tree>) return K::WorkspaceTree;
        return std::nullopt;
      },
      operation.value);
}

namespace {

using detail::ServiceOutcome;
using protocol::MessageType;

// The workspace an operation is about, for the task record.
std::optional<std::string> operation_workspace(const protocol::WorkspaceOperation& operation) {
  return std::visit(
      []<class A>(const A& op) -> std::optional<std::string> {
        // Tests for the member instead of naming the types, so a new operation with a workspace_id
        // is covered without a change. The branches must stay chained with else, since a discarded
        // branch is what lets types without the member compile. An operation with both ids would
        // be recorded under workspace_id.
        if constexpr (requires { op.workspace_id; }) {
          return op.workspace_id.urn();
        } else if constexpr (requires { op.child_workspace_id; }) {
          return op.child_workspace_id.urn();
        } else {
          return std::nullopt;
        }
      },
      operation.value);
}

// Gives an empty string for a response that is not an error, which cannot be told from an error
// with an empty message; the caller therefore tests the alternative first.
std::string workspace_error_message(const protocol::WorkspaceResponse& response) {
  const auto* error = std::get_if<protocol::WorkspaceResult::Error>(&response.result.value);
  return error ? error->value.message : std::string();
}

// The answer's frame; one that would not fit a frame becomes an "INTERNAL" answer.
std::vector<std::uint8_t> workspace_answer_frame(protocol::WorkspaceResponse& response) {
  auto frame = protocol::encode_workspace_response_frame(response);
  if (frame && detail::fits_one_frame(*frame)) return std::move(*frame);
  std::string message = frame ? detail::too_large_message(frame->size()) : frame.error().message;
  ZINQ_WARN(WORKSPACE_HANDLER_TARGET, "workspace response does not fit a frame",
            field("error", message));
  // Written back through the reference, so the caller that ends the task afterwards sees this
  // error and not the answer that did not fit.
  response = workspace_error_response(response.version, std::string(detail::kInternal),
                                      std::move(message));
  // An error answer of two short texts always fits.
  return protocol::encode_workspace_response_frame(response).value();
}

// Owns the response and the frame made from it for as long as the write runs, and borrows only the
// stream, which the caller must keep alive.
asio::awaitable<ServiceOutcome> answer_workspace(endpoint::SendStream& send,
                                       protocol::WorkspaceResponse response) {
  const std::vector<std::uint8_t> frame = workspace_answer_frame(response);
  co_return co_await detail::write_last_frame(send, frame);
}

// The executor's answer. An executor answers every request; one that throws all the same is
// answered "INTERNAL" rather than leaving the stream without an answer.
asio::awaitable<protocol::WorkspaceResponse> call_workspace_executor(
    std::shared_ptr<WorkspaceExecutor> executor, protocol::WorkspaceRequest request,
    RequestCaller caller) {
  // Has to be read before the request is moved into the executor, because the error response below
  // repeats it.
  const std::uint32_t version = request.version;
  std::string failure;
  try {
    // The await must stay inside the try: if the executor's awaitable were handed back unawaited,
    // its exceptions would surface in the caller and not reach the handlers below.
    co_return co_await executor->execute(std::move(request), std::move(caller));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  ZINQ_ERROR(WORKSPACE_HANDLER_TARGET, "workspace executor failed", field("error", failure));
  co_return workspace_error_response(version, std::string(detail::kInternal),
                                     "workspace executor failed: " + failure);
}

// Copied into the serving coroutine so that the executor and the registry stay alive while it is
// suspended. The registry may be null.
struct WorkspaceServices {
  SessionStore sessions;
  std::shared_ptr<WorkspaceExecutor> executor;
  std::shared_ptr<task::TaskRegistry> registry;
};

asio::awaitable<ServiceOutcome> serve_workspace_stream(WorkspaceServices s, core::NodeId peer,
                                      endpoint::BiStream stream) {
  auto first = co_await endpoint::read_frame(stream.recv);
  if (!first) co_return std::unexpected(detail::protocol_failure(std::move(first.error().message)));
  if (first->type != MessageType::WorkspaceRequest) {
    // The version is 1 because no request was decoded from which it could be taken.
    protocol::WorkspaceResponse wrong = workspace_error_response(
        1, std::string(detail::kProtocolErrorCode),
        "expected WorkspaceRequest, got " + std::string(protocol::message_type_name(first->type)));
    co_return co_await answer_workspace(stream.send, std::move(wrong));
  }
  auto request = protocol::decode_workspace_request(first->payload);
  if (!request) {
    co_return std::unexpected(
        detail::protocol_failure("workspace request decode failed: " + request.error().to_string()));
  }
  const std::uint32_t version = request->version;

  // Copied, not moved, since the whole request goes to the executor later with its token still in
  // place.
  std::optional<std::string> token = request->session_token;
  // The lookup is made even when the request has no token, and its known flag alone decides
  // whether the request goes on.
  detail::CallerLookup caller = co_await detail::lookup_caller(s.sessions, std::move(token));
  if (!caller.known) {
    protocol::WorkspaceResponse refused = workspace_error_response(
        version, std::string(detail::kUnauthorized), std::string(detail::kInvalidSession));
    co_return co_await answer_workspace(stream.send, std::move(refused));
  }
  {
    const std::string caller_text = caller.did ? *caller.did : std::string(detail::kAnonymous);
    const std::string operation = protocol::workspace_operation_text(request->operation);
    ZINQ_DEBUG(WORKSPACE_HANDLER_TARGET, "workspace request", field("caller", caller_text),
               field("operation", operation));
  }

  const task::TaskId task_id = task::new_task_id();
  const std::optional<task::TaskKind> kind = workspace_task_kind(request->operation);
  bool recorded = false;
  // Admission needs both a task kind and a registry. If either is missing the request runs
  // straight away, and recorded stays false.
  if (kind && s.registry) {
    // A copy, because the did itself is moved into the RequestCaller for the executor.
    std::optional<std::string> client = caller.did;
    std::optional<std::string> workspace = operation_workspace(request->operation);
    detail::TaskAdmission admission = co_await detail::begin_task(
        *s.registry, task_id, *kind, peer, std::move(client), std::move(workspace));
    // Returning here leaves no record to end, and the executor never sees the request.
    if (admission.refusal) {
      protocol::WorkspaceResponse busy = workspace_error_response(
          version, std::string(detail::kServerBusy), std::move(*admission.refusal));
      co_return co_await answer_workspace(stream.send, std::move(busy));
    }
    recorded = admission.recorded;
  }

  // The executor gets the peer's node id beside the did, so an anonymous caller can still be told
  // apart by its node.
  RequestCaller who{std::move(caller.did), peer};
  protocol::WorkspaceResponse response =
      co_await call_workspace_executor(s.executor, std::move(*request), std::move(who));
  // Comes before the task is ended: a successful result that turns out too large for a frame is
  // replaced by an error here, and the record must show that error.
  const std::vector<std::uint8_t> frame = workspace_answer_frame(response);

  if (recorded) {
    std::optional<std::string> failure;
    // The test keeps success as nullopt; without it a successful task would be ended with an empty
    // failure text.
    if (std::holds_alternative<protocol::WorkspaceResult::Error>(response.result.value)) {
      failure = workspace_error_message(response);
    }
    co_await detail::end_task(*s.registry, task_id, std::move(failure));
  }
  // The frame is a local of this coroutine and so lives until the write has finished. The record
  // is already closed, so a write error shows only in the returned outcome.
  co_return co_await detail::write_last_frame(stream.send, frame);
}

// Given to the accept loop as a type, so the members are static and no object is made.
struct WorkspaceLogNames {
  static constexpr std::string_view target = WORKSPACE_HANDLER_TARGET;
  static constexpr std::string_view stream_error = "workspace stream error";
  static constexpr std::string_view accepted = "workspace handler accepted connection";
};

}  // namespace

// Unlike the registry, the executor is used without a null test and must be set.
WorkspaceHandler::WorkspaceHandler(SessionStore sessions, std::shared_ptr<WorkspaceExecutor> executor,
                                   std::shared_ptr<task::TaskRegistry> task_registry)
    : sessions_(std::move(sessions)),
      executor_(std::move(executor)),
      task_registry_(std::move(task_registry)) {}

asio::awaitable<void> WorkspaceHandler::accept(endpoint::Connection connection) {
  return detail::request_accept_loop<WorkspaceLogNames>(*this, std::move(connection));
}

// Copies the members into the coroutine's arguments, so serving the stream does not depend on the
// handler itself staying alive.
asio::awaitable<std::expected<void, core::SystemError>> WorkspaceHandler::handle_stream(
    core::NodeId peer, endpoint::BiStream stream) const {
  return serve_workspace_stream(WorkspaceServices{sessions_, executor_, task_registry_},
                                std::move(peer), std::move(stream));
}

std::string WorkspaceHandler::debug_text() const { return handler_debug_text("WorkspaceHandler"); }

}  // namespace zinq::network
