#pragma once
// ProtocolError: every failure of the frame layer (and of the exchanges built on it). It is
// the protocol kind of the system-wide network error, and displays as "protocol error: {}".
// Encoder and stream failures are folded into its message.

#include <string>

namespace zinq::protocol {

struct ProtocolError {
  std::string message;

  [[nodiscard]] std::string to_string() const { return "protocol error: " + message; }
  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

}  // namespace zinq::protocol
