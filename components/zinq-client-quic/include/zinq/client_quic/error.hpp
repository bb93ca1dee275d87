#pragma once
// QuicClientError: the one error of every client operation over QUIC (connecting, exchanges,
// tickets, discovery), with fixed display texts. A plain value.

#include <cstdint>
#include <string>
#include <string_view>

#include "zinq/protocol/protocol_error.hpp"

namespace zinq::client_quic {

struct QuicClientError {
  enum class Kind : std::uint8_t { ConnectionFailed, Protocol, Server, Discovery, Parse };

  Kind kind = Kind::Protocol;
  std::string context;  // Protocol: the ALPN of the exchange, or a subject such as "ticket"
  std::string code;     // Server: the node's error code
  std::string message;

  [[nodiscard]] static QuicClientError connection_failed(std::string message);
  [[nodiscard]] static QuicClientError protocol(std::string_view context, std::string message);
  [[nodiscard]] static QuicClientError server(std::string code, std::string message);
  [[nodiscard]] static QuicClientError discovery(std::string message);
  [[nodiscard]] static QuicClientError parse(std::string message);

  // "connection failed: {}", "{context}: {}", "server error ({code}): {}",
  // "discovery failed: {}", "parse error: {}".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const QuicClientError&, const QuicClientError&) = default;
};

// The text without a leading "protocol error: " (exactly those 16 bytes, case-sensitive);
// any other text unchanged.
[[nodiscard]] std::string error_text_without_protocol_prefix(std::string_view text);
// The frame layer's error as the client shows it: its message alone.
[[nodiscard]] std::string error_text_without_protocol_prefix(const protocol::ProtocolError& error);

}  // namespace zinq::client_quic
