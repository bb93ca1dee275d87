#pragma once
// The two halves of one bidirectional byte stream as the frame layer sees them. The QUIC
// layer adapts its streams to these; `memory_stream.hpp` gives an in-memory pair for tests.
//
// These calls complete synchronously. A coroutine layer that must not block a runtime thread
// drives `FrameDecoder` (frame.hpp) with its own awaitable reads instead; the frame layer's
// texts and limits then stay the same.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zinq::protocol {

// A failure of the stream itself, with the transport's own text ("connection lost",
// "stream finished early (2 bytes read)", "stream reset by peer: error 7").
struct StreamError {
  enum class Kind : std::uint8_t {
    Failed,   // the stream broke or ended early
    TooLong,  // read_to_end met more than its limit
  };
  Kind kind = Kind::Failed;
  std::string text;

  friend bool operator==(const StreamError&, const StreamError&) = default;
};

class SendStream {
 public:
  virtual ~SendStream() = default;
  // Offers `bytes` (never empty); the stream takes a prefix of at least one byte, waiting
  // while flow control has no room, and says how many it took.
  [[nodiscard]] virtual std::expected<std::size_t, StreamError> write_some(
      std::span<const std::uint8_t> bytes) = 0;
  // Ends the send half: the peer reads to its end.
  [[nodiscard]] virtual std::expected<void, StreamError> finish() = 0;
};

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Fills `out` completely, or fails ("stream finished early ({} bytes read)" when the peer
  // finished first; what did arrive is consumed).
  [[nodiscard]] virtual std::expected<void, StreamError> read_exact(std::span<std::uint8_t> out) = 0;
  // Everything until the peer finishes; a `TooLong` error beyond `limit` bytes.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, StreamError> read_to_end(
      std::size_t limit) = 0;
};

}  // namespace zinq::protocol
