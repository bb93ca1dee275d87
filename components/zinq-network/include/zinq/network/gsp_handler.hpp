#pragma once
// GspHandler: the graph-store service on "zinq/graph-store/1". Each bidirectional stream carries
// one exchange: one GraphStoreRequest frame (type 40) in, for a PUT or POST without inline
// `triples` followed by the document's plain bytes up to the end of the client's side;
// heartbeat frames (type 60) every 2 seconds while the executor works; one GraphStoreResponse
// frame (type 41); for a GET that found its graph the serialised graph as plain bytes; then the
// node finishes its side. Every stream runs in a detached task of its own.
//
// One stream, in order:
//  - a first frame of another type is answered `success` false, "expected GraphStoreRequest,
//    got {type name}";
//  - a payload that is no GraphStoreRequest gets no answer ("failed to decode
//    GraphStoreRequest: {}");
//  - INFO "GSP request" (`operation`, `graph`, `content_type`, `workspace`, `async_mode`);
//  - the caller is the session's user when the token names a live session, else the peer
//    node's did:key; an unknown or expired token is served like none. What the caller may do
//    is the executor's decision (a refusal is `error_code` "UNAUTHORIZED");
//  - with a task registry the request is a task (gsp_read for GET and HEAD, gsp_write for PUT,
//    POST and DELETE), submitted for the peer node with the session's user as client key; a
//    task the registry refuses is answered `success` false with `error_code` "SERVER_BUSY" and
//    the registry's text, and is not executed;
//  - the executor runs with the heartbeat beside it; the heartbeat is stopped and awaited
//    before the handler writes, so the response never interleaves with a heartbeat;
//  - a PUT or POST without a `content_type` is given "application/n-triples". Its document is
//    the request's `triples` when present (the rest of the stream is then left unread), else
//    the rest of the stream, handed on in pieces as they arrive; a document longer than the
//    upload limit ends with an error piece, the executor fails the write and commits nothing;
//  - the response is written; a GET's body is copied after it through a 64 KiB buffer.
// A stream that ends without an answer logs one ERROR "GSP stream error" with `error`.
//
// The handler is immutable and shared by every connection; its debug form is
// "GspHandler { .. }". Target: "zinq_network::handler::gsp". The heartbeat's schedule is
// injectable for tests.

#include <asio/awaitable.hpp>

#include <cstdint>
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

namespace zinq::task {
class TaskRegistry;
}

namespace zinq::network {

inline constexpr std::string_view GSP_ALPN = "zinq/graph-store/1";
inline constexpr std::string_view GSP_HANDLER_TARGET = "zinq_network::handler::gsp";
// The media type a write without `content_type` is read as.
inline constexpr std::string_view GSP_DEFAULT_CONTENT_TYPE = "application/n-triples";
// The error code a GET's stream is reset with when its body fails part-way.
inline constexpr std::uint64_t GSP_BODY_FAILED = 1;
// The upload limit unless the node's settings say otherwise: 16 GiB.
inline constexpr std::uint64_t GSP_DEFAULT_MAX_UPLOAD_BYTES = std::uint64_t{16} << 30;

struct GspSettings {
  // The most document bytes one PUT or POST may send after its request frame.
  std::uint64_t max_upload_bytes = GSP_DEFAULT_MAX_UPLOAD_BYTES;
};

// "upload larger than the limit of {} bytes": the error piece a document past the limit ends
// with.
[[nodiscard]] std::string gsp_upload_limit_text(std::uint64_t limit);

class GspHandler final : public endpoint::ProtocolHandler {
 public:
  // `executor` must not be null; `task_registry` may be (then no task is recorded).
  GspHandler(SessionStore sessions, std::shared_ptr<GraphStoreExecutor> executor,
             std::shared_ptr<task::TaskRegistry> task_registry = nullptr, GspSettings settings = {},
             ScheduleFactory schedules = steady_schedules());

  // accept_gsp_connection: each stream of the connection to a task of its own until the
  // connection yields no more; never fails.
  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;

  // handle_gsp_stream: one exchange for the peer whose verified key is `peer`. Answered
  // outcomes end successfully; the error says why the stream ended unanswered.
  [[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> handle_stream(
      core::NodeId peer, endpoint::BiStream stream) const;

  [[nodiscard]] std::string debug_text() const;

 private:
  SessionStore sessions_;
  std::shared_ptr<GraphStoreExecutor> executor_;
  std::shared_ptr<task::TaskRegistry> task_registry_;
  GspSettings settings_;
  ScheduleFactory schedules_;
};

}  // namespace zinq::network
