/*
 * Shared steps for serving one request on a stream: resolving the caller from a session token,
 * recording a task around the work, and sending the closing frame. begin_task comes before the
 * operation and end_task after it, both with the same task id. Failures of encoding or writing
 * come back as protocol errors in a ServiceOutcome, while refused state changes are dropped.
 */
#include "handler/request_service.hpp"

#include "zinq/core/error/network_error.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/task/registry.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network::detail {

core::SystemError protocol_failure(std::string text) {
  return core::NetworkError::Protocol{std::move(text)};
}

asio::awaitable<CallerLookup> lookup_caller(SessionStore store, std::optional<std::string> token) {
  // Answered without asking the store: a missing token and a rejected one both give no DID, and
  // only `known` tells them apart.
  if (!token) co_return CallerLookup{true, std::nullopt};
  std::optional<Session> session = co_await session_validate(store, *token);
  if (!session) co_return CallerLookup{false, std::nullopt};
  co_return CallerLookup{true, std::move(session->did)};
}

asio::awaitable<TaskAdmission> begin_task(task::TaskRegistry& registry, task::TaskId id,
                                          task::TaskKind kind, core::NodeId peer,
                                          std::optional<std::string> caller_did,
                                          std::optional<std::string> workspace_id) {
  task::TaskOrigin origin;
  origin.entrypoint = peer.did();
  origin.caller = std::move(caller_did);
  auto submitted = co_await registry.submit_task(id, std::move(origin), std::move(workspace_id), kind);
  if (!submitted) co_return TaskAdmission{false, submitted.error().to_string()};
  // The task counts as recorded once submitted, so a refused move to Running still reports
  // admission.
  auto running = co_await registry.transition_task_state(id, task::TaskState::Running);
  (void)running;
  co_return TaskAdmission{true, std::nullopt};
}

asio::awaitable<void> end_task(task::TaskRegistry& registry, task::TaskId id,
                               std::optional<std::string> error_message) {
  if (error_message) {
    auto stored = co_await registry.set_task_error(id, std::move(*error_message));
    (void)stored;
  }
  // Moving the text out above leaves the optional engaged, so this test still picks Failed.
  const task::TaskState target = error_message ? task::TaskState::Failed : task::TaskState::Done;
  auto ended = co_await registry.transition_task_state(id, target);
  (void)ended;
}

bool fits_one_frame(std::span<const std::uint8_t> frame) {
  // The size limit excludes the header, so a frame of exactly header plus MAX_FRAME_SIZE bytes
  // still fits.
  return frame.size() <= protocol::FRAME_HEADER_BYTES + protocol::MAX_FRAME_SIZE;
}

std::string too_large_message(std::size_t frame_bytes) {
  // The subtraction is unsigned: `frame_bytes` must include the header, or the reported size wraps
  // to a huge number.
  return "response too large for one frame: " +
         std::to_string(frame_bytes - protocol::FRAME_HEADER_BYTES) + " bytes (max " +
         std::to_string(protocol::MAX_FRAME_SIZE) + ")";
}

asio::awaitable<ServiceOutcome> write_last_frame(endpoint::SendStream& send,
                                                 std::span<const std::uint8_t> frame) {
  auto written = co_await endpoint::write_frame_bytes(send, frame);
  // A failed write returns before finish(), so the send half is finished only after a whole frame.
  if (!written) co_return std::unexpected(protocol_failure(std::move(written.error().message)));
  auto finished = co_await send.finish();
  (void)finished;
  co_return ServiceOutcome();
}

asio::awaitable<ServiceOutcome> write_statement_error(endpoint::SendStream& send,
                                                      const protocol::StatementError& error) {
  auto frame = protocol::encode_frame(protocol::MessageType::StatementError, error);
  if (!frame) co_return std::unexpected(protocol_failure(std::move(frame.error().message)));
  // The writer gets only a view of the bytes, so `frame` must stay alive in this coroutine until
  // the await ends.
  auto writing = write_last_frame(send, *frame);
  co_return co_await std::move(writing);
}

}  // namespace zinq::network::detail
