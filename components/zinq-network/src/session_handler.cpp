/*
 * Runs the serving side of a challenge-response login over bidirectional streams. A connection's
 * streams are served one after another, and each carries one handshake: the peer names a DID,
 * receives a random nonce, and signs a message built from this node's id and that nonce. When the
 * signature verifies under the key held in the DID, a session is put in the store and its token is
 * sent back. An optional task registry records how each handshake ended. Refusals answered to the
 * peer count as a successful outcome; timeouts, decode failures and failed writes are returned as
 * errors.
 */
#include "zinq/network/session_handler.hpp"

#include <array>
#include <optional>

#include "zinq/core/did_key.hpp"
#include "zinq/security/curve25519.hpp"
#include "zinq/core/error/network_error.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/protocol/records/session.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/task/registry.hpp"
#include "zinq/telemetry/log.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network {

namespace {

using protocol::MessageType;
using Outcome = std::expected<void, core::SystemError>;

// Arguments of awaited calls are named locals throughout: g++ 12 destroys a non-trivial
// temporary of a co_await expression twice.
const std::string kInvalidDid = "INVALID_DID";
// Sent when the signature text cannot be decoded, as opposed to AUTH_FAILED, which means a
// well-formed signature did not verify.
const std::string kInvalidSignature = "INVALID_SIGNATURE";
const std::string kAuthFailed = "AUTH_FAILED";

core::SystemError protocol_failure(std::string text) {
  return core::NetworkError::Protocol{std::move(text)};
}

// Bridges the two error types: frame I/O reports ProtocolError, while the handshake returns
// SystemError. The message is what carries over.
std::unexpected<core::SystemError> failed(protocol::ProtocolError error) {
  return std::unexpected(protocol_failure(std::move(error.message)));
}

// The frame may hold an encoding error instead of bytes. That error is returned as if the write
// had failed, so callers can pass the encoder's result straight in and check one place.
asio::awaitable<std::expected<void, protocol::ProtocolError>> write_bytes(
    endpoint::SendStream& send, const protocol::FrameBytes& frame) {
  if (!frame) co_return std::unexpected(frame.error());
  co_return co_await endpoint::write_frame_bytes(send, *frame);
}

// Closes the node's direction after an answer; a failure to do so changes nothing.
asio::awaitable<void> finish_quietly(endpoint::SendStream& send) {
  auto finished = co_await send.finish();
  (void)finished;
}

// Writes an answer and finishes: success, or the write's failure.
asio::awaitable<Outcome> answer(endpoint::SendStream& send, protocol::FrameBytes frame) {
  // Both the write and the finish borrow the send stream by reference, so the caller must keep it
  // alive until this coroutine completes.
  auto written = co_await write_bytes(send, frame);
  if (!written) co_return failed(std::move(written.error()));
  co_await finish_quietly(send);
  co_return Outcome();
}

asio::awaitable<Outcome> answer_error(endpoint::SendStream& send, std::string code,
                                      std::string message) {
  const protocol::FrameBytes frame = protocol::encode_session_frame(protocol::SessionInitResponse{
      protocol::SessionInitResponse::Error{std::move(code), std::move(message)}});
  auto written = co_await write_bytes(send, frame);
  if (!written) co_return failed(std::move(written.error()));
  co_await finish_quietly(send);
  co_return Outcome();
}

// Used when a frame of the wrong type arrives. The reply is a StatementError frame, not the
// SessionInitResponse that answer_error sends.
asio::awaitable<Outcome> answer_protocol_error(endpoint::SendStream& send, std::string message) {
  const protocol::StatementError error{"PROTOCOL_ERROR", std::move(message)};
  protocol::FrameBytes frame = protocol::encode_frame(MessageType::StatementError, error);
  co_return co_await answer(send, std::move(frame));
}

// One frame within the deadline.
asio::awaitable<std::expected<protocol::TypedFrame, core::SystemError>> read_one_frame(
    endpoint::RecvStream& recv, std::chrono::milliseconds deadline) {
  // Calling read_frame here only creates the awaitable; the read begins once timeout awaits it, so
  // the deadline covers the whole frame.
  asio::awaitable<std::expected<protocol::TypedFrame, protocol::ProtocolError>> reading =
      endpoint::read_frame(recv);
  auto read = co_await runtime::timeout(deadline, std::move(reading));
  // The result has two layers. An empty outer one means the deadline passed; otherwise the inner
  // one holds either the frame or the read's own error, hence the double dereference below.
  if (!read) {
    co_return std::unexpected(protocol_failure("no frame arrived within " +
                                               std::to_string(deadline.count()) + " ms"));
  }
  if (!*read) co_return failed(std::move(read->error()));
  co_return std::move(**read);
}

std::string nonce_hex(const std::array<std::uint8_t, protocol::SESSION_NONCE_BYTES>& nonce) {
  std::string text;
  text.reserve(2 * nonce.size());
  hex_encode(nonce, text);
  return text;
}

// The caller recorded is the connection's node identity, which is separate from the DID that the
// peer later claims in its request.
task::TaskOrigin session_origin(const core::NodeId& peer) {
  task::TaskOrigin origin;
  origin.caller = peer.did();
  origin.entrypoint = std::string(SESSION_ALPN);
  return origin;
}

}  // namespace

// The task registry may be null, which turns task records off. The keyring loader is dereferenced
// without a check once a signature verifies, so it must not be null.
SessionHandler::SessionHandler(core::NodeId node_id, SessionStore store,
                               std::shared_ptr<UserWmkLoader> keyring_loader,
                               std::shared_ptr<task::TaskRegistry> task_registry,
                               SessionHandlerOptions options)
    : node_id_(std::move(node_id)),
      store_(std::move(store)),
      keyring_loader_(std::move(keyring_loader)),
      task_registry_(std::move(task_registry)),
      options_(options) {}

std::string SessionHandler::debug_text() const { return handler_debug_text("SessionHandler"); }

namespace {

// One stream, served to its end; false once the connection yields no more. (A free function
// called from the loop's condition: g++ 12 miscompiles loops of member coroutines here.)
asio::awaitable<bool> serve_next_stream(const SessionHandler& handler,
                                        endpoint::Connection& connection) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return false;
  // Awaited to its end before the next stream is accepted, so a slow handshake delays the later
  // streams of the same connection.
  auto outcome = co_await handler.handle_session_stream(connection.remote_node_id(),
                                                        std::move(*stream));
  // A failed stream is logged and the function still returns true, so one bad handshake does not
  // end the connection.
  if (!outcome) {
    const std::string error = outcome.error().to_string();
    ZINQ_ERROR(SESSION_HANDLER_TARGET, "session stream error", field("error", error));
  }
  co_return true;
}

// The handler is copied (its fields are shared handles), so a connection outlives a handler
// that is replaced under it.
asio::awaitable<void> serve_connection(SessionHandler handler, endpoint::Connection connection) {
  const std::string remote = core::node_id_to_hex(connection.remote_node_id());
  ZINQ_INFO(SESSION_HANDLER_TARGET, "accepted session connection", field("remote", remote),
            field("protocol", SESSION_ALPN));
  while (co_await serve_next_stream(handler, connection)) {
  }
}

}  // namespace

asio::awaitable<void> SessionHandler::accept(endpoint::Connection connection) {
  // This is a plain function, not a coroutine, so the handler is copied during the call itself.
  // The returned awaitable therefore does not depend on this object when it runs later.
  return serve_connection(*this, std::move(connection));
}

asio::awaitable<std::expected<void, core::SystemError>> SessionHandler::handle_session_stream(
    core::NodeId peer, endpoint::BiStream stream) const {
  // Stays empty without a registry, and the closing block below tests it to decide whether there
  // is a task to finish.
  std::optional<task::TaskId> task_id;
  if (task_registry_) {
    task_id = task::new_task_id();
    task::TaskOrigin origin = session_origin(peer);
    auto submitted = co_await task_registry_->submit_task(*task_id, std::move(origin), std::nullopt,
                                                          task::TaskKind::SessionCreate);
    (void)submitted;
    // Registry results are dropped here and below: a failure it reports must not stop the
    // handshake or change the outcome returned.
    auto running = co_await task_registry_->transition_task_state(*task_id, task::TaskState::Running);
    (void)running;
  }

  // The stream is lent by reference and stays owned by this coroutine, so it outlives the
  // handshake and the registry updates after it.
  Outcome outcome = co_await handshake(stream);

  if (task_id) {
    if (!outcome) {
      // The error text is stored before the move to Failed, so the task already has its reason
      // when it reaches that state.
      std::string error = outcome.error().to_string();
      auto recorded = co_await task_registry_->set_task_error(*task_id, std::move(error));
      (void)recorded;
    }
    // Done means the exchange ran to an answer, not that a session exists: a peer refused with
    // AUTH_FAILED also ends here as Done, provided the refusal could be written.
    auto ended = co_await task_registry_->transition_task_state(
        *task_id, outcome ? task::TaskState::Done : task::TaskState::Failed);
    (void)ended;
  }
  co_return outcome;
}

asio::awaitable<std::expected<void, core::SystemError>> SessionHandler::handshake(
    endpoint::BiStream& stream) const {
  // The deadline applies to each frame separately. With a 5000 ms timeout the two reads together
  // may wait up to about 10000 ms.
  auto first = co_await read_one_frame(stream.recv, options_.frame_read_timeout);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (first->type != MessageType::SessionInitRequest) {
    std::string message = "expected SessionInitRequest, got " +
                          std::string(protocol::message_type_name(first->type));
    co_return co_await answer_protocol_error(stream.send, std::move(message));
  }
  // A payload of the right type that does not decode ends the handshake with an error and no
  // reply, unlike a wrong frame type, which is answered.
  auto request = protocol::decode_session_init_request(first->payload);
  if (!request) {
    co_return std::unexpected(
        protocol_failure("failed to decode SessionInitRequest: " + request.error().to_string()));
  }

  // Two steps that can each fail, parsing the DID and then extracting the key, are folded into one
  // result so that a single check below answers INVALID_DID for both.
  auto did = core::parse_did_key(request->did);
  std::expected<core::Ed25519PublicKey, core::SecurityError> key =
      did ? core::decode_ed25519_multicodec(*did)
          : std::expected<core::Ed25519PublicKey, core::SecurityError>(std::unexpected(did.error()));
  if (!key) {
    std::string message = "cannot extract public key from DID: " + key.error().to_string();
    co_return co_await answer_error(stream.send, kInvalidDid, std::move(message));
  }
  // Decoded once: the point refuses a key that is no curve point before any challenge goes
  // out, and checks the answer below without decoding the key again.
  const std::optional<security::Ed25519VerifyingKey> verifying_key =
      security::Ed25519VerifyingKey::decode(*key);
  if (!verifying_key) {
    std::string message = "invalid Ed25519 public key: the key bytes are not a point on the curve";
    co_return co_await answer_error(stream.send, kInvalidDid, std::move(message));
  }

  // Drawn anew for each handshake, so a signature made for an earlier challenge does not fit this
  // one.
  std::array<std::uint8_t, protocol::SESSION_NONCE_BYTES> nonce{};
  security::random_bytes(nonce);
  {
    // The nonce travels as hex text, while the signed message is built from its raw bytes. The
    // inner scope releases the frame before the wait for the peer's answer.
    const protocol::FrameBytes challenge =
        protocol::encode_session_frame(protocol::SessionChallenge{nonce_hex(nonce)});
    auto written = co_await write_bytes(stream.send, challenge);
    if (!written) co_return failed(std::move(written.error()));
  }

  auto second = co_await read_one_frame(stream.recv, options_.frame_read_timeout);
  if (!second) co_return std::unexpected(std::move(second.error()));
  if (second->type != MessageType::SessionChallengeResponse) {
    std::string message = "expected SessionChallengeResponse, got " +
                          std::string(protocol::message_type_name(second->type));
    co_return co_await answer_protocol_error(stream.send, std::move(message));
  }
  auto response = protocol::decode_session_challenge_response(second->payload);
  if (!response) {
    co_return std::unexpected(protocol_failure("failed to decode SessionChallengeResponse: " +
                                               response.error().to_string()));
  }
  auto signature = decode_signature_hex(response->signature_hex);
  if (!signature) {
    std::string message = std::move(signature.error());
    co_return co_await answer_error(stream.send, kInvalidSignature, std::move(message));
  }

  // The message must be rebuilt from the same inputs the peer signed: this node's id and the nonce
  // kept from above. Including the node id ties the signature to this node.
  const auto signed_bytes = protocol::session_challenge_message(node_id_.bytes(), nonce);
  if (!verifying_key->verify(signed_bytes, *signature)) {
    ZINQ_WARN(SESSION_HANDLER_TARGET, "session challenge verification failed",
              field("did", request->did));
    std::string message = "signature verification failed";
    co_return co_await answer_error(stream.send, kAuthFailed, std::move(message));
  }
  ZINQ_INFO(SESSION_HANDLER_TARGET, "session challenge verified", field("did", request->did));

  // Starts empty and stays so if loading fails. The login then still succeeds, with a workspace
  // count of 0 in the answer.
  WorkspaceKeys keys;
  {
    auto loaded = co_await keyring_loader_->load_user_wmks(request->did);
    if (loaded) {
      keys = std::move(*loaded);
    } else {
      const std::string error = loaded.error().to_string();
      ZINQ_WARN(SESSION_HANDLER_TARGET, "failed to load user WMKs", field("did", request->did),
                field("error", error));
    }
  }

  // A missing id and one that does not parse both leave this empty, and the session is opened
  // without a workspace.
  std::optional<core::WorkspaceId> workspace;
  if (request->workspace_id) {
    if (auto parsed = core::parse_workspace_id(*request->workspace_id)) workspace = std::move(*parsed);
  }
  // Counted before the keys are moved into the session, because the moved-from container can no
  // longer be relied on for its size.
  const std::uint64_t workspace_count = keys.size();
  Session session{request->did, std::move(workspace), store_.now(), std::move(keys)};
  std::string token = generate_session_token();
  // The session is stored before the token goes out, so the peer cannot present a token whose
  // insert is still pending. The token is passed without a move because the answer below needs it.
  co_await session_store_insert(store_, token, std::move(session));

  protocol::FrameBytes ok = protocol::encode_session_frame(protocol::SessionInitResponse{
      protocol::SessionInitResponse::Ok{std::move(token), workspace_count}});
  co_return co_await answer(stream.send, std::move(ok));
}

// Turns exactly two hex digits per signature byte into raw bytes, 128 digits for 64 bytes. The
// digits "a3" give 10 << 4 | 3, which is 163. The error text is sent on to the peer by the
// handshake.
std::expected<security::Ed25519Signature, std::string> decode_signature_hex(std::string_view text) {
  constexpr std::size_t kDigits = 2 * security::kEd25519SignatureLength;
  if (text.size() != kDigits) {
    return std::unexpected("invalid signature hex length: expected 128, got " +
                           std::to_string(text.size()));
  }
  security::Ed25519Signature signature{};
  for (std::size_t i = 0; i < signature.size(); ++i) {
    const int high = core::hex_digit_value(text[2 * i]);
    const int low = core::hex_digit_value(text[2 * i + 1]);
    // Negative values mark characters that are not hex digits and must be caught before the shift.
    // The position reported is the first bad character: if only text[5] is wrong, i is 2 and the
    // low digit gives 2 * 2 + 1 = 5.
    if (high < 0 || low < 0) {
      return std::unexpected("invalid hex in signature: invalid hexadecimal digit at position " +
                             std::to_string(high < 0 ? 2 * i : 2 * i + 1));
    }
    signature[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return signature;
}

// Writes the same error response as answer_error but does not finish the send stream, which is
// left to the caller, and it returns the ProtocolError unconverted.
asio::awaitable<std::expected<void, protocol::ProtocolError>> send_session_error(
    endpoint::SendStream& send, std::string code, std::string message) {
  const protocol::FrameBytes frame = protocol::encode_session_frame(protocol::SessionInitResponse{
      protocol::SessionInitResponse::Error{std::move(code), std::move(message)}});
  co_return co_await write_bytes(send, frame);
}

}  // namespace zinq::network
