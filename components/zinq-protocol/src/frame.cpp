/*
 * Splits a byte stream into length-prefixed frames and writes such frames. A frame is a big-endian
 * length, then a type byte in typed frames only, then the payload. FrameDecoder moves through
 * these phases without doing any I/O: a caller either fills next_buffer and reports it with
 * filled, or pushes bytes in with feed, and both end in advance. read_with drives the first way
 * over a RecvStream, and the take methods hand over the payload and reset the decoder for another
 * frame.
 */
#include "zinq/protocol/frame.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace zinq::protocol {

namespace {

std::string too_large(const char* what, std::uint32_t length) {
  return std::string(what) + " too large: " + std::to_string(length) + " bytes (max " +
         std::to_string(MAX_FRAME_SIZE) + ")";
}

}  // namespace

// Most significant byte first: length 258 becomes 00 00 01 02.
std::array<std::uint8_t, FRAME_HEADER_BYTES> frame_header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::size_t FrameDecoder::phase_size() const {
  switch (phase_) {
    case Phase::Length:
      return FRAME_HEADER_BYTES;
    case Phase::Type:
      return 1;
    case Phase::Payload:
      return payload_size_;
    case Phase::Done:
      return 0;
  }
  return 0;
}

std::span<std::uint8_t> FrameDecoder::payload_window(std::size_t at_most) {
  // The announced length is only a limit: the buffer grows with the bytes already present
  // (doubling, so copying stays linear), never to the announced length up front.
  const std::size_t step = std::min({payload_size_ - got_, std::max(FRAME_FIRST_CHUNK, got_),
                                     at_most});
  // Resizing may move the storage, so an earlier window is invalid from here on. With a first
  // chunk of F bytes, successive full windows are F, F, 2F and 4F long, each capped by what is
  // left of the payload.
  payload_.resize(got_ + step);
  return std::span<std::uint8_t>(payload_).subspan(got_);
}

// The caller must fill the whole returned span before it calls filled, which takes no count and
// assumes just that.
std::span<std::uint8_t> FrameDecoder::next_buffer() {
  switch (phase_) {
    case Phase::Length:
      return std::span<std::uint8_t>(length_bytes_).subspan(got_);
    case Phase::Type:
      return std::span<std::uint8_t>(&type_byte_, 1).subspan(got_);
    case Phase::Payload:
      return payload_window(payload_size_);
    case Phase::Done:
      return {};
  }
  return {};
}

std::expected<bool, ProtocolError> FrameDecoder::filled() {
  // A payload window may cover only part of the payload, so its progress is the size the buffer
  // has grown to. advance then returns false and the next next_buffer opens a further window.
  got_ = phase_ == Phase::Payload ? payload_.size() : phase_size();
  return advance();
}

// Returns how many bytes were taken, which may be fewer than offered; bytes after the end of the
// frame stay with the caller, who has to resume from that count.
std::expected<std::size_t, ProtocolError> FrameDecoder::feed(std::span<const std::uint8_t> input) {
  std::size_t taken = 0;
  while (phase_ != Phase::Done && taken < input.size()) {
    // The window is limited to the input at hand, so payload_ never holds room for bytes that have
    // not arrived.
    auto dest = phase_ == Phase::Payload ? payload_window(input.size() - taken) : next_buffer();
    std::size_t n = std::min(dest.size(), input.size() - taken);
    if (n > 0) std::memcpy(dest.data(), input.data() + taken, n);
    taken += n;
    got_ += n;
    if (got_ < phase_size()) break;
    auto step = advance();
    if (!step) return std::unexpected(step.error());
  }
  return taken;
}

// Moves past a completed phase (got_ == phase_size()).
std::expected<bool, ProtocolError> FrameDecoder::advance() {
  // Looping lets an empty phase finish without further input. A typed frame of length 1 goes from
  // its type byte through the empty payload to Done in one call.
  while (true) {
    if (phase_ == Phase::Done) return true;
    if (got_ < phase_size()) return false;
    got_ = 0;
    switch (phase_) {
      case Phase::Length: {
        length_ = static_cast<std::uint32_t>(length_bytes_[0]) << 24 |
                  static_cast<std::uint32_t>(length_bytes_[1]) << 16 |
                  static_cast<std::uint32_t>(length_bytes_[2]) << 8 | length_bytes_[3];
        if (kind_ == FrameKind::Typed) {
          // The length of a typed frame counts its type byte, so zero is impossible there, while a
          // raw frame may be empty.
          if (length_ == 0) return std::unexpected(ProtocolError{"frame payload is empty"});
          if (length_ > MAX_FRAME_SIZE) {
            return std::unexpected(ProtocolError{too_large("frame", length_)});
          }
          phase_ = Phase::Type;
        } else {
          if (length_ > MAX_FRAME_SIZE) {
            return std::unexpected(ProtocolError{too_large("raw frame", length_)});
          }
          payload_size_ = length_;
          payload_.clear();
          phase_ = Phase::Payload;
        }
        break;
      }
      case Phase::Type:
        // Cannot wrap, because a typed length of zero was refused in the length phase.
        payload_size_ = length_ - 1;
        payload_.clear();
        phase_ = Phase::Payload;
        break;
      case Phase::Payload:
        // The type is checked only once the payload is in, so an unknown type is reported after
        // the whole frame has been consumed.
        phase_ = Phase::Done;
        if (kind_ == FrameKind::Typed) {
          auto type = message_type_from_u8(type_byte_);
          if (!type) return std::unexpected(type.error());
        }
        return true;
      case Phase::Done:
        return true;
    }
  }
}

// To be called once the decoder is complete: only then has advance checked that the type byte is a
// known MessageType, which this cast relies on. The payload is moved out before the decoder is
// replaced by a fresh one of the same kind.
TypedFrame FrameDecoder::take_typed() {
  TypedFrame frame{static_cast<MessageType>(type_byte_), std::move(payload_)};
  *this = FrameDecoder(kind_);
  return frame;
}

std::vector<std::uint8_t> FrameDecoder::take_raw() {
  auto payload = std::move(payload_);
  *this = FrameDecoder(kind_);
  return payload;
}

ProtocolError FrameDecoder::stream_failed(const StreamError& error) const {
  // Only the length counts as header, so a failure on the type byte is worded as a payload
  // failure.
  bool header = phase_ == Phase::Length;
  std::string m = kind_ == FrameKind::Raw ? "failed to read raw frame " : "failed to read frame ";
  m += header ? "length: " : "payload: ";
  m += error.text;
  return {std::move(m)};
}

// The buffer must already start with room for the header and one type byte, followed by the
// payload; both are filled in place, which avoids copying the payload. For 10 payload bytes the
// buffer holds 15 and the length written is 11.
std::expected<std::vector<std::uint8_t>, ProtocolError> seal_frame(
    MessageType type, std::vector<std::uint8_t> buffer) {
  std::uint64_t length = buffer.size() - FRAME_HEADER_BYTES;
  if (length > 0xFFFFFFFFu) {
    return std::unexpected(ProtocolError{"CBOR encode error: payload of " +
                                         std::to_string(length - 1) +
                                         " bytes does not fit a frame length"});
  }
  auto header = frame_header(static_cast<std::uint32_t>(length));
  std::copy(header.begin(), header.end(), buffer.begin());
  buffer[FRAME_HEADER_BYTES] = to_u8(type);
  return buffer;
}

std::expected<void, StreamError> send_stream_write_all(SendStream& stream,
                                                       std::span<const std::uint8_t> bytes) {
  // A stream may accept only part of the data, so the rest is offered again until none is left.
  // The min keeps subspan within bounds whatever count is returned.
  while (!bytes.empty()) {
    auto n = stream.write_some(bytes);
    if (!n) return std::unexpected(n.error());
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

std::expected<void, ProtocolError> write_frame_bytes(SendStream& stream,
                                                     std::span<const std::uint8_t> frame) {
  if (auto r = send_stream_write_all(stream, frame); !r) {
    return std::unexpected(ProtocolError{"failed to write frame: " + r.error().text});
  }
  return {};
}

namespace {

// Runs one decoder until a frame is complete, then lets take choose the form of the result.
// read_exact fits the contract of filled, since success means the whole buffer was filled.
template <class Take>
auto read_with(RecvStream& stream, FrameKind kind, Take take)
    -> std::expected<decltype(take(std::declval<FrameDecoder&>())), ProtocolError> {
  FrameDecoder decoder(kind);
  while (!decoder.complete()) {
    auto buffer = decoder.next_buffer();
    if (!buffer.empty()) {
      if (auto r = stream.read_exact(buffer); !r) {
        return std::unexpected(decoder.stream_failed(r.error()));
      }
    }
    auto done = decoder.filled();
    if (!done) return std::unexpected(done.error());
  }
  return take(decoder);
}

}  // namespace

std::expected<TypedFrame, ProtocolError> read_frame(RecvStream& stream) {
  return read_with(stream, FrameKind::Typed, [](FrameDecoder& d) { return d.take_typed(); });
}

std::expected<std::vector<std::uint8_t>, ProtocolError> read_raw_frame(RecvStream& stream) {
  return read_with(stream, FrameKind::Raw, [](FrameDecoder& d) { return d.take_raw(); });
}

std::expected<std::vector<std::uint8_t>, ProtocolError> read_stream_to_end(RecvStream& stream,
                                                                           std::size_t limit) {
  auto data = stream.read_to_end(limit);
  if (data) return std::move(*data);
  std::string m = "failed to read stream data: ";
  m += data.error().kind == StreamError::Kind::TooLong ? std::string("stream too long")
                                                       : "read error: " + data.error().text;
  return std::unexpected(ProtocolError{std::move(m)});
}

std::expected<void, ProtocolError> write_raw_frame(SendStream& stream,
                                                   std::span<const std::uint8_t> bytes) {
  if (bytes.size() > 0xFFFFFFFFu) {
    // A 32-bit length cannot say it; refuse rather than send a wrapped length.
    return std::unexpected(ProtocolError{too_large("raw frame", 0xFFFFFFFFu)});
  }
  // Header and payload are sent separately, so the caller's bytes need no copy. If the second
  // write fails, the length has already gone out.
  auto header = frame_header(static_cast<std::uint32_t>(bytes.size()));
  if (auto r = send_stream_write_all(stream, header); !r) {
    return std::unexpected(ProtocolError{"failed to write raw frame length: " + r.error().text});
  }
  if (auto r = send_stream_write_all(stream, bytes); !r) {
    return std::unexpected(ProtocolError{"failed to write raw frame payload: " + r.error().text});
  }
  return {};
}

}  // namespace zinq::protocol
