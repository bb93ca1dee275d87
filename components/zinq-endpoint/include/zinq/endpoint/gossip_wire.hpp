#pragma once
// The gossip stream's wire form ("zinq/gossip/1"): one bidirectional stream per neighbour
// carries frames of a 4-byte big-endian payload length, then the payload: a type byte and its
// body. The dialler's first frame is a hello naming the topic (type 1, the 32-byte topic id);
// every later frame in either direction is a message (type 2, 1 to 4,096 content bytes).
//
// `GossipWireReader` cuts frames out of the bytes as they arrive. Its buffer never holds more
// than one frame's worth beyond what was fed: a length above the limit fails at once, before
// the payload is read. Errors are final; a stream that gave one is dropped.
//
// Plain values; one reader per stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zinq::endpoint {

inline constexpr std::size_t kGossipMaxMessage = 4096;
// A message frame's payload: the type byte and the content.
inline constexpr std::size_t kGossipMaxFramePayload = 1 + kGossipMaxMessage;

namespace gossip_frame {
struct Hello { std::array<std::uint8_t, 32> topic{}; };
struct Message { std::vector<std::uint8_t> content; };
}  // namespace gossip_frame

using GossipFrame = std::variant<gossip_frame::Hello, gossip_frame::Message>;

[[nodiscard]] std::vector<std::uint8_t> encode_gossip_hello(
    const std::array<std::uint8_t, 32>& topic);
// The content must be 1 to 4,096 bytes (the caller checks).
[[nodiscard]] std::vector<std::uint8_t> encode_gossip_message(
    std::span<const std::uint8_t> content);

class GossipWireReader {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole frame, none while more bytes are needed, or why the stream is bad:
  // "gossip frame too large: {} bytes (max {})", "gossip frame is empty", "unknown gossip
  // frame type: {}", "gossip hello of {} bytes (expected 32)", "gossip message is empty".
  [[nodiscard]] std::expected<std::optional<GossipFrame>, std::string> next();
  // Bytes fed and not yet taken as frames.
  [[nodiscard]] std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::optional<std::string> failed_;
};

}  // namespace zinq::endpoint
