/*
 * Serves a peer's transaction requests, one request frame and at most one response frame per
 * stream. handle_stream hands copies of the handler's parts to serve_transaction_stream, which
 * decodes the request, resolves the caller from the session token, asks the task registry for
 * admission, runs the executor and writes the answer. Refusals go back on the same stream as error
 * responses, while a frame that cannot be read or decoded ends the stream with an error and no
 * response. When a task was recorded, its record is ended after the answer's frame is built and
 * before that frame is written.
 */
#include "zinq/network/transaction_handler.hpp"

#include <exception>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "handler/request_accept.hpp"
#include "handler/request_service.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/task/registry.hpp"
#include "zinq/telemetry/log.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every awaitable below is made in a statement of its own before it is awaited, and every
// value handed to a coroutine is named first: g++ 12 destroys such temporaries twice.

namespace zinq::network {

// The final return takes whatever alternative is not tested above it, so an operation added to the
// variant would be recorded as a rollback until it gets a line of its own here.
task::TaskKind transaction_task_kind(const protocol::TransactionOperation& operation) {
  using Op = protocol::TransactionOperation;
  using K = task::TaskKind;
  return std::visit(
      []<class A>(const A&) -> K {
        if constexpr (std::is_same_v<A, Op::Begin>) return K::TransactionBegin;
        if constexpr (std::is_same_v<A, Op::Statement>) return K::TransactionStatement;
        if constexpr (std::is_same_v<A, Op::Commit>) return K::TransactionCommit;
        return K::TransactionRollback;
      },
      operation.value);
}

namespace {

using detail::ServiceOutcome;
using protocol::MessageType;
using protocol::TransactionResponse;
using telemetry::field;

// Passed by value into the serving coroutine, whose frame then shares ownership of the executor
// and the registry until the request is done. A null registry means that requests run without
// admission and without a task record.
struct TransactionServices {
  SessionStore sessions;
  std::shared_ptr<TransactionExecutor> executor;
  std::shared_ptr<task::TaskRegistry> registry;
};

// Gives the text for the task record, or nullopt when the response is not an error. The pointer
// form of get_if yields null for another alternative instead of throwing.
std::optional<std::string> error_message(const TransactionResponse& response) {
  using Error = protocol::ResultOf<protocol::TransactionPayload>::Error;
  const auto* error = std::get_if<Error>(&response.result.value);
  if (error == nullptr) return std::nullopt;
  return error->value.message;
}

// Takes the response by reference because it may replace it: if the frame cannot be encoded or is
// too large, the response becomes the error that is sent instead. The caller reads it again
// afterwards to record the same outcome the peer sees.
std::vector<std::uint8_t> answer_frame(TransactionResponse& response) {
  auto frame = protocol::encode_frame(MessageType::TransactionResponse, response);
  if (frame && detail::fits_one_frame(*frame)) return std::move(*frame);
  // Two failures meet here: a frame that was encoded but is too large is described by its size,
  // and one that was not encoded by the encoder's own message.
  std::string message = frame ? detail::too_large_message(frame->size()) : frame.error().message;
  ZINQ_WARN(TRANSACTION_HANDLER_TARGET, "transaction response does not fit a frame", field("error", message));
  response = transaction_error_response(response.version, std::string(detail::kInternal), std::move(message));
  // The size is not tested again, and value() would throw if even this short error could not be
  // encoded.
  return protocol::encode_frame(MessageType::TransactionResponse, response).value();
}

// Holds the response in its own frame, but only borrows the send stream, so the stream must
// outlive the await. The callers below await it at once, with the stream in their own frame.
asio::awaitable<ServiceOutcome> answer(endpoint::SendStream& send, TransactionResponse response) {
  const std::vector<std::uint8_t> frame = answer_frame(response);
  auto writing = detail::write_last_frame(send, frame);
  co_return co_await std::move(writing);
}

asio::awaitable<TransactionResponse> call_executor(std::shared_ptr<TransactionExecutor> executor,
                                                   protocol::TransactionRequest request,
                                                   std::optional<std::string> caller) {
  // Copied now because the request is moved into the executor below, and the error response still
  // needs its version.
  const std::uint32_t version = request.version;
  std::string failure;
  try {
    // The call itself is inside the try as well as the await, so an executor that throws before it
    // returns an awaitable is answered in the same way as one that throws while running.
    auto running = executor->execute_transaction_request(std::move(request), std::move(caller));
    co_return co_await std::move(running);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  ZINQ_ERROR(TRANSACTION_HANDLER_TARGET, "transaction executor failed", field("error", failure));
  co_return transaction_error_response(version, std::string(detail::kInternal),
                                       "transaction executor failed: " + failure);
}

// The caller is checked before admission, so a request without a valid session neither takes a
// task nor reaches the executor.
asio::awaitable<ServiceOutcome> serve_transaction_stream(TransactionServices s, core::NodeId peer,
                                                         endpoint::BiStream stream) {
  auto reading = endpoint::read_frame(stream.recv);
  auto first = co_await std::move(reading);
  if (!first) co_return std::unexpected(detail::protocol_failure(std::move(first.error().message)));
  if (first->type != MessageType::TransactionRequest) {
    // No request has been decoded yet, so there is no version to echo and the answer uses 1.
    TransactionResponse wrong = transaction_error_response(
        1, std::string(detail::kProtocolErrorCode),
        "expected TransactionRequest, got " + std::string(protocol::message_type_name(first->type)));
    auto answering = answer(stream.send, std::move(wrong));
    co_return co_await std::move(answering);
  }
  auto request = protocol::decode_transaction_request(first->payload);
  if (!request) {
    co_return std::unexpected(
        detail::protocol_failure("transaction request decode failed: " + request.error().to_string()));
  }
  const std::uint32_t version = request->version;

  std::optional<std::string> caller;
  // Without a token the lookup is skipped and the caller stays empty, which leads to the same
  // refusal as an unknown session.
  if (request->session_token) {
    SessionStore store = s.sessions;
    std::optional<std::string> token = request->session_token;
    auto looking = detail::lookup_caller(std::move(store), std::move(token));
    detail::CallerLookup found = co_await std::move(looking);
    // Being known is not enough: a lookup that is known but carries no did leaves the caller empty
    // too, and the request is refused below.
    if (found.known) caller = std::move(found.did);
  }
  if (!caller) {
    TransactionResponse refused = transaction_error_response(version, std::string(detail::kUnauthorized),
                                                             std::string(detail::kInvalidSession));
    auto answering = answer(stream.send, std::move(refused));
    co_return co_await std::move(answering);
  }
  {
    const std::string operation = protocol::transaction_request_text(*request);
    ZINQ_DEBUG(TRANSACTION_HANDLER_TARGET, "transaction request", field("caller", *caller),
               field("operation", operation));
  }

  const task::TaskId task_id = task::new_task_id();
  // Becomes true only after a registry admitted and recorded the task, so it also guards the
  // dereference of the registry when the task is ended.
  bool recorded = false;
  if (s.registry) {
    std::optional<std::string> client = caller;
    // The generic lambda has to compile for each alternative, so a new transaction operation needs
    // a workspace_id as well.
    std::optional<std::string> workspace = std::visit(
        [](const auto& op) -> std::optional<std::string> { return op.workspace_id.urn(); },
        request->operation.value);
    auto admitting = detail::begin_task(*s.registry, task_id, transaction_task_kind(request->operation), peer,
                                        std::move(client), std::move(workspace));
    detail::TaskAdmission admission = co_await std::move(admitting);
    // A refused task returns from here, so the executor is not run and end_task is not called for
    // it.
    if (admission.refusal) {
      TransactionResponse busy = transaction_error_response(version, std::string(detail::kServerBusy),
                                                            std::move(*admission.refusal));
      auto answering = answer(stream.send, std::move(busy));
      co_return co_await std::move(answering);
    }
    recorded = admission.recorded;
  }

  std::optional<std::string> who = caller;
  // The request is moved away here and must not be read below this line.
  auto running = call_executor(s.executor, std::move(*request), std::move(who));
  TransactionResponse response = co_await std::move(running);
  // Built before the task is ended, since building it can turn success into failure. If the
  // executor succeeds with a response too large for a frame, the response is now an error, and
  // error_message records that text.
  const std::vector<std::uint8_t> frame = answer_frame(response);
  if (recorded) {
    std::optional<std::string> failure = error_message(response);
    auto ending = detail::end_task(*s.registry, task_id, std::move(failure));
    co_await std::move(ending);
  }
  // The result of the write is the outcome of the stream; a failed write does not change the task
  // record, which has already ended.
  auto writing = detail::write_last_frame(stream.send, frame);
  co_return co_await std::move(writing);
}

struct TransactionLogNames {
  static constexpr std::string_view target = TRANSACTION_HANDLER_TARGET;
  static constexpr std::string_view stream_error = "transaction stream error";
  static constexpr std::string_view accepted = "transaction handler accepted connection";
};

}  // namespace

// The registry may be null, but the executor is called without a null test and must be set.
TransactionHandler::TransactionHandler(SessionStore sessions, std::shared_ptr<TransactionExecutor> executor,
                                       std::shared_ptr<task::TaskRegistry> task_registry)
    : sessions_(std::move(sessions)), executor_(std::move(executor)), task_registry_(std::move(task_registry)) {}

asio::awaitable<void> TransactionHandler::accept(endpoint::Connection connection) {
  return detail::request_accept_loop<TransactionLogNames>(*this, std::move(connection));
}

// The coroutine receives copies of the members and does not refer back to the handler once this
// call has returned.
asio::awaitable<std::expected<void, core::SystemError>> TransactionHandler::handle_stream(
    core::NodeId peer, endpoint::BiStream stream) const {
  return serve_transaction_stream(TransactionServices{sessions_, executor_, task_registry_}, std::move(peer),
                                  std::move(stream));
}

std::string TransactionHandler::debug_text() const { return handler_debug_text("TransactionHandler"); }

}  // namespace zinq::network
