/*
 * Serves blob transfers: a stream opens with one BlobRequest frame for a get or a put, and the
 * blob's bytes travel in a separate length-prefixed raw frame. For a get the answer frame goes out
 * first and the raw frame follows it; for a put the raw frame is read after the request and the
 * answer comes last. The session lookup and the task registry's admission run before either, so a
 * refused put is answered without its body being read. Storage is left to the BlobExecutor, whose
 * failures and exceptions both become error answers.
 */
#include "zinq/network/blob_handler.hpp"

#include <exception>
#include <variant>

#include "handler/request_accept.hpp"
#include "handler/request_service.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/blob.hpp"
#include "zinq/task/registry.hpp"
#include "zinq/telemetry/log.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network {

// The decoder drives the loop: it hands out the buffer it wants filled, and filled() then reports
// a bad frame, a finished one, or that another round is needed.
asio::awaitable<std::expected<std::vector<std::uint8_t>, core::SystemError>> read_raw_frame(
    endpoint::RecvStream& recv) {
  protocol::FrameDecoder decoder(protocol::FrameKind::Raw);
  for (;;) {
    auto buffer = decoder.next_buffer();
    // An empty buffer skips the read but still reaches filled(), so a step that needs no bytes can
    // complete without waiting on the stream.
    if (!buffer.empty()) {
      auto read = co_await recv.read_exact(buffer);
      if (!read) co_return std::unexpected(detail::protocol_failure(decoder.stream_failed(read.error()).message));
    }
    auto done = decoder.filled();
    if (!done) co_return std::unexpected(detail::protocol_failure(std::move(done.error().message)));
    if (*done) co_return decoder.take_raw();
  }
}

// Sends the length header and then the bytes straight from the caller's memory, which must stay
// valid until the await ends. An empty span still sends its header. The size is narrowed to 32
// bits, so callers must bound it first, as run_get does with MAX_FRAME_SIZE: 4294967301 bytes
// would be announced as 5.
asio::awaitable<std::expected<void, core::SystemError>> write_raw_frame(endpoint::SendStream& send,
                                                                        std::span<const std::uint8_t> bytes) {
  const auto header = protocol::frame_header(static_cast<std::uint32_t>(bytes.size()));
  if (auto written = co_await send.write_all(header); !written) {
    co_return std::unexpected(detail::protocol_failure("failed to write raw frame length: " + written.error().text));
  }
  if (auto written = co_await send.write_all(bytes); !written) {
    co_return std::unexpected(detail::protocol_failure("failed to write raw frame payload: " + written.error().text));
  }
  co_return std::expected<void, core::SystemError>();
}

namespace {

using detail::ServiceOutcome;
using protocol::BlobOperation;
using protocol::BlobResponse;
using protocol::BlobResult;
using protocol::MessageType;
using telemetry::field;

// Passed by value into serve_blob_stream, so the executor and registry stay alive for as long as
// the stream is served. `registry` may be null, which turns off admission and recording;
// `executor` is used without a check and must be set.
struct BlobServices {
  SessionStore sessions;
  std::shared_ptr<BlobExecutor> executor;
  std::shared_ptr<task::TaskRegistry> registry;
};

// The version is echoed from the request, so that an error has the same version as a success
// would.
BlobResponse blob_error(std::uint32_t version, std::string code, std::string message) {
  return BlobResponse{version, {BlobResult::Error{std::move(code), std::move(message)}}};
}

// Answers are built outside the coroutines: g++ 12 destroys the temporaries of a braced
// initializer inside a coroutine twice.
BlobResponse get_ok(std::uint32_t version, std::string cid, BlobContent& got) {
  // Moves the content type and filename out of `got` but leaves the bytes in place, because
  // run_get still has to send them after this answer.
  return BlobResponse{version, {BlobResult::GetOk{std::move(cid), got.bytes.size(), std::move(got.content_type),
                                                  std::move(got.filename)}}};
}
BlobResponse put_ok(std::uint32_t version, BlobStored& stored) {
  return BlobResponse{version, {BlobResult::PutOk{std::move(stored.cid), stored.size, std::move(stored.content_type),
                                                  std::move(stored.filename)}}};
}
RequestCaller blob_caller(std::optional<std::string> did, const core::NodeId& peer) {
  return RequestCaller{std::move(did), peer};
}
BlobFailure thrown_failure(std::string text) { return BlobFailure{"STORE_ERROR", "blob executor failed: " + text}; }

// Leaves the send side open, unlike answer_and_finish: a get writes its raw frame after the
// answer, and serve_blob_stream finishes the stream once the operation is over.
asio::awaitable<ServiceOutcome> write_blob_answer(endpoint::SendStream& send, const BlobResponse& response) {
  auto frame = protocol::encode_frame(MessageType::BlobResponse, response);
  if (!frame) co_return std::unexpected(detail::protocol_failure(std::move(frame.error().message)));
  auto written = co_await endpoint::write_frame_bytes(send, *frame);
  if (!written) co_return std::unexpected(detail::protocol_failure(std::move(written.error().message)));
  co_return ServiceOutcome();
}

// An early answer: the frame, then the end of the send side.
asio::awaitable<ServiceOutcome> answer_and_finish(endpoint::SendStream& send, const BlobResponse& response) {
  auto frame = protocol::encode_frame(MessageType::BlobResponse, response);
  if (!frame) co_return std::unexpected(detail::protocol_failure(std::move(frame.error().message)));
  co_return co_await detail::write_last_frame(send, *frame);
}

// An executor that throws is answered as a storage failure rather than leaving the stream
// without an answer.
std::string thrown_text() {
  // A bare rethrow needs an exception being handled, so this may be called only from inside a
  // catch block; anywhere else it ends the process through std::terminate.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::awaitable<ServiceOutcome> run_get(const BlobServices& s, endpoint::SendStream& send, std::uint32_t version,
                                        BlobOperation::Get get, RequestCaller caller) {
  // `got` has to exist outside the try block and needs a value from the start. The placeholder is
  // replaced either by the executor's result or by the catch below.
  std::expected<BlobContent, BlobFailure> got = std::unexpected(thrown_failure("no answer"));
  try {
    // The cid is not moved, since the success answer still needs it; the other request fields are
    // used up here.
    got = co_await s.executor->get_blob(get.cid, std::move(get.filename), std::move(get.content_type),
                                        std::move(get.workspace_id), std::move(caller));
  } catch (...) {
    got = std::unexpected(thrown_failure(thrown_text()));
  }
  if (!got) {
    const BlobResponse failed = blob_error(version, std::move(got.error().code), std::move(got.error().message));
    co_return co_await write_blob_answer(send, failed);
  }
  // A raw frame holds at most this much, and every reader refuses more: say so before any
  // raw frame instead of sending one the client cannot take.
  if (got->bytes.size() > protocol::MAX_FRAME_SIZE) {
    // A blob of exactly MAX_FRAME_SIZE bytes is still sent, and one byte more takes this branch.
    const BlobResponse too_large =
        blob_error(version, std::string(kBlobTooLarge),
                   "blob too large for one raw frame: " + std::to_string(got->bytes.size()) + " bytes (max " +
                       std::to_string(protocol::MAX_FRAME_SIZE) + ")");
    co_return co_await write_blob_answer(send, too_large);
  }
  const BlobResponse ok = get_ok(version, std::move(get.cid), *got);
  // If the answer could not be written, the raw frame is not attempted: its bytes mean nothing to
  // a client that has not read GetOk.
  if (auto written = co_await write_blob_answer(send, ok); !written) co_return written;
  co_return co_await write_raw_frame(send, got->bytes);
}

asio::awaitable<ServiceOutcome> run_put(const BlobServices& s, endpoint::BiStream& stream, std::uint32_t version,
                                        BlobOperation::Put put, RequestCaller caller) {
  // The whole body is read before the executor is called, so storage never sees a partial blob. A
  // body that fails to arrive ends the stream without an answer.
  auto body = co_await read_raw_frame(stream.recv);
  if (!body) co_return std::unexpected(std::move(body.error()));
  std::expected<BlobStored, BlobFailure> stored = std::unexpected(thrown_failure("no answer"));
  try {
    stored = co_await s.executor->put_blob(std::move(*body), std::move(put.content_type), std::move(put.filename),
                                           std::move(put.workspace_id), std::move(caller));
  } catch (...) {
    stored = std::unexpected(thrown_failure(thrown_text()));
  }
  if (!stored) {
    const BlobResponse failed =
        blob_error(version, std::move(stored.error().code), std::move(stored.error().message));
    co_return co_await write_blob_answer(stream.send, failed);
  }
  const BlobResponse ok = put_ok(version, *stored);
  co_return co_await write_blob_answer(stream.send, ok);
}

asio::awaitable<ServiceOutcome> serve_blob_stream(BlobServices s, core::NodeId peer, endpoint::BiStream stream) {
  auto first = co_await endpoint::read_frame(stream.recv);
  if (!first) co_return std::unexpected(detail::protocol_failure(std::move(first.error().message)));
  if (first->type != MessageType::BlobRequest) {
    // No request version is available from a frame of another type, so the answer uses 1.
    const BlobResponse wrong = blob_error(
        1, std::string(detail::kProtocolErrorCode),
        "expected BlobRequest, got " + std::string(protocol::message_type_name(first->type)));
    co_return co_await answer_and_finish(stream.send, wrong);
  }
  auto request = protocol::decode_blob_request(first->payload);
  if (!request) {
    co_return std::unexpected(detail::protocol_failure("blob request decode failed: " + request.error().to_string()));
  }
  const std::uint32_t version = request->version;

  std::optional<std::string> token = std::move(request->session_token);
  detail::CallerLookup caller = co_await detail::lookup_caller(s.sessions, std::move(token));
  if (!caller.known) {
    const BlobResponse refused =
        blob_error(version, std::string(detail::kUnauthorized), std::string(detail::kInvalidSession));
    co_return co_await answer_and_finish(stream.send, refused);
  }

  // Decided once, and used for both the task kind and the dispatch, so the two cannot disagree.
  const bool is_get = std::holds_alternative<BlobOperation::Get>(request->operation.value);
  const task::TaskId task_id = task::new_task_id();
  // Remains false without a registry, or when the registry admits the task without recording it;
  // end_task is then skipped.
  bool recorded = false;
  if (s.registry) {
    // The generic lambda compiles for every alternative of the operation, so a new one must also
    // offer an optional `workspace_id`.
    std::optional<std::string> workspace = std::visit(
        [](const auto& op) -> std::optional<std::string> {
          return op.workspace_id ? std::optional<std::string>(op.workspace_id->urn()) : std::nullopt;
        },
        request->operation.value);
    detail::TaskAdmission admission = co_await detail::begin_task(
        *s.registry, task_id, is_get ? task::TaskKind::BlobGet : task::TaskKind::BlobPut, peer, caller.did,
        std::move(workspace));
    if (admission.refusal) {
      // Sent before a put's raw frame is read, so a busy node does not take the body into memory.
      const BlobResponse busy =
          blob_error(version, std::string(detail::kServerBusy), std::move(*admission.refusal));
      co_return co_await answer_and_finish(stream.send, busy);
    }
    recorded = admission.recorded;
  }

  RequestCaller who = blob_caller(std::move(caller.did), peer);
  ServiceOutcome outcome;
  if (is_get) {
    outcome = co_await run_get(s, stream.send, version, std::get<BlobOperation::Get>(std::move(request->operation.value)),
                               std::move(who));
  } else {
    outcome = co_await run_put(s, stream, version, std::get<BlobOperation::Put>(std::move(request->operation.value)),
                               std::move(who));
  }
  // The outcome tells whether the stream was served, not whether the blob was found or stored. An
  // executor failure that reached the client as an error answer therefore ends the task without a
  // failure text.
  if (recorded) {
    std::optional<std::string> failure;
    if (!outcome) failure = outcome.error().to_string();
    co_await detail::end_task(*s.registry, task_id, std::move(failure));
  }
  // A failed stream returns here without finishing its send side. After a success the finish
  // result is dropped, as the answer has already been written.
  if (!outcome) co_return outcome;
  (void)co_await stream.send.finish();
  co_return ServiceOutcome();
}

// Gives the shared accept loop this handler's log target and messages at compile time.
struct BlobLogNames {
  static constexpr std::string_view target = BLOB_HANDLER_TARGET;
  static constexpr std::string_view stream_error = "blob stream error";
  static constexpr std::string_view accepted = "blob handler accepted connection";
};

}  // namespace

BlobHandler::BlobHandler(SessionStore sessions, std::shared_ptr<BlobExecutor> executor,
                         std::shared_ptr<task::TaskRegistry> task_registry)
    : sessions_(std::move(sessions)), executor_(std::move(executor)), task_registry_(std::move(task_registry)) {}

asio::awaitable<void> BlobHandler::accept(endpoint::Connection connection) {
  return detail::request_accept_loop<BlobLogNames>(*this, std::move(connection));
}

// Copies the three members into BlobServices at the call, so the returned awaitable does not refer
// back to the handler.
asio::awaitable<std::expected<void, core::SystemError>> BlobHandler::handle_stream(core::NodeId peer,
                                                                                  endpoint::BiStream stream) const {
  return serve_blob_stream(BlobServices{sessions_, executor_, task_registry_}, std::move(peer), std::move(stream));
}

std::string BlobHandler::debug_text() const { return handler_debug_text("BlobHandler"); }

}  // namespace zinq::network
