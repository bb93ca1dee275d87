#pragma once
// ConnectionError: why a connection could not be made or why it ended. It is also the close
// reason a connection reports once it is gone. A plain value; copy it between threads freely.

#include <cstdint>
#include <string>

namespace zinq::endpoint {

struct ConnectionError {
  enum class Kind : std::uint8_t {
    ApplicationClosed,  // the peer closed with an application code and reason
    TransportClosed,    // the peer (or its TLS stack) closed with a transport error code
    LocallyClosed,      // we closed it (code and reason as given to close)
    TimedOut,           // idle timeout, or no handshake within the dial deadline
    HandshakeFailed,    // our TLS stack or QUIC stack gave up during the handshake
    WrongPeer,          // the peer's certificate key is not the node id we dialled
    NoAddress,          // nothing to dial: no direct address known for the node
    EndpointClosed,     // the endpoint was closed (or shut down) underneath
    // The endpoint's own state could not set up the connection (its QUIC or TLS machinery
    // refused locally): not the peer's doing, and only a fresh endpoint mends it.
    EndpointCorrupted,
    Failed,             // anything else; `reason` says what
  };

  Kind kind = Kind::Failed;
  std::uint64_t code = 0;
  std::string reason;

  // "closed by peer: {reason} (code {code})", "connection closed by peer: transport error
  // 0x{code} {reason}", "closed locally: {reason} (code {code})", "timed out", "handshake
  // failed: {reason}", "{reason}" for WrongPeer, NoAddress, EndpointCorrupted and Failed,
  // "endpoint closed".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

}  // namespace zinq::endpoint
