/*
 * Builds the message for the session challenge and gives the session records plain functions over
 * the generic codec. Incoming payloads go through the decode functions, which return either a
 * record or an error. Outgoing records go through encode_session_frame, where the overload chosen
 * by the record's type also fixes the message type.
 */
#include "zinq/protocol/records/session.hpp"

#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/record.hpp"

namespace zinq::protocol {

// Joins context, node key and nonce in that order, with no lengths or separators between them. The
// boundaries are still fixed, because the span types set the size of the key and the nonce at
// compile time.
std::vector<std::uint8_t> session_challenge_message(
    std::span<const std::uint8_t, SESSION_NODE_KEY_BYTES> node_key,
    std::span<const std::uint8_t, SESSION_NONCE_BYTES> nonce) {
  std::vector<std::uint8_t> message;
  message.reserve(SESSION_CHALLENGE_CONTEXT.size() + node_key.size() + nonce.size());
  message.insert(message.end(), SESSION_CHALLENGE_CONTEXT.begin(), SESSION_CHALLENGE_CONTEXT.end());
  message.insert(message.end(), node_key.begin(), node_key.end());
  message.insert(message.end(), nonce.begin(), nonce.end());
  return message;
}

Decoded<SessionInitRequest> decode_session_init_request(std::span<const std::uint8_t> payload) {
  return decode<SessionInitRequest>(payload);
}
Decoded<SessionChallenge> decode_session_challenge(std::span<const std::uint8_t> payload) {
  return decode<SessionChallenge>(payload);
}
Decoded<SessionChallengeResponse> decode_session_challenge_response(
    std::span<const std::uint8_t> payload) {
  return decode<SessionChallengeResponse>(payload);
}
Decoded<SessionInitResponse> decode_session_init_response(std::span<const std::uint8_t> payload) {
  return decode<SessionInitResponse>(payload);
}

// A record cannot be framed under another record's message type.
FrameBytes encode_session_frame(const SessionInitRequest& record) {
  return encode_frame(MessageType::SessionInitRequest, record);
}
FrameBytes encode_session_frame(const SessionChallenge& record) {
  return encode_frame(MessageType::SessionChallenge, record);
}
FrameBytes encode_session_frame(const SessionChallengeResponse& record) {
  return encode_frame(MessageType::SessionChallengeResponse, record);
}
FrameBytes encode_session_frame(const SessionInitResponse& record) {
  return encode_frame(MessageType::SessionInitResponse, record);
}

std::string session_diagnostic_text(const SessionInitResponse& record) {
  return diagnostic_text(record);
}

}  // namespace zinq::protocol
