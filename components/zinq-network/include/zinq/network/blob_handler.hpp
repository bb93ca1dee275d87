#pragma once
// BlobHandler: the blob service on "zinq/blob/1". Each bidirectional stream carries one
// exchange: a BlobRequest frame (type 120), for a put followed by one raw frame with the whole
// blob; one BlobResponse frame (type 121), for a successful get followed by one raw frame with
// the whole blob; then the node finishes its side. Every stream runs in a detached task of its
// own.
//
// One stream, in order:
//  - a first frame of another type is answered {1, "PROTOCOL_ERROR", "expected BlobRequest,
//    got {type name}"}; no task;
//  - a payload that is no BlobRequest gets no answer ("blob request decode failed: {}");
//  - a request with a session token (an empty one too) whose session the store does not hold,
//    or holds expired, is answered "UNAUTHORIZED" / "invalid or expired session token" with
//    the request's version; no executor call, no task;
//  - with a task registry every operation is a task (blob_get, blob_put) submitted for the
//    peer node with the session's DID as client key; a task the registry refuses is answered
//    "SERVER_BUSY" and not executed (a put's raw frame is then never read);
//  - get: the executor's blob is answered GetOk (the request's cid as received) and sent as one
//    raw frame; a blob larger than a raw frame may hold is answered "BLOB_TOO_LARGE" before any
//    raw frame; an executor error is answered as it stands;
//  - put: one raw frame of at most 16,777,216 bytes is read, its buffer growing as its bytes
//    arrive; a longer announced length ends the stream unanswered ("raw frame too large: {}
//    bytes (max 16777216)"); then the executor stores it;
//  - a recorded task ends done once answered, failed with the stream's error otherwise.
// A stream that ends without an answer logs one ERROR "blob stream error" with `error`.
//
// The handler is immutable and shared by every connection; its debug form is
// "BlobHandler { .. }". Target: "zinq_network::handler::blob".

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/core/node_id.hpp"
#include "zinq/core/system_error.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/service_executors.hpp"
#include "zinq/network/session_store.hpp"

namespace zinq::task {
class TaskRegistry;
}

namespace zinq::network {

inline constexpr std::string_view BLOB_ALPN = "zinq/blob/1";
inline constexpr std::string_view BLOB_HANDLER_TARGET = "zinq_network::handler::blob";
inline constexpr std::string_view kBlobTooLarge = "BLOB_TOO_LARGE";

// One raw frame from `recv`: its 4-byte big-endian length, then that many bytes (at most
// 16,777,216), the buffer growing as they arrive. "failed to read raw frame length: {}", "raw
// frame too large: {} bytes (max 16777216)", "failed to read raw frame payload: {}".
[[nodiscard]] asio::awaitable<std::expected<std::vector<std::uint8_t>, core::SystemError>> read_raw_frame(
    endpoint::RecvStream& recv);
// The length, then the bytes: "failed to write raw frame length: {}", "failed to write raw
// frame payload: {}".
[[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> write_raw_frame(
    endpoint::SendStream& send, std::span<const std::uint8_t> bytes);

class BlobHandler final : public endpoint::ProtocolHandler {
 public:
  // `executor` must not be null; `task_registry` may be (then no task is recorded).
  BlobHandler(SessionStore sessions, std::shared_ptr<BlobExecutor> executor,
              std::shared_ptr<task::TaskRegistry> task_registry = nullptr);

  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;

  [[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> handle_stream(
      core::NodeId peer, endpoint::BiStream stream) const;

  [[nodiscard]] std::string debug_text() const;

 private:
  SessionStore sessions_;
  std::shared_ptr<BlobExecutor> executor_;
  std::shared_ptr<task::TaskRegistry> task_registry_;
};

}  // namespace zinq::network
