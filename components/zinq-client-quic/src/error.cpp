/*
 * Builds the client's error values and turns them into text. Each factory fills the fields its
 * kind uses and leaves the others empty, and to_string relies on that pairing when it picks what
 * to print.
 */
#include "zinq/client_quic/error.hpp"

#include <utility>

namespace zinq::client_quic {

QuicClientError QuicClientError::connection_failed(std::string message) {
  return {Kind::ConnectionFailed, {}, {}, std::move(message)};
}
QuicClientError QuicClientError::protocol(std::string_view context, std::string message) {
  return {Kind::Protocol, std::string(context), {}, std::move(message)};
}
QuicClientError QuicClientError::server(std::string code, std::string message) {
  return {Kind::Server, {}, std::move(code), std::move(message)};
}
QuicClientError QuicClientError::discovery(std::string message) {
  return {Kind::Discovery, {}, {}, std::move(message)};
}
QuicClientError QuicClientError::parse(std::string message) {
  return {Kind::Parse, {}, {}, std::move(message)};
}

// Only a protocol error prints its context and only a server error its code: context "a" with
// message "b" gives "a: b".
std::string QuicClientError::to_string() const {
  switch (kind) {
    case Kind::ConnectionFailed:
      return "connection failed: " + message;
    case Kind::Protocol:
      return context + ": " + message;
    case Kind::Server:
      return "server error (" + code + "): " + message;
    case Kind::Discovery:
      return "discovery failed: " + message;
    case Kind::Parse:
      return "parse error: " + message;
  }
  return message;
}

std::string error_text_without_protocol_prefix(std::string_view text) {
  constexpr std::string_view prefix = "protocol error: ";
  // Removed once, and only at the start: "protocol error: bad frame" becomes "bad frame". Callers
  // that put the text behind a context of their own thus avoid a second label.
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

std::string error_text_without_protocol_prefix(const protocol::ProtocolError& error) {
  return error_text_without_protocol_prefix(error.to_string());
}

}  // namespace zinq::client_quic
