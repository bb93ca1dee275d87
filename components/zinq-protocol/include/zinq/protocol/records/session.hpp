#pragma once
// The session handshake's four records, each the whole payload of one typed frame, and the
// bytes a client signs to answer a challenge.
//
//   client -> node  SessionInitRequest (90)        {"did", "workspace_id"}
//   node -> client  SessionChallenge (91)          {"nonce_hex"}
//   client -> node  SessionChallengeResponse (92)  {"signature_hex"}
//   node -> client  SessionInitResponse (93)       {"Ok": {"session_token", "workspace_count"}}
//                                                  or {"Error": {"code", "message"}}
//
// The challenge is bound to the node that issued it: the client signs
// `session_challenge_message(node key, nonce)`, never the bare nonce, so a challenge that one
// node relays from another cannot be answered with the signature it gets back.
//
// The session token is a credential: diagnostic texts leave it out and no caller may log it.
// The encoders and decoders below keep the codec's templates in one translation unit.
// Plain values and pure functions; safe from any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zinq/protocol/protocol_error.hpp"
#include "zinq/protocol/wire_schema.hpp"

namespace zinq::protocol {

// The prefix of every signed challenge, then the node's 32-byte key and the 32 nonce bytes.
inline constexpr std::string_view SESSION_CHALLENGE_CONTEXT = "zinq-session-challenge-v1";
inline constexpr std::size_t SESSION_NONCE_BYTES = 32;
inline constexpr std::size_t SESSION_NODE_KEY_BYTES = 32;

struct SessionInitRequest {
  std::string did;
  // A workspace id text; absent and null both mean none. The node parses it.
  std::optional<std::string> workspace_id;

  friend bool operator==(const SessionInitRequest&, const SessionInitRequest&) = default;
  static constexpr auto wire() {
    return record("SessionInitRequest", required("did", &SessionInitRequest::did),
                  optional("workspace_id", &SessionInitRequest::workspace_id));
  }
};

struct SessionChallenge {
  std::string nonce_hex;  // 64 lower-case hexadecimal digits

  friend bool operator==(const SessionChallenge&, const SessionChallenge&) = default;
  static constexpr auto wire() {
    return record("SessionChallenge", required("nonce_hex", &SessionChallenge::nonce_hex));
  }
};

struct SessionChallengeResponse {
  std::string signature_hex;  // 128 hexadecimal digits of either case

  friend bool operator==(const SessionChallengeResponse&, const SessionChallengeResponse&) = default;
  static constexpr auto wire() {
    return record("SessionChallengeResponse",
                  required("signature_hex", &SessionChallengeResponse::signature_hex));
  }
};

namespace session_answer {
struct Ok {
  std::string session_token;
  std::uint64_t workspace_count = 0;
  friend bool operator==(const Ok&, const Ok&) = default;
  static constexpr auto wire() {
    return struct_variant("Ok", required("session_token", &Ok::session_token).secret(),
                          required("workspace_count", &Ok::workspace_count));
  }
};
struct Error {
  std::string code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
  static constexpr auto wire() {
    return struct_variant("Error", required("code", &Error::code),
                          required("message", &Error::message));
  }
};
}  // namespace session_answer

struct SessionInitResponse {
  using Ok = session_answer::Ok;
  using Error = session_answer::Error;

  std::variant<Ok, Error> value;

  friend bool operator==(const SessionInitResponse&, const SessionInitResponse&) = default;
  static constexpr auto wire() {
    return enumeration("SessionInitResponse", &SessionInitResponse::value);
  }
};

// What the client signs: the context text, the node's key, the nonce (89 bytes).
[[nodiscard]] std::vector<std::uint8_t> session_challenge_message(
    std::span<const std::uint8_t, SESSION_NODE_KEY_BYTES> node_key,
    std::span<const std::uint8_t, SESSION_NONCE_BYTES> nonce);

// Readers: the codec's errors ("missing field `did`", ...).
[[nodiscard]] Decoded<SessionInitRequest> decode_session_init_request(
    std::span<const std::uint8_t> payload);
[[nodiscard]] Decoded<SessionChallenge> decode_session_challenge(
    std::span<const std::uint8_t> payload);
[[nodiscard]] Decoded<SessionChallengeResponse> decode_session_challenge_response(
    std::span<const std::uint8_t> payload);
[[nodiscard]] Decoded<SessionInitResponse> decode_session_init_response(
    std::span<const std::uint8_t> payload);

// Whole typed frames of the four records ("CBOR encode error: {}").
using FrameBytes = std::expected<std::vector<std::uint8_t>, ProtocolError>;
[[nodiscard]] FrameBytes encode_session_frame(const SessionInitRequest& record);
[[nodiscard]] FrameBytes encode_session_frame(const SessionChallenge& record);
[[nodiscard]] FrameBytes encode_session_frame(const SessionChallengeResponse& record);
[[nodiscard]] FrameBytes encode_session_frame(const SessionInitResponse& record);

// Diagnostic texts (the session token left out).
[[nodiscard]] std::string session_diagnostic_text(const SessionInitResponse& record);

}  // namespace zinq::protocol
