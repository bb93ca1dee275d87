#pragma once
// Frames of the wire protocol on QUIC streams, without blocking a runtime thread: the same
// texts and limits as the frame layer's blocking helpers (zinq/protocol/frame.hpp), driven
// through its FrameDecoder with awaitable reads.
//
// For code written against the frame layer's blocking SendStream / RecvStream interfaces,
// `BlockingSendStream` and `BlockingRecvStream` adapt a QUIC half; they block the calling
// thread until the endpoint answers, so use them only off the runtime's threads (for example
// in a blocking-pool job).

#include <asio/awaitable.hpp>

#include <expected>
#include <span>
#include <vector>

#include "zinq/endpoint/stream.hpp"
#include "zinq/protocol/frame.hpp"

namespace zinq::endpoint {

// One typed frame ("failed to read frame length: {}", "frame too large: ...", ...).
[[nodiscard]] asio::awaitable<std::expected<protocol::TypedFrame, protocol::ProtocolError>>
read_frame(RecvStream& stream);

// One encoded frame written whole ("failed to write frame: {}").
[[nodiscard]] asio::awaitable<std::expected<void, protocol::ProtocolError>> write_frame_bytes(
    SendStream& stream, std::span<const std::uint8_t> frame);

template <class T>
[[nodiscard]] asio::awaitable<std::expected<void, protocol::ProtocolError>> write_frame(
    SendStream& stream, protocol::MessageType type, const T& record) {
  auto frame = protocol::encode_frame(type, record);
  if (!frame) co_return std::unexpected(frame.error());
  co_return co_await write_frame_bytes(stream, *frame);
}

class BlockingSendStream final : public protocol::SendStream {
 public:
  explicit BlockingSendStream(endpoint::SendStream& stream) : stream_(stream) {}
  [[nodiscard]] std::expected<std::size_t, StreamError> write_some(
      std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] std::expected<void, StreamError> finish() override;

 private:
  endpoint::SendStream& stream_;
};

class BlockingRecvStream final : public protocol::RecvStream {
 public:
  explicit BlockingRecvStream(endpoint::RecvStream& stream) : stream_(stream) {}
  [[nodiscard]] std::expected<void, StreamError> read_exact(std::span<std::uint8_t> out) override;
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, StreamError> read_to_end(
      std::size_t limit) override;

 private:
  endpoint::RecvStream& stream_;
};

}  // namespace zinq::endpoint
