/*
 * Serves task management requests, one request and one answer per stream. accept() runs the shared
 * accept loop, which hands each stream to serve_task_stream through TaskStreams. There a frame is
 * read, decoded and checked, its session token is resolved to a caller, and the executor's
 * response is written as the last frame. Streams share one State through a shared pointer.
 */
#include "zinq/network/task_handler.hpp"

#include <utility>

#include "handler/request_accept.hpp"
#include "handler/request_service.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/task.hpp"
#include "zinq/task/executor.hpp"
#include "zinq/telemetry/log.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network {

// Held jointly by the handler and its streams, so a stream in progress keeps the executor and
// policy alive after the handler is gone.
struct TaskHandler::State {
  std::shared_ptr<task::TaskExecutor> executor;
  OperatorPolicy operators;
};

namespace {

using detail::ServiceOutcome;
using protocol::MessageType;
using protocol::TaskResponse;
using TaskServiceState = TaskHandler::State;
using telemetry::field;

// Built outside the coroutines: g++ 12 destroys the temporaries of a braced initializer inside
// a coroutine twice.
TaskResponse wrong_frame_answer(MessageType got) {
  return TaskResponse{1, protocol::TaskResult{protocol::TaskResult::Error{
                             std::string(detail::kProtocolErrorCode),
                             "expected TaskRequest, got "
                                 + std::string(protocol::message_type_name(got))}}};
}

// The operator test comes first, so an operator who also has a DID acts as node operator and the
// DID is not passed on.
task::TaskCaller task_caller(const NodeCaller& caller) {
  if (caller.is_operator) return task::TaskCaller::node_operator();
  if (caller.did) return task::TaskCaller::user(*caller.did);
  return task::TaskCaller::anonymous();
}

asio::awaitable<ServiceOutcome> write_task_answer(endpoint::SendStream& send,
    const TaskResponse& response) {
  // If encoding fails, nothing is written and the client gets no answer; the error goes back to
  // the accept loop to be logged.
  auto frame = protocol::encode_frame(MessageType::TaskResponse, response);
  if (!frame) co_return std::unexpected(detail::protocol_failure(std::move(frame.error().message)));
  auto writing = detail::write_last_frame(send, *frame);
  co_return co_await std::move(writing);
}

// State is taken by value so that it outlives every suspension below.
asio::awaitable<ServiceOutcome> serve_task_stream(std::shared_ptr<TaskServiceState> s,
    core::NodeId peer,
                                                  endpoint::BiStream stream) {
  auto reading = endpoint::read_frame(stream.recv);
  auto first = co_await std::move(reading);
  if (!first) co_return std::unexpected(detail::protocol_failure(std::move(first.error().message)));
  // A wrong frame type is answered on the stream, and once that answer is written the outcome is
  // success, so no stream error is logged. Unreadable or undecodable requests instead return an
  // error without an answer.
  if (first->type != MessageType::TaskRequest) {
    const TaskResponse wrong = wrong_frame_answer(first->type);
    auto writing = write_task_answer(stream.send, wrong);
    co_return co_await std::move(writing);
  }
  auto request = protocol::decode_task_request(first->payload);
  if (!request) {
    co_return std::unexpected(
        detail::protocol_failure("task request decode failed: " + request.error().to_string()));
  }
  // Checked before the token is resolved or the executor runs; a bad id is reported with the same
  // prefix as a decode failure.
  if (auto ids = task::check_task_request_ids(*request); !ids) {
    co_return std::unexpected(detail::protocol_failure("task request decode failed: "
        + ids.error().to_string()));
  }
  {
    const std::string operation = protocol::diagnostic_text(request->operation);
    ZINQ_DEBUG(TASK_HANDLER_TARGET, "task management request", field("operation", operation));
  }
  std::optional<std::string> token = std::move(request->session_token);
  // Moving from an optional leaves it engaged with a moved-from string. The reset makes it empty,
  // so the executor receives a request with no token at all.
  request->session_token.reset();
  auto resolving = resolve_node_caller(s->operators, std::move(peer), std::move(token));
  const NodeCaller caller = co_await std::move(resolving);
  auto answering = s->executor->handle_task_request(std::move(*request), task_caller(caller));
  const TaskResponse response = co_await std::move(answering);
  // The writer takes the response by reference, so it stays a local of this coroutine until the
  // write completes.
  auto writing = write_task_answer(stream.send, response);
  co_return co_await std::move(writing);
}

// The task service's exchange for the shared accept loop (copied per stream; its state is
// shared).
struct TaskStreams {
  std::shared_ptr<TaskServiceState> state;

  // Not a coroutine itself: it copies the state pointer into the awaitable it returns, which then
  // no longer needs this object.
  asio::awaitable<ServiceOutcome> handle_stream(core::NodeId peer,
                                                endpoint::BiStream stream) const {
    return serve_task_stream(state, std::move(peer), std::move(stream));
  }
};

struct TaskLogNames {
  static constexpr std::string_view target = TASK_HANDLER_TARGET;
  static constexpr std::string_view stream_error = "task stream error";
  static constexpr std::string_view accepted = "task handler accepted connection";
};

}  // namespace

TaskHandler::TaskHandler(std::shared_ptr<task::TaskExecutor> executor, OperatorPolicy operators)
    : state_(std::make_shared<State>(State{std::move(executor), std::move(operators)})) {}

TaskHandler::~TaskHandler() = default;

// The loop receives its own copy of the state pointer, so the returned awaitable does not use
// `this`. It completes when the connection yields no more streams, though stream tasks already
// started may still be running.
asio::awaitable<void> TaskHandler::accept(endpoint::Connection connection) {
  return detail::request_accept_loop<TaskLogNames>(TaskStreams{state_}, std::move(connection));
}

std::string TaskHandler::debug_text() const { return handler_debug_text("TaskHandler"); }

}  // namespace zinq::network
