#pragma once
// SessionHandler: the session handshake on "zinq/session/1". On one bidirectional stream the
// client names its did:key, the node answers with a random 32-byte challenge, the client
// returns an Ed25519 signature, and the node verifies it with the key inside the DID, loads the
// caller's workspace master keys, stores a new session and answers with its token.
//
// The signed bytes are "zinq-session-challenge-v1", this node's 32-byte key and the nonce
// (protocol::session_challenge_message): a signature over the bare nonce is refused
// ("AUTH_FAILED"), so a node cannot relay another node's challenge to a user and get a session
// there with the answer. Sessions are not tied to the client's connection key (each client
// process dials with a fresh one).
//
// Answers: a frame of the wrong type gets one StatementError "PROTOCOL_ERROR"; a bad DID
// "INVALID_DID", a malformed signature "INVALID_SIGNATURE", a failing one "AUTH_FAILED", each
// a SessionInitResponse "Error"; the node's side of the stream is finished after any answer.
// Unreadable frames, undecodable records, failed writes and a frame read that takes longer
// than the read deadline end the stream without an answer and are logged as "session stream
// error". The streams of one connection are served one at a time; connections in parallel.
//
// With a task registry each handshake stream is a task of kind session_create, submitted for
// the connecting peer; what the registry answers never changes the handshake.
//
// No token or key is logged; the handler's debug form is "SessionHandler { .. }". The handler
// is shared by the endpoint's connection tasks and is safe to use from any thread.

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zinq/core/node_id.hpp"
#include "zinq/core/system_error.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/session_store.hpp"
#include "zinq/network/wmk_loader.hpp"
#include "zinq/protocol/protocol_error.hpp"
#include "zinq/security/curve25519.hpp"

namespace zinq::task {
class TaskRegistry;
}

namespace zinq::network {

inline constexpr std::string_view SESSION_ALPN = "zinq/session/1";
inline constexpr std::string_view SESSION_HANDLER_TARGET = "zinq_network::handler::session";

struct SessionHandlerOptions {
  // How long one frame read may wait for the client (a silent client gives up its stream
  // after it, so the streams queued behind it on the connection go on).
  std::chrono::milliseconds frame_read_timeout{30'000};
};

class SessionHandler final : public endpoint::ProtocolHandler {
 public:
  // `node_id`: this node's key, the one challenges are bound to. `keyring_loader` must not
  // be null; `task_registry` may be.
  SessionHandler(core::NodeId node_id, SessionStore store,
                 std::shared_ptr<UserWmkLoader> keyring_loader,
                 std::shared_ptr<task::TaskRegistry> task_registry = nullptr,
                 SessionHandlerOptions options = {});

  // Serves the connection's streams one after another until it stops yielding them; never
  // fails.
  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;

  // One handshake on one stream, for the peer whose connection key is `peer`. Answered
  // failures end successfully; the error is why the stream ended unanswered.
  [[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> handle_session_stream(
      core::NodeId peer, endpoint::BiStream stream) const;

  [[nodiscard]] std::string debug_text() const;

 private:
  asio::awaitable<std::expected<void, core::SystemError>> handshake(endpoint::BiStream& stream) const;

  core::NodeId node_id_;
  SessionStore store_;
  std::shared_ptr<UserWmkLoader> keyring_loader_;
  std::shared_ptr<task::TaskRegistry> task_registry_;
  SessionHandlerOptions options_;
};

// The 64 bytes of a 128-digit signature text (digits of either case): "invalid signature hex
// length: expected 128, got {}" (the length in bytes) or "invalid hex in signature: {}".
[[nodiscard]] std::expected<security::Ed25519Signature, std::string> decode_signature_hex(
    std::string_view text);

// One SessionInitResponse "Error" frame; the write's own failure ("failed to write frame: {}").
[[nodiscard]] asio::awaitable<std::expected<void, protocol::ProtocolError>> send_session_error(
    endpoint::SendStream& send, std::string code, std::string message);

}  // namespace zinq::network
