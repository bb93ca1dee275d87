#pragma once
// The steps the workspace and branch management services share: the session check, the task
// record around an operation, the one-frame check of an answer and writing the last frame.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zinq/core/node_id.hpp"
#include "zinq/core/system_error.hpp"
#include "zinq/endpoint/stream.hpp"
#include "zinq/network/session_store.hpp"
#include "zinq/protocol/protocol_error.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/task/task_id.hpp"

namespace zinq::task {
class TaskRegistry;
}

namespace zinq::network::detail {

using ServiceOutcome = std::expected<void, core::SystemError>;

inline constexpr std::string_view kUnauthorized = "UNAUTHORIZED";
inline constexpr std::string_view kInvalidSession = "invalid or expired session token";
inline constexpr std::string_view kProtocolErrorCode = "PROTOCOL_ERROR";
inline constexpr std::string_view kServerBusy = "SERVER_BUSY";
inline constexpr std::string_view kInternal = "INTERNAL";
inline constexpr std::string_view kAnonymous = "<anon>";

[[nodiscard]] core::SystemError protocol_failure(std::string text);

// The caller behind a request's token: the session's DID, none without a token; `known` is
// false for a token (an empty one too) the store does not hold or holds expired.
struct CallerLookup {
  bool known = true;
  std::optional<std::string> did;
};
[[nodiscard]] asio::awaitable<CallerLookup> lookup_caller(SessionStore store,
                                                          std::optional<std::string> token);

// A task recorded for one request: submitted for the peer node (its did:key the primary
// identity, the caller's DID the client key) and moved to running. `refusal` holds the
// registry's text when it refused the task, which then is not recorded.
struct TaskAdmission {
  bool recorded = false;
  std::optional<std::string> refusal;
};
[[nodiscard]] asio::awaitable<TaskAdmission> begin_task(
    task::TaskRegistry& registry, task::TaskId id, task::TaskKind kind, core::NodeId peer,
    std::optional<std::string> caller_did, std::optional<std::string> workspace_id);
// Done without an error message, failed with it (the message stored first). The registry's
// answers change nothing.
[[nodiscard]] asio::awaitable<void> end_task(task::TaskRegistry& registry, task::TaskId id,
                                             std::optional<std::string> error_message);

// Whether an encoded typed frame is within the frame limit every reader applies.
[[nodiscard]] bool fits_one_frame(std::span<const std::uint8_t> frame);
// "response too large for one frame: {} bytes (max 16777216)", the payload and type byte
// counted as the length field would.
[[nodiscard]] std::string too_large_message(std::size_t frame_bytes);

// Writes a whole frame, then finishes the send half (a failure to finish is ignored); the
// write's failure as the stream's error.
[[nodiscard]] asio::awaitable<ServiceOutcome> write_last_frame(endpoint::SendStream& send,
                                                               std::span<const std::uint8_t> frame);

// Writes `error` as a StatementError frame, the stream's last; an encoding or write failure
// as the stream's error.
[[nodiscard]] asio::awaitable<ServiceOutcome> write_statement_error(
    endpoint::SendStream& send, const protocol::StatementError& error);

}  // namespace zinq::network::detail
