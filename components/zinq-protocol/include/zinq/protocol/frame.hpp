#pragma once
// Frames: how every message travels on a stream.
//
//   typed frame: u32 big-endian length (= 1 + payload bytes), one MessageType byte, payload
//                (one CBOR item; may be empty on the wire)
//   raw frame:   u32 big-endian length (= payload bytes), payload (opaque; may be empty)
//
// Readers accept a length up to and including MAX_FRAME_SIZE; the announced length is a limit,
// not an allocation: the payload buffer grows as its bytes arrive (by FRAME_FIRST_CHUNK at
// first, then by at most what is already there). Writers do not check the limit (a caller
// that can produce large payloads keeps them below).
// Every failure is a ProtocolError whose message names the step ("failed to read frame
// length: {}", "frame too large: {} bytes (max {})", ...).
//
// `FrameDecoder` is the sans-I/O core: it says which bytes it needs next and classifies them.
// The blocking helpers below drive it over SendStream / RecvStream; a coroutine layer drives
// it the same way with awaitable reads. Nothing here keeps a reference to a stream or to the
// caller's data after returning; none of it is shared between threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zinq/protocol/byte_stream.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/protocol/protocol_error.hpp"
#include "zinq/protocol/record.hpp"

namespace zinq::protocol {

inline constexpr std::uint32_t MAX_FRAME_SIZE = 16'777'216;
inline constexpr std::size_t FRAME_HEADER_BYTES = 4;
// The payload room a decoder offers before any payload byte has arrived.
inline constexpr std::size_t FRAME_FIRST_CHUNK = 4096;

struct TypedFrame {
  MessageType type;
  std::vector<std::uint8_t> payload;  // without the length and the type byte
};

enum class FrameKind : std::uint8_t { Typed, Raw };

class FrameDecoder {
 public:
  explicit FrameDecoder(FrameKind kind = FrameKind::Typed) : kind_(kind) {}

  // Where the next bytes go: fill all of it (e.g. with read_exact), then call `filled`. A
  // payload comes in several such pieces, each at most as long as the payload read so far
  // (at least FRAME_FIRST_CHUNK). Empty only when a frame is complete.
  [[nodiscard]] std::span<std::uint8_t> next_buffer();
  // After `next_buffer()` was filled. True when a frame is complete (take it), false when
  // more bytes are needed; an error for a bad length or an unknown type (the latter after
  // the whole frame was consumed, so the stream stands at the next frame).
  [[nodiscard]] std::expected<bool, ProtocolError> filled();
  // For pushed chunks: takes bytes from the front of `input`, never past the end of the
  // current frame, and returns how many it took.
  [[nodiscard]] std::expected<std::size_t, ProtocolError> feed(std::span<const std::uint8_t> input);

  [[nodiscard]] bool complete() const { return phase_ == Phase::Done; }
  // Hand over the completed frame; the decoder is then ready for the next one.
  [[nodiscard]] TypedFrame take_typed();
  [[nodiscard]] std::vector<std::uint8_t> take_raw();

  // The error for a stream failure at the current step ("failed to read frame length: {}",
  // "failed to read frame payload: {}", and the raw-frame forms).
  [[nodiscard]] ProtocolError stream_failed(const StreamError& error) const;

 private:
  enum class Phase : std::uint8_t { Length, Type, Payload, Done };
  std::expected<bool, ProtocolError> advance();
  std::size_t phase_size() const;
  std::span<std::uint8_t> payload_window(std::size_t at_most);

  FrameKind kind_;
  Phase phase_ = Phase::Length;
  std::size_t got_ = 0;  // bytes of the current phase already present
  std::uint8_t length_bytes_[FRAME_HEADER_BYTES] = {};
  std::uint8_t type_byte_ = 0;
  std::uint32_t length_ = 0;
  std::size_t payload_size_ = 0;  // the announced payload length
  std::vector<std::uint8_t> payload_;
};

// The 4-byte big-endian header of a frame whose length field is `length`.
[[nodiscard]] std::array<std::uint8_t, FRAME_HEADER_BYTES> frame_header(std::uint32_t length);

// Builds a typed frame around payload bytes that a writer already produced, whose first five
// bytes were left free for the header. "CBOR encode error: {}" when the payload cannot be
// expressed in a 32-bit length.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtocolError> seal_frame(
    MessageType type, std::vector<std::uint8_t> buffer);

// The whole frame of `record`, allocated once: the payload is written straight behind the
// header. A unit record gives the six bytes 00 00 00 02 <type> F6.
template <class T>
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtocolError> encode_frame(
    MessageType type, const T& record) {
  CborWriter writer(std::vector<std::uint8_t>(FRAME_HEADER_BYTES + 1));
  write_value(writer, record);
  return seal_frame(type, writer.take());
}

// Offers `bytes` until all are taken; an empty buffer returns at once. Bytes taken before a
// failure are not taken back.
[[nodiscard]] std::expected<void, StreamError> send_stream_write_all(
    SendStream& stream, std::span<const std::uint8_t> bytes);

// One encoded frame in one write-all: "failed to write frame: {}".
[[nodiscard]] std::expected<void, ProtocolError> write_frame_bytes(
    SendStream& stream, std::span<const std::uint8_t> frame);

template <class T>
[[nodiscard]] std::expected<void, ProtocolError> write_frame(SendStream& stream,
                                                             MessageType type, const T& record) {
  auto frame = encode_frame(type, record);
  if (!frame) return std::unexpected(frame.error());
  return write_frame_bytes(stream, *frame);
}

// Exactly one typed frame. Checks only the length and that the type byte is a known code;
// comparing the type with what the service expects is the caller's business.
[[nodiscard]] std::expected<TypedFrame, ProtocolError> read_frame(RecvStream& stream);

// All bytes until the peer finishes its send half, at most `limit`: "failed to read stream
// data: {}" with "stream too long" or "read error: {}".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtocolError> read_stream_to_end(
    RecvStream& stream, std::size_t limit);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtocolError> read_raw_frame(
    RecvStream& stream);
[[nodiscard]] std::expected<void, ProtocolError> write_raw_frame(
    SendStream& stream, std::span<const std::uint8_t> bytes);

}  // namespace zinq::protocol
