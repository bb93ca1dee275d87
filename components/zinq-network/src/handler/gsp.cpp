/*
 * Serves graph-store requests (get, head, put, post, delete) that arrive one per bidirectional
 * stream. A stream's first frame is decoded, its caller resolved and its task admitted, and then
 * the injected executor runs the operation under a heartbeat. Upload bytes reach the executor
 * through a bounded channel filled by a detached pump, while a download follows the response frame
 * as raw bytes on the same stream. The send half is shared by the heartbeat and the final writer,
 * so writers here take its lock first. The task record is closed before the response is written.
 */
#include "zinq/network/gsp_handler.hpp"

#include <asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "executors.hpp"
#include "handler/request_accept.hpp"
#include "handler/request_service.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/network/heartbeat.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/runtime/channel.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/runtime/task_context.hpp"
#include "zinq/task/forward.hpp"
#include "zinq/task/registry.hpp"
#include "zinq/telemetry/log.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every awaitable below is made in a statement of its own before it is awaited: g++ 12
// destroys the temporaries of a call inside a co_await expression twice.

namespace zinq::network {

// Builds the text BodyPump sends as its last piece when an upload is too big; a limit of 1024
// gives "upload larger than the limit of 1024 bytes".
std::string gsp_upload_limit_text(std::uint64_t limit) {
  return "upload larger than the limit of " + std::to_string(limit) + " bytes";
}

namespace {

using detail::ServiceOutcome;
using protocol::GraphStoreOperation;
using protocol::GraphStoreResponse;
using protocol::MessageType;
using telemetry::field;
using SharedSend = std::shared_ptr<task::SharedSendStream>;

// The pieces a document is handed on in, and how many may wait in the channel: a slow
// writer holds the client back through flow control instead of piling up the document here.
constexpr std::size_t kBodyPieceBytes = 65'536;
// With full pieces at most 16 * 65,536 = 1,048,576 bytes wait in the channel, besides the piece
// the pump is trying to send.
constexpr std::size_t kBodyPiecesQueued = 16;
// A download reuses one buffer of this size, so the copy's memory does not grow with the graph.
constexpr std::size_t kGetCopyBytes = 65'536;

// What one stream needs from the handler, passed by value so that the coroutine frame owns its
// copies and never refers back to a GspHandler that may be gone.
struct GspServices {
  SessionStore sessions;
  std::shared_ptr<GraphStoreExecutor> executor;
  std::shared_ptr<task::TaskRegistry> registry;
  GspSettings settings;
  ScheduleFactory schedules;
};

std::string_view operation_name(GraphStoreOperation op) {
  switch (op) {
    case GraphStoreOperation::Get: return "Get";
    case GraphStoreOperation::Head: return "Head";
    case GraphStoreOperation::Put: return "Put";
    case GraphStoreOperation::Post: return "Post";
    case GraphStoreOperation::Delete: return "Delete";
  }
  // Reached only for a value outside the named operations; the result is used for logging alone.
  return "Get";
}

// The label serves the log lines and stands in for a source the request does not name.
std::string graph_label(const protocol::GraphStoreRequest& request) {
  return request.graph_iri.value_or("(default)");
}

// Sets only the error and its optional code; the other fields keep the record's defaults.
GraphStoreResponse failed_response(std::string error, std::optional<std::string> code = std::nullopt) {
  GraphStoreResponse out;
  out.error = std::move(error);
  out.error_code = std::move(code);
  return out;
}

// The response frame; one that would not fit a frame becomes a failure that does.
std::vector<std::uint8_t> response_frame(GraphStoreResponse response) {
  // A document never travels inside the response frame; a graph that is returned follows it as
  // stream bytes.
  response.triples.reset();
  auto frame = protocol::encode_frame(MessageType::GraphStoreResponse, response);
  if (frame && detail::fits_one_frame(*frame)) return std::move(*frame);
  // Two cases end here: the encoding worked but is too large, which reports its size, or the
  // encoding itself failed, which reports the encoder's message.
  std::string message = frame ? detail::too_large_message(frame->size()) : frame.error().message;
  // The replacement is expected to encode, as value() throws if it does not.
  return protocol::encode_frame(MessageType::GraphStoreResponse,
                                failed_response(std::move(message), std::string(detail::kInternal)))
      .value();
}

// Sends a response that has no body after it. The stream is taken by reference, so the caller must
// keep its shared pointer until this has been awaited.
asio::awaitable<ServiceOutcome> answer(task::SharedSendStream& send, GraphStoreResponse response) {
  const std::vector<std::uint8_t> frame = response_frame(std::move(response));
  auto locking = send.lock.lock();
  // The guard lives to the end of the coroutine, which keeps other lock holders from writing
  // between the response and the end of the stream.
  auto guard = co_await std::move(locking);
  auto writing = detail::write_last_frame(send.stream, frame);
  co_return co_await std::move(writing);
}

// The rest of the stream, handed on in pieces. It ends with the stream's end (its sender
// dropped), with the text of a failed read, or with the limit's text once the document
// passes the limit; a receiver that stopped listening (the write failed early) ends it too.
// Either way the client is told to stop sending. One member coroutine whose loop keeps its
// state in the object (g++ 12 mishandles locals of a loop body spanning co_await).
struct BodyPump {
  std::shared_ptr<endpoint::RecvStream> recv;
  runtime::Sender<GraphStorePayloadPiece> out;
  std::uint64_t limit = 0;
  // Bytes received so far, including the piece being checked against the limit.
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kBodyPieceBytes);

  asio::awaitable<void> run() {
    for (;;) {
      auto reading = recv->read_some(buffer);
      auto got = co_await std::move(reading);
      if (!got) {
        // The failure travels as a piece, because merely dropping the sender would look like a
        // complete document.
        GraphStorePayloadPiece failure(std::unexpected("failed to read GSP request body: " + got.error().text));
        auto sending = out.send(std::move(failure));
        auto sent = co_await std::move(sending);
        (void)sent;
        co_return;
      }
      // A read of zero bytes is the regular end; no marker is sent, and the channel closes when
      // the pump object is destroyed.
      if (*got == 0) co_return;
      total += *got;
      // The check comes before the piece is handed on. With a limit of 100,000 and full reads, the
      // first 65,536 bytes pass, the second read makes 131,072 and is replaced by the error. A
      // document of exactly the limit passes. The receiver may therefore already hold earlier
      // pieces when the error arrives.
      if (total > limit) {
        recv->stop(0);
        GraphStorePayloadPiece failure(std::unexpected(gsp_upload_limit_text(limit)));
        auto sending = out.send(std::move(failure));
        auto sent = co_await std::move(sending);
        (void)sent;
        co_return;
      }
      // The bytes are copied into a string of their own, since the next read overwrites the
      // buffer.
      GraphStorePayloadPiece piece(std::string(reinterpret_cast<const char*>(buffer.data()), *got));
      auto sending = out.send(std::move(piece));
      auto sent = co_await std::move(sending);
      if (!sent) {
        recv->stop(0);
        co_return;
      }
    }
  }
};

// Keeps the pump alive in its own frame while run(), which holds only a plain `this`, is
// suspended. When it ends, the last reference goes and the sender with it, which is what closes
// the channel.
asio::awaitable<void> pump_body(std::shared_ptr<BodyPump> pump) {
  auto running = pump->run();
  co_await std::move(running);
}

// The document of a write: the inline `triples`, or the rest of the stream.
GraphStorePayload write_body(const GspServices& s, const asio::any_io_executor& executor,
                             protocol::GraphStoreRequest& request, endpoint::RecvStream recv) {
  // The channel is used for inline documents too, so the executor reads both kinds of write in the
  // same way.
  auto [tx, rx] = runtime::make_channel<GraphStorePayloadPiece>(kBodyPiecesQueued);
  if (request.triples) {
    // The stream is released unread.
    std::string text = std::move(*request.triples);
    // A moved-from optional still counts as engaged; the reset makes the request that goes on to
    // the executor carry no document.
    request.triples.reset();
    // The channel is new and has room for 16 pieces, so try_send need not wait. Empty text sends
    // no piece: the receiver then sees only the end, which comes when tx is destroyed on return.
    if (!text.empty()) (void)tx.try_send(GraphStorePayloadPiece(std::move(text)));
    // rx is a structured binding, which a return does not move implicitly.
    return std::move(rx);
  }
  auto pump = std::make_shared<BodyPump>(BodyPump{std::make_shared<endpoint::RecvStream>(std::move(recv)),
                                                  std::move(tx), s.settings.max_upload_bytes});
  // The pump has to run beside the executor. Awaited here it would stall once 16 pieces were
  // queued, because the receiver is handed over only after this function returns.
  runtime::spawn_detached(executor, pump_body(std::move(pump)));
  return std::move(rx);
}

// The executor's answer. An executor answers every request; one that throws all the same is
// answered as an internal failure rather than leaving the stream without an answer.
struct ExecutorCall {
  // Must not be null: dispatch() calls through it unchecked, and the catch clauses in run() do not
  // cover a null dereference.
  std::shared_ptr<GraphStoreExecutor> executor;
  // Moved out by dispatch(), as are the caller and the payload, so one object serves a single
  // call.
  protocol::GraphStoreRequest request;
  RequestCaller caller;
  // Must be set for Put and Post, where dispatch() dereferences it without a check; the other
  // operations never touch it.
  std::optional<GraphStorePayload> payload;

  asio::awaitable<GraphStoreRead> run() {
    std::string failure;
    try {
      auto dispatching = dispatch();
      // Awaiting inside the try block is what brings exceptions from a suspended executor
      // coroutine here, along with those thrown while the call is being made.
      co_return co_await std::move(dispatching);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    ZINQ_ERROR(GSP_HANDLER_TARGET, "graph-store executor failed", field("error", failure));
    co_return GraphStoreRead{failed_response("graph-store executor failed: " + failure,
                                             std::string(detail::kInternal)),
                             nullptr};
  }

  // Picks the executor method and brings the results to one type. Only Get can return a body; the
  // others are wrapped with a null one. The operation is read before the request is moved away.
  asio::awaitable<GraphStoreRead> dispatch() {
    switch (request.operation) {
      case GraphStoreOperation::Get: {
        auto reading = executor->get(std::move(request), std::move(caller));
        co_return co_await std::move(reading);
      }
      case GraphStoreOperation::Head: {
        auto probing = executor->head(std::move(request), std::move(caller));
        GraphStoreResponse answered = co_await std::move(probing);
        co_return GraphStoreRead{std::move(answered), nullptr};
      }
      case GraphStoreOperation::Put: {
        auto writing = executor->put(std::move(request), std::move(*payload), std::move(caller));
        GraphStoreResponse answered = co_await std::move(writing);
        co_return GraphStoreRead{std::move(answered), nullptr};
      }
      case GraphStoreOperation::Post: {
        auto writing = executor->post(std::move(request), std::move(*payload), std::move(caller));
        GraphStoreResponse answered = co_await std::move(writing);
        co_return GraphStoreRead{std::move(answered), nullptr};
      }
      case GraphStoreOperation::Delete: {
        auto removing = executor->delete_graph(std::move(request), std::move(caller));
        GraphStoreResponse answered = co_await std::move(removing);
        co_return GraphStoreRead{std::move(answered), nullptr};
      }
    }
    // Reached only when the operation matches no case above; the client gets an error without a
    // code.
    co_return GraphStoreRead{failed_response("unknown graph-store operation"), nullptr};
  }
};

// Holds the shared call in its own frame, so the object outlives the member coroutine that works
// on it.
asio::awaitable<GraphStoreRead> call_executor(std::shared_ptr<ExecutorCall> call) {
  auto running = call->run();
  co_return co_await std::move(running);
}

// Success is judged differently by kind: Get and Delete go by the success flag, Put and Post by
// the absence of an error. Head logs nothing.
void log_outcome(GraphStoreOperation op, const std::string& graph, const std::string& source,
                 const GraphStoreResponse& response) {
  switch (op) {
    case GraphStoreOperation::Get:
      if (response.success) {
        ZINQ_INFO(GSP_HANDLER_TARGET, "GSP GET OK", field("graph", graph));
      } else {
        ZINQ_WARN(GSP_HANDLER_TARGET, "GSP GET: graph not found", field("graph", graph));
      }
      return;
    case GraphStoreOperation::Head:
      return;
    case GraphStoreOperation::Put:
    case GraphStoreOperation::Post: {
      const bool put = op == GraphStoreOperation::Put;
      const std::string word = put ? "PUT" : "POST";
      if (!response.error) {
        // A count the executor left out is logged as 0.
        const std::uint64_t quads = response.quad_count.value_or(0);
        if (put) {
          ZINQ_INFO(GSP_HANDLER_TARGET, "GSP PUT OK", field("operation", word), field("source", source),
                    field("quad_count", quads), field("created", response.created));
        } else {
          ZINQ_INFO(GSP_HANDLER_TARGET, "GSP POST OK", field("operation", word), field("source", source),
                    field("quad_count", quads), field("created", response.created));
        }
      } else if (put) {
        ZINQ_ERROR(GSP_HANDLER_TARGET, "GSP PUT failed", field("operation", word), field("source", source),
                   field("error", *response.error));
      } else {
        ZINQ_ERROR(GSP_HANDLER_TARGET, "GSP POST failed", field("operation", word), field("source", source),
                   field("error", *response.error));
      }
      return;
    }
    case GraphStoreOperation::Delete:
      if (response.success) {
        ZINQ_INFO(GSP_HANDLER_TARGET, "GSP DELETE OK", field("graph", graph));
      } else {
        ZINQ_WARN(GSP_HANDLER_TARGET, "GSP DELETE: graph not found", field("graph", graph));
      }
      return;
  }
}

// The failure the task of a request ends with: a write's or a delete's error; reads end done.
std::optional<std::string> task_failure(GraphStoreOperation op, const GraphStoreResponse& response) {
  if (op == GraphStoreOperation::Get || op == GraphStoreOperation::Head) return std::nullopt;
  // Deleting a graph that does not exist counts as done. The case is recognised by its exact error
  // text, so an executor that words it differently has its task recorded as failed.
  if (op == GraphStoreOperation::Delete && !response.success &&
      response.error.value_or("") == "graph not found") {
    return std::nullopt;
  }
  // Empty when the response carries no error, which ends the task as done.
  return response.error;
}

// The serialised graph after the response, through one buffer, the stream's lock held
// throughout. The stream is finished only when the whole body went out; a body that fails
// resets it.
struct BodyCopy {
  std::unique_ptr<DownloadBody> body;
  SharedSend send;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kGetCopyBytes);

  asio::awaitable<ServiceOutcome> run(std::vector<std::uint8_t> frame) {
    auto locking = send->lock.lock();
    auto guard = co_await std::move(locking);
    // Written without ending the stream, unlike in answer(), because the body bytes still have to
    // follow.
    auto writing = endpoint::write_frame_bytes(send->stream, frame);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(detail::protocol_failure(std::move(written.error().message)));
    for (;;) {
      auto reading = body->read_some(buffer);
      auto got = co_await std::move(reading);
      if (!got) {
        // Finishing would make the cut body look complete.
        send->stream.reset(GSP_BODY_FAILED);
        co_return std::unexpected(detail::protocol_failure("failed to stream GET response body: " + got.error()));
      }
      if (*got == 0) break;
      // Only the bytes just read are sent; the rest of the buffer may hold data from an earlier,
      // longer read.
      auto copying = send->stream.write_all(std::span<const std::uint8_t>(buffer.data(), *got));
      auto copied = co_await std::move(copying);
      if (!copied) {
        co_return std::unexpected(
            detail::protocol_failure("failed to stream GET response body: " + copied.error().text));
      }
    }
    // Releases the source of the body before waiting for the stream to finish.
    body.reset();
    auto finishing = send->stream.finish();
    auto finished = co_await std::move(finishing);
    (void)finished;
    co_return ServiceOutcome();
  }
};

// Takes one stream from its first frame to its last byte. The order matters: admission comes
// before any upload is read, the payload is split off before the request is moved, and the task is
// ended before the response goes out. An error returned from here is for the caller to report;
// failures the client should see are sent as responses.
asio::awaitable<ServiceOutcome> serve_gsp_stream(GspServices s, core::NodeId peer, endpoint::BiStream stream) {
  const asio::any_io_executor executor = detail::shared_executor(co_await asio::this_coro::executor);
  const task::TaskId task_id = task::new_task_id();
  // Shared because the heartbeat wrapper, answer() and BodyCopy all work on the same send half.
  const SharedSend send = std::make_shared<task::SharedSendStream>(std::move(stream.send));
  auto reading = endpoint::read_frame(stream.recv);
  auto first = co_await std::move(reading);
  if (!first) co_return std::unexpected(detail::protocol_failure(std::move(first.error().message)));
  // A readable frame of the wrong type gets a response, while an unreadable frame or an
  // undecodable request ends the stream's service with an error and no response frame.
  if (first->type != MessageType::GraphStoreRequest) {
    GraphStoreResponse wrong =
        failed_response("expected GraphStoreRequest, got " + std::string(protocol::message_type_name(first->type)));
    auto answering = answer(*send, std::move(wrong));
    co_return co_await std::move(answering);
  }
  auto request = protocol::decode_graph_store_request(first->payload);
  if (!request) {
    co_return std::unexpected(
        detail::protocol_failure("failed to decode GraphStoreRequest: " + request.error().to_string()));
  }
  // The operation, graph and source are copied out now, since the request is moved into the
  // executor call and they are needed afterwards for the log and the task's end.
  const GraphStoreOperation op = request->operation;
  const std::string graph = graph_label(*request);
  const std::string source = request->source.value_or(graph);
  ZINQ_INFO(GSP_HANDLER_TARGET, "GSP request", field("operation", operation_name(op)), field("graph", graph),
            field("content_type", request->content_type.value_or("(none)")),
            field("workspace", request->workspace_id.value_or("(active)")),
            field("async_mode", request->async_mode));

  // An unknown or expired token is no error here: the peer node is the caller then.
  std::optional<std::string> session_did;
  if (request->session_token) {
    SessionStore store = s.sessions;
    // A copy, so the request still carries its token when it reaches the executor.
    std::optional<std::string> token = request->session_token;
    auto looking = detail::lookup_caller(std::move(store), std::move(token));
    detail::CallerLookup found = co_await std::move(looking);
    if (found.known) session_did = std::move(found.did);
  }

  // True only if the registry kept a record for this task; it decides both whether the task id
  // scope is opened and whether end_task is called.
  bool recorded = false;
  // The registry is optional; without one, requests are served with no admission check.
  if (s.registry) {
    const bool read = op == GraphStoreOperation::Get || op == GraphStoreOperation::Head;
    std::optional<std::string> client = session_did;
    std::optional<std::string> workspace = request->workspace_id;
    auto admitting = detail::begin_task(*s.registry, task_id, read ? task::TaskKind::GspRead : task::TaskKind::GspWrite,
                                        peer, std::move(client), std::move(workspace));
    detail::TaskAdmission admission = co_await std::move(admitting);
    // A refused request is answered before write_body runs, so no pump is started and none of its
    // upload is read.
    if (admission.refusal) {
      GraphStoreResponse busy = failed_response(std::move(*admission.refusal), std::string(detail::kServerBusy));
      auto answering = answer(*send, std::move(busy));
      co_return co_await std::move(answering);
    }
    recorded = admission.recorded;
  }

  std::optional<GraphStorePayload> payload;
  if (op == GraphStoreOperation::Put || op == GraphStoreOperation::Post) {
    // Filled in after the request was logged, so the log shows "(none)" where the client sent no
    // type.
    if (!request->content_type) request->content_type = std::string(GSP_DEFAULT_CONTENT_TYPE);
    // Has to run before the request is moved into the call, because it takes the inline triples
    // out of it. Only writes give up the receive half.
    payload.emplace(write_body(s, executor, *request, std::move(stream.recv)));
  }
  auto call = std::make_shared<ExecutorCall>(ExecutorCall{
      s.executor, std::move(*request),
      RequestCaller{session_did ? session_did : std::optional<std::string>(peer.did()), peer},
      std::move(payload)});
  std::optional<GraphStoreRead> outcome;
  {
    // The scope covers just the awaited call, and the inner block closes it before the outcome is
    // logged and the task ended.
    std::optional<runtime::TaskIdScope> scope;
    if (recorded) scope.emplace(task_id.str());
    asio::awaitable<GraphStoreRead> running = call_executor(call);
    auto beating = with_stream_heartbeat(std::move(running), send, s.schedules);
    outcome.emplace(co_await std::move(beating));
  }
  // Drops this function's reference to the call before the response, which may be long, is
  // written.
  call.reset();
  GraphStoreResponse& response = outcome->response;
  response.triples.reset();
  // Tells the client whether bytes follow the frame, replacing whatever the executor set. A body
  // that comes with a failed response is not sent.
  response.has_stream_data = op == GraphStoreOperation::Get && response.success && outcome->body != nullptr;
  log_outcome(op, graph, source, response);
  if (recorded) {
    std::optional<std::string> failure = task_failure(op, response);
    // The record closes on the executor's result alone; a later failure to write the response or
    // copy the body does not change it.
    auto ending = detail::end_task(*s.registry, task_id, std::move(failure));
    co_await std::move(ending);
  }
  if (!response.has_stream_data) {
    auto answering = answer(*send, std::move(response));
    co_return co_await std::move(answering);
  }
  auto copy = std::make_shared<BodyCopy>(BodyCopy{std::move(outcome->body), send});
  // `response` refers into `outcome`, which is still alive here; only its body was moved out
  // above.
  std::vector<std::uint8_t> frame = response_frame(std::move(response));
  auto copying = copy->run(std::move(frame));
  co_return co_await std::move(copying);
}

struct GspLogNames {
  static constexpr std::string_view target = GSP_HANDLER_TARGET;
  static constexpr std::string_view stream_error = "GSP stream error";
  static constexpr std::string_view accepted = "accepted GSP connection";
};

// Takes the handler by value, so the loop keeps working on its own copy even if the original is
// destroyed while the connection is open.
asio::awaitable<void> gsp_accept_loop(GspHandler handler, endpoint::Connection connection) {
  const std::string remote = core::node_id_to_hex(connection.remote_node_id());
  ZINQ_INFO(GSP_HANDLER_TARGET, "accepted GSP connection", field("remote", remote),
            field("protocol", GSP_ALPN));
  const asio::any_io_executor executor = detail::shared_executor(co_await asio::this_coro::executor);
  // The work is done in the condition: each pass awaits one dispatch, and the first false ends the
  // loop.
  while (co_await detail::dispatch_request_stream<GspLogNames, GspHandler>(handler, connection, executor)) {
  }
}

}  // namespace

// The task registry may be null, the executor may not.
GspHandler::GspHandler(SessionStore sessions, std::shared_ptr<GraphStoreExecutor> executor,
                       std::shared_ptr<task::TaskRegistry> task_registry, GspSettings settings,
                       ScheduleFactory schedules)
    : sessions_(std::move(sessions)),
      executor_(std::move(executor)),
      task_registry_(std::move(task_registry)),
      settings_(settings),
      schedules_(std::move(schedules)) {}

// Not a coroutine itself: *this is copied during the call, so the returned awaitable does not
// depend on the handler's lifetime.
asio::awaitable<void> GspHandler::accept(endpoint::Connection connection) {
  return gsp_accept_loop(*this, std::move(connection));
}

// Copies the handler's members into the coroutine's arguments before returning, so here too the
// awaitable may outlive the handler.
asio::awaitable<std::expected<void, core::SystemError>> GspHandler::handle_stream(
    core::NodeId peer, endpoint::BiStream stream) const {
  return serve_gsp_stream(GspServices{sessions_, executor_, task_registry_, settings_, schedules_},
                          std::move(peer), std::move(stream));
}

std::string GspHandler::debug_text() const { return handler_debug_text("GspHandler"); }

}  // namespace zinq::network
