// Typed and raw frames over the in-memory stream, the frame decoder fed in pieces, and the
// message-type table.

#include <gtest/gtest.h>

#include <thread>

#include "sample_records.hpp"
#include "test_util.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/memory_stream.hpp"

namespace zinq::protocol {
namespace {

using test::hex;
using test::to_hex;

// Exercises the frame functions over an in-memory stream whose two ends live in one process, so
// most tests write everything first and read it back on the same thread. A typed frame is a
// four-byte length, a type byte and a payload, and a raw frame is a length and a payload. Sent
// bytes are checked against fixed hex, and damaged input against the exact error text and the
// position the stream is left at. One test runs writer and reader on separate threads, and
// FrameDecoder is fed by hand without a stream.
std::vector<std::uint8_t> header(std::uint32_t length) {
  auto h = frame_header(length);
  return {h.begin(), h.end()};
}

// The peer wrote `bytes` and finished; reads from `end`.
std::pair<MemoryStreamEnd, MemoryStreamEnd> delivered(const std::vector<std::uint8_t>& bytes) {
  // The stream has to hold the complete input, since nothing reads until this function has
  // returned; the largest case is MAX_FRAME_SIZE + 4 bytes.
  auto [a, b] = make_memory_stream();
  EXPECT_TRUE(send_stream_write_all(a, bytes).has_value());
  EXPECT_TRUE(a.finish().has_value());
  // Both ends are handed out so that the writing end outlives the reads;
  // DroppedPeerIsALostConnection shows what a reader gets from a vanished peer. Structured
  // bindings are not moved implicitly, hence the explicit moves.
  return {std::move(a), std::move(b)};
}

TEST(Frame, EncodedVectors) {
  // A heartbeat has no fields and encodes as CBOR null, F6. The length 2 covers the type byte 3C
  // and that one byte.
  EXPECT_EQ(to_hex(encode_frame(MessageType::Heartbeat, sample::Heartbeat{}).value()),
            "000000023cf6");
  auto offer = encode_frame(MessageType::CustodyRequest,
                            sample::CustodyRequest{{sample::CustodyOperation::Offer{}}})
                   .value();
  EXPECT_EQ(to_hex(offer), "00000012d2a1696f7065726174696f6e654f66666572");
  EXPECT_EQ(offer.size(), 22u);
  // n payload bytes: length field n + 1, n + 5 bytes in all.
  sample::StatementError error{"PARSE_ERROR", std::string(300, 'x')};
  auto payload = encode(error);
  auto frame = encode_frame(MessageType::StatementError, error).value();
  EXPECT_EQ(frame.size(), payload.size() + 5);
  // The length field counts the type byte along with the payload but not its own four bytes.
  EXPECT_EQ(std::vector(frame.begin(), frame.begin() + 4), header(payload.size() + 1));
  EXPECT_EQ(frame[4], 12);
  EXPECT_EQ(std::vector(frame.begin() + 5, frame.end()), payload);
}

TEST(Frame, WriteThenReadThroughPartialWrites) {
  // Chunks of three bytes split even the four-byte length field, so a writer that ignored a short
  // write would lose bytes here.
  auto [client, server] = make_memory_stream({.max_write_chunk = 3});
  sample::StatementError error{"EXECUTION_ERROR", "boom"};
  ASSERT_TRUE(write_frame(client, MessageType::StatementError, error).has_value());
  ASSERT_TRUE(write_frame(client, MessageType::Heartbeat, sample::Heartbeat{}).has_value());
  std::vector<std::uint8_t> blob(1000, 0xab);
  ASSERT_TRUE(write_raw_frame(client, blob).has_value());
  // An empty raw frame still puts four zero bytes on the stream, and the reader returns it as an
  // empty payload, not as an error.
  ASSERT_TRUE(write_raw_frame(client, {}).has_value());
  ASSERT_TRUE(send_stream_write_all(client, hex("0102")).has_value());
  ASSERT_TRUE(client.finish().has_value());

  // The reads must follow the order and kind of the writes, because nothing on the stream tells a
  // raw frame from a typed one.
  auto first = read_frame(server).value();
  EXPECT_EQ(first.type, MessageType::StatementError);
  EXPECT_EQ(decode<sample::StatementError>(first.payload).value(), error);
  auto second = read_frame(server).value();
  EXPECT_EQ(second.type, MessageType::Heartbeat);
  EXPECT_EQ(second.payload, hex("f6"));
  EXPECT_EQ(read_raw_frame(server).value(), blob);
  EXPECT_TRUE(read_raw_frame(server).value().empty());
  // The two loose bytes exactly meet the limit of 2, which is still accepted.
  EXPECT_EQ(read_stream_to_end(server, 2).value(), hex("0102"));
  // A stream that finished between frames is reported like a cut-off one, with 0 bytes read.
  // to_string adds the "protocol error: " prefix that the plain message lacks.
  EXPECT_EQ(read_frame(server).error().to_string(),
            "protocol error: failed to read frame length: stream finished early (0 bytes read)");
}

TEST(Frame, ReadFailures) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
    std::size_t left;  // bytes still unread afterwards
  };
  auto big = header(MAX_FRAME_SIZE + 1);
  // An oversized length is refused from the header alone, so the 0C behind it stays unread. In the
  // cut-off frame the length 3 means a type byte and two payload bytes; the type was already
  // taken, so the error counts one byte. The frame of unknown type is consumed whole, leaving the
  // six bytes of the next frame.
  const Case cases[] = {
      {hex("0000"), "failed to read frame length: stream finished early (2 bytes read)", 0},
      {hex("00000000 3c f6"), "frame payload is empty", 2},
      {header(MAX_FRAME_SIZE + 1), "frame too large: 16777217 bytes (max 16777216)", 0},
      {test::concat({big, hex("0c")}), "frame too large: 16777217 bytes (max 16777216)", 1},
      {hex("00000003 0c f6"), "failed to read frame payload: stream finished early (1 bytes read)",
       0},
      {hex("00000002 08 f6 00000002 3c f6"), "unknown message type: 8", 6},
  };
  for (const auto& c : cases) {
    auto [peer, end] = delivered(c.bytes);
    auto r = read_frame(end);
    ASSERT_FALSE(r.has_value()) << to_hex(c.bytes);
    EXPECT_EQ(r.error().message, c.error);
    // What is left unread decides whether a caller could go on reading after the error.
    EXPECT_EQ(end.pending(), c.left) << to_hex(c.bytes);
  }
  // After an unknown type the stream stands at the next frame.
  auto [peer, end] = delivered(hex("00000002 08 f6 00000001 3c"));
  EXPECT_FALSE(read_frame(end).has_value());
  // Length 1 means a type byte alone. That is a valid frame with an empty payload, unlike length
  // 0, which has no room for the type.
  auto next = read_frame(end).value();
  EXPECT_EQ(next.type, MessageType::Heartbeat);
  EXPECT_TRUE(next.payload.empty());

  // Raw frames have no type byte, so length 2 asks for two payload bytes, and the single 01 is the
  // one byte counted.
  const Case raw_cases[] = {
      {hex("000000"), "failed to read raw frame length: stream finished early (3 bytes read)", 0},
      {header(MAX_FRAME_SIZE + 1), "raw frame too large: 16777217 bytes (max 16777216)", 0},
      {hex("00000002 01"), "failed to read raw frame payload: stream finished early (1 bytes read)",
       0},
  };
  for (const auto& c : raw_cases) {
    auto [p, e] = delivered(c.bytes);
    EXPECT_EQ(read_raw_frame(e).error().message, c.error);
  }
}

TEST(Frame, LargestFramesAreAccepted) {
  // The type byte counts towards the limit, so the largest typed payload is MAX_FRAME_SIZE - 1,
  // while the raw frame below may carry the full MAX_FRAME_SIZE.
  std::vector<std::uint8_t> typed = header(MAX_FRAME_SIZE);
  typed.push_back(to_u8(MessageType::BlockPush));
  typed.resize(typed.size() + MAX_FRAME_SIZE - 1, 0x00);
  auto [p1, e1] = delivered(typed);
  EXPECT_EQ(read_frame(e1).value().payload.size(), MAX_FRAME_SIZE - 1);

  std::vector<std::uint8_t> raw = header(MAX_FRAME_SIZE);
  raw.resize(raw.size() + MAX_FRAME_SIZE, 0x01);
  auto [p2, e2] = delivered(raw);
  EXPECT_EQ(read_raw_frame(e2).value().size(), MAX_FRAME_SIZE);
}

TEST(Frame, StreamToEndLimitAndFailures) {
  auto [p1, e1] = delivered(std::vector<std::uint8_t>(10, 1));
  // The limit is inclusive: ten bytes pass with a limit of 10, eleven are refused.
  EXPECT_EQ(read_stream_to_end(e1, 10).value().size(), 10u);
  auto [p2, e2] = delivered(std::vector<std::uint8_t>(11, 1));
  EXPECT_EQ(read_stream_to_end(e2, 10).error().message,
            "failed to read stream data: stream too long");

  auto [a, b] = make_memory_stream();
  // Failing one end breaks both directions of the other: b can neither read nor write afterwards.
  a.fail("connection lost");
  EXPECT_EQ(read_stream_to_end(b, 10).error().message,
            "failed to read stream data: read error: connection lost");
  EXPECT_EQ(write_frame(b, MessageType::Heartbeat, sample::Heartbeat{}).error().message,
            "failed to write frame: connection lost");
  EXPECT_EQ(write_raw_frame(b, hex("01")).error().message,
            "failed to write raw frame length: connection lost");
}

TEST(Frame, EmptyWritesTouchNoStream) {
  // A stream that refuses each write and counts the attempts, so a call that should not happen is
  // noticed.
  struct Refusing final : SendStream {
    int calls = 0;
    std::expected<std::size_t, StreamError> write_some(std::span<const std::uint8_t>) override {
      ++calls;
      return std::unexpected(StreamError{StreamError::Kind::Failed, "closed stream"});
    }
    std::expected<void, StreamError> finish() override { return {}; }
  } stream;
  EXPECT_TRUE(send_stream_write_all(stream, {}).has_value());
  EXPECT_EQ(stream.calls, 0);
  // An empty raw frame is not an empty write: its length field must still go out, so this call
  // reaches the stream and fails.
  EXPECT_EQ(write_raw_frame(stream, {}).error().message,
            "failed to write raw frame length: closed stream");
}

TEST(Frame, DroppedPeerIsALostConnection) {
  // The end is moved into an inner scope and destroyed there without finish(), so the reader sees
  // a lost connection and not an early end.
  auto [a, b] = make_memory_stream();
  { auto gone = std::move(a); }
  EXPECT_EQ(read_frame(b).error().message, "failed to read frame length: connection lost");
}

// A writer on one thread, a reader on another, with the reader waiting for the bytes.
TEST(Frame, ConcurrentEnds) {
  auto [client, server] = make_memory_stream({.max_write_chunk = 7});
  std::thread writer([&client] {
    // The loop index travels as the error code, which lets the reader check that frames arrive
    // complete and in order.
    for (std::uint32_t i = 0; i < 100; ++i) {
      ASSERT_TRUE(write_frame(client, MessageType::TaskEvent,
                              sample::StatementError{std::to_string(i), "m"})
                      .has_value());
    }
    ASSERT_TRUE(client.finish().has_value());
  });
  for (std::uint32_t i = 0; i < 100; ++i) {
    auto frame = read_frame(server);
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    EXPECT_EQ(decode<sample::StatementError>(frame->payload).value().code, std::to_string(i));
  }
  // The thread uses client by reference, so it has to end before client goes out of scope.
  writer.join();
}

TEST(Frame, DecoderFedInPieces) {
  auto bytes = test::concat({encode_frame(MessageType::TaskEvent, sample::Heartbeat{}).value(),
                             hex("00000001 0c")});
  // The input is 6 + 5 = 11 bytes. Step 1 cuts at each byte, step 5 ends the first piece right
  // after the type byte, and step 100 offers both frames at once.
  for (std::size_t step : {1, 2, 5, 100}) {
    FrameDecoder decoder;
    std::vector<TypedFrame> frames;
    std::span<const std::uint8_t> rest = bytes;
    while (!rest.empty()) {
      auto piece = rest.first(std::min(step, rest.size()));
      // feed may take less than it is given. With step 100 it has to stop at the end of the first
      // frame, or the loop, which collects at most one frame per call, could not find two. The
      // remainder is offered again.
      auto taken = decoder.feed(piece).value();
      rest = rest.subspan(taken);
      // Taking the frame also readies the decoder for the next one; the same object goes on with
      // the second frame.
      if (decoder.complete()) frames.push_back(decoder.take_typed());
    }
    ASSERT_EQ(frames.size(), 2u) << step;
    EXPECT_EQ(frames[0].type, MessageType::TaskEvent);
    EXPECT_EQ(frames[0].payload, hex("f6"));
    EXPECT_EQ(frames[1].type, MessageType::StatementError);
    EXPECT_TRUE(frames[1].payload.empty());
  }
}

TEST(MessageTypeTable, CodesNamesAndRefusals) {
  int valid = 0;
  // Walks the whole range of a byte, so a code is either refused with its number in the text or
  // maps back to itself and has a name.
  for (int code = 0; code < 256; ++code) {
    auto type = message_type_from_u8(static_cast<std::uint8_t>(code));
    if (!type) {
      EXPECT_EQ(type.error().to_string(), "protocol error: unknown message type: " + std::to_string(code));
      continue;
    }
    ++valid;
    EXPECT_EQ(to_u8(*type), code);
    EXPECT_FALSE(message_type_name(*type).empty());
  }
  // Pins the size of the table: adding or removing a message type must change this number too.
  EXPECT_EQ(valid, 50);
  for (int code : {0, 8, 9, 13, 102, 255}) {
    EXPECT_FALSE(message_type_from_u8(static_cast<std::uint8_t>(code)).has_value()) << code;
  }
  EXPECT_EQ(message_type_name(message_type_from_u8(195).value()), "TaskEvent");
  EXPECT_EQ(message_type_name(message_type_from_u8(12).value()), "StatementError");
  EXPECT_EQ(message_type_name(MessageType::WorkspaceQueryStreamEnd), "WorkspaceQueryStreamEnd");
}

}  // namespace
}  // namespace zinq::protocol
