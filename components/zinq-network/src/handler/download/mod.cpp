/*
 * Answers download requests, one per bidirectional stream: a request frame comes in, a response
 * frame goes out, and when the executor supplies a body its bytes follow unframed until the stream
 * is finished. `accept` runs a loop that takes the connection's streams one after another, while
 * `handle_stream` serves a single stream through `serve_download_stream`. There the session is
 * looked up before the executor runs, and the response frame is written before the first body
 * byte. Once that frame is out, a failing body can no longer be reported in a response, so the
 * stream is reset instead.
 */
#include "zinq/network/download_handler.hpp"

#include <array>
#include <exception>

#include "handler/request_accept.hpp"
#include "handler/request_service.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/download.hpp"
#include "zinq/telemetry/log.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network {

namespace {

using detail::ServiceOutcome;
using protocol::DownloadResponse;
using protocol::MessageType;
using telemetry::field;

// Passed by value into the stream's coroutine, whose frame then keeps the executor alive until the
// stream is done.
struct DownloadServices {
  SessionStore sessions;
  std::shared_ptr<DownloadExecutor> executor;
};

// Built outside the coroutines: g++ 12 destroys the temporaries of a braced initializer inside
// a coroutine twice.
DownloadResponse refusal(std::string error) { return DownloadResponse{false, std::string(), std::move(error)}; }
// Empties the reply's two strings but leaves `body` in place, so the caller can still stream it
// afterwards.
DownloadResponse reply_answer(DownloadReply& reply) {
  return DownloadResponse{reply.success, std::move(reply.content_type), std::move(reply.error)};
}
RequestCaller download_caller(std::optional<std::string> did, const core::NodeId& peer) {
  return RequestCaller{std::move(did), peer};
}

// Leaves the stream open for the body; the caller has to finish or reset it. An encoding failure
// returns before anything is written.
asio::awaitable<ServiceOutcome> write_download_answer(endpoint::SendStream& send,
                                                      const DownloadResponse& response) {
  auto frame = protocol::encode_frame(MessageType::DownloadResponse, response);
  if (!frame) co_return std::unexpected(detail::protocol_failure(std::move(frame.error().message)));
  auto written = co_await endpoint::write_frame_bytes(send, *frame);
  if (!written) co_return std::unexpected(detail::protocol_failure(std::move(written.error().message)));
  co_return ServiceOutcome();
}

// For answers with no body: the response is the stream's last frame, so nothing may be written
// after it.
asio::awaitable<ServiceOutcome> answer_and_finish(endpoint::SendStream& send, const DownloadResponse& response) {
  auto frame = protocol::encode_frame(MessageType::DownloadResponse, response);
  if (!frame) co_return std::unexpected(detail::protocol_failure(std::move(frame.error().message)));
  co_return co_await detail::write_last_frame(send, *frame);
}

// Shared by all chunks of one body. An empty `failure` after the last chunk means the body ended
// normally.
struct CopyState {
  std::array<std::uint8_t, DOWNLOAD_COPY_BUFFER> buffer{};
  std::string failure;
};

// One chunk of the body: read up to 8 KiB, write it whole. False at the body's end or on a
// failure (then `failure` says why). One call per chunk: g++ 12 mishandles locals of a loop
// body spanning co_await.
asio::awaitable<bool> copy_chunk(DownloadBody& body, endpoint::SendStream& send, CopyState& state) {
  std::expected<std::size_t, std::string> read = std::unexpected(std::string());
  try {
    read = co_await body.read_some(state.buffer);
  } catch (const std::exception& e) {
    read = std::unexpected(std::string(e.what()));
  }
  if (!read) {
    // An empty error text is replaced because `copy_body` would take an empty `failure` for a
    // normal end.
    state.failure = read.error().empty() ? std::string("body reader failed") : std::move(read.error());
    co_return false;
  }
  if (*read == 0) co_return false;
  // Only the first `*read` bytes belong to this chunk; the rest of the buffer may still hold bytes
  // of an earlier one.
  auto written = co_await send.write_all(std::span<const std::uint8_t>(state.buffer.data(), *read));
  if (!written) {
    state.failure = written.error().text;
    co_return false;
  }
  co_return true;
}

// Copies until `copy_chunk` returns false. With reads that fill the buffer, a 20000-byte body goes
// out as 8192, 8192 and 3616 bytes, and a fourth read of 0 ends the loop. On success the stream is
// left unfinished for the caller.
asio::awaitable<ServiceOutcome> copy_body(DownloadBody& body, endpoint::SendStream& send) {
  auto state = std::make_unique<CopyState>();
  while (co_await copy_chunk(body, send, *state)) {
  }
  if (state->failure.empty()) co_return ServiceOutcome();
  // Finishing would make the cut body look complete.
  send.reset(DOWNLOAD_BODY_FAILED);
  co_return std::unexpected(detail::protocol_failure("failed to stream download response body: " + state->failure));
}

// An exception becomes a reply carrying its text, so the client still gets a response frame
// instead of a stream that just breaks off.
asio::awaitable<DownloadReply> call_download_executor(std::shared_ptr<DownloadExecutor> executor,
                                                      protocol::DownloadRequest request, RequestCaller caller) {
  std::string failure;
  try {
    co_return co_await executor->execute_download(std::move(request), std::move(caller));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  ZINQ_ERROR(DOWNLOAD_HANDLER_TARGET, "download executor failed", field("error", failure));
  DownloadReply reply;
  reply.error = "download executor failed: " + failure;
  co_return reply;
}

asio::awaitable<ServiceOutcome> serve_download_stream(DownloadServices s, core::NodeId peer,
                                                      endpoint::BiStream stream) {
  auto first = co_await endpoint::read_frame(stream.recv);
  if (!first) co_return std::unexpected(detail::protocol_failure(std::move(first.error().message)));
  // A wrong frame type is answered on the stream, whereas an unreadable or undecodable frame only
  // returns an error to the caller.
  if (first->type != MessageType::DownloadRequest) {
    const DownloadResponse wrong =
        refusal("expected DownloadRequest, got " + std::string(protocol::message_type_name(first->type)));
    co_return co_await answer_and_finish(stream.send, wrong);
  }
  auto request = protocol::decode_download_request(first->payload);
  if (!request) {
    co_return std::unexpected(
        detail::protocol_failure("failed to decode DownloadRequest: " + request.error().to_string()));
  }
  std::optional<std::string> token = std::move(request->session_token);
  // A moved-from optional still holds a value, so it is cleared explicitly; the executor gets the
  // request without a token.
  request->session_token.reset();
  detail::CallerLookup caller = co_await detail::lookup_caller(s.sessions, std::move(token));
  if (!caller.known) {
    const DownloadResponse refused = refusal(std::string(detail::kInvalidSession));
    co_return co_await answer_and_finish(stream.send, refused);
  }
  {
    // Logged here because the request is moved into the executor call below.
    const std::string scope = protocol::download_scope_text(request->scope);
    const std::string format = protocol::rdf_format_text(request->format);
    ZINQ_INFO(DOWNLOAD_HANDLER_TARGET, "download request", field("workspace", request->workspace_id),
              field("scope", scope), field("format", format));
  }
  RequestCaller who = download_caller(std::move(caller.did), peer);
  DownloadReply reply = co_await call_download_executor(s.executor, std::move(*request), std::move(who));
  const DownloadResponse answer = reply_answer(reply);
  if (auto written = co_await write_download_answer(stream.send, answer); !written) co_return written;
  // The body's presence alone decides whether bytes follow the response frame; `success` is not
  // consulted.
  if (reply.body) {
    ServiceOutcome copied = co_await copy_body(*reply.body, stream.send);
    reply.body.reset();
    // `copy_body` has already reset the stream here, so the finish below must be skipped.
    if (!copied) co_return copied;
  }
  (void)co_await stream.send.finish();
  co_return ServiceOutcome();
}

// Has no text for accepted connections, since `download_accept_loop` logs that line itself.
struct DownloadLogNames {
  static constexpr std::string_view target = DOWNLOAD_HANDLER_TARGET;
  static constexpr std::string_view stream_error = "download stream error";
};

// Takes the handler by value, so the loop works on a copy in its own frame and doesn't depend on
// the caller's object. It ends at the first dispatch that returns false.
asio::awaitable<void> download_accept_loop(DownloadHandler handler, endpoint::Connection connection) {
  {
    const std::string remote = core::node_id_to_hex(connection.remote_node_id());
    ZINQ_INFO(DOWNLOAD_HANDLER_TARGET, "accepted download connection", field("remote", remote),
              field("protocol", DOWNLOAD_ALPN));
  }
  const asio::any_io_executor executor = detail::shared_executor(co_await asio::this_coro::executor);
  while (co_await detail::dispatch_request_stream<DownloadLogNames>(handler, connection, executor)) {
  }
}

}  // namespace

DownloadHandler::DownloadHandler(SessionStore sessions, std::shared_ptr<DownloadExecutor> executor)
    : sessions_(std::move(sessions)), executor_(std::move(executor)) {}

asio::awaitable<void> DownloadHandler::accept(endpoint::Connection connection) {
  return download_accept_loop(*this, std::move(connection));
}

// Not a coroutine itself: the members are copied before it returns, so the awaitable holds no
// reference to this handler.
asio::awaitable<std::expected<void, core::SystemError>> DownloadHandler::handle_stream(
    core::NodeId peer, endpoint::BiStream stream) const {
  return serve_download_stream(DownloadServices{sessions_, executor_}, std::move(peer), std::move(stream));
}

std::string DownloadHandler::debug_text() const { return handler_debug_text("DownloadHandler"); }

}  // namespace zinq::network
