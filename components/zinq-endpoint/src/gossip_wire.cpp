// The gossip stream's frames.

#include "zinq/endpoint/gossip_wire.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zinq::endpoint {

namespace {

constexpr std::uint8_t kHelloType = 1;
constexpr std::uint8_t kMessageType = 2;

// The length goes first, four bytes with the highest first, and counts the type byte and the body
// but not itself. A hello's 32-byte topic gives length 33, sent as 00 00 00 21, and 37 bytes in
// all. For GossipWireReader to accept the frame, the body plus one must not exceed
// kGossipMaxFramePayload.
std::vector<std::uint8_t> frame_of(std::uint8_t type, std::span<const std::uint8_t> body) {
  const auto length = static_cast<std::uint32_t>(body.size() + 1);
  std::vector<std::uint8_t> out;
  out.reserve(4 + length);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_gossip_hello(const std::array<std::uint8_t, 32>& topic) {
  return frame_of(kHelloType, topic);
}

std::vector<std::uint8_t> encode_gossip_message(std::span<const std::uint8_t> content) {
  return frame_of(kMessageType, content);
}

void GossipWireReader::feed(std::span<const std::uint8_t> bytes) {
  if (failed_) return;
  // Taken frames are dropped from the front before the buffer grows again.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    // At least half the buffer is already taken here, so the erase never moves more bytes than it
    // drops: with 60 of 100 taken, 40 move.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// An empty optional means the next frame is still incomplete: nothing is consumed, and the caller
// feeds more and asks again. An error is final, since the stream has no marker to resume from;
// later calls repeat it and `feed` ignores new bytes.
std::expected<std::optional<GossipFrame>, std::string> GossipWireReader::next() {
  if (failed_) return std::unexpected(*failed_);
  const auto fail = [this](std::string text) {
    failed_ = text;
    return std::unexpected(std::move(text));
  };
  const std::size_t have = buffer_.size() - start_;
  if (have < 4) return std::optional<GossipFrame>();
  const std::uint8_t* head = buffer_.data() + start_;
  const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                               (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (length == 0) return fail("gossip frame is empty");
  // Checked before waiting for the body, so an oversized claim fails on its four length bytes
  // instead of being buffered.
  if (length > kGossipMaxFramePayload) {
    return fail(fmt::format("gossip frame too large: {} bytes (max {})", length,
                            kGossipMaxFramePayload));
  }
  if (have < 4 + std::size_t{length}) return std::optional<GossipFrame>();
  const std::uint8_t type = head[4];
  // The zero check above keeps `length - 1` from wrapping.
  std::span<const std::uint8_t> body(head + 5, length - 1);
  std::optional<GossipFrame> frame;
  if (type == kHelloType) {
    if (body.size() != 32) {
      return fail(fmt::format("gossip hello of {} bytes (expected 32)", body.size()));
    }
    gossip_frame::Hello hello;
    std::copy(body.begin(), body.end(), hello.topic.begin());
    frame.emplace(hello);
  } else if (type == kMessageType) {
    if (body.empty()) return fail("gossip message is empty");
    frame.emplace(gossip_frame::Message{{body.begin(), body.end()}});
  } else {
    return fail(fmt::format("unknown gossip frame type: {}", type));
  }
  // `body` points into buffer_, so the frame must hold its own copy before the clear below.
  start_ += 4 + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return frame;
}

}  // namespace zinq::endpoint
