/*
 * Moves whole protocol frames over async streams and gives blocking callers the same stream
 * operations. read_frame loops between the decoder, which says which buffer to fill next, and the
 * stream, which fills it, until the decoder reports a complete frame or an error. The blocking
 * wrappers hand a stream coroutine to wait_for, which runs it on a pool thread while the calling
 * thread waits for the result.
 */
#include "zinq/endpoint/frame_io.hpp"

#include <asio/co_spawn.hpp>
#include <asio/system_executor.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace zinq::endpoint {

asio::awaitable<std::expected<protocol::TypedFrame, protocol::ProtocolError>> read_frame(
    RecvStream& stream) {
  protocol::FrameDecoder decoder(protocol::FrameKind::Typed);
  for (;;) {
    auto buffer = decoder.next_buffer();
    // An empty buffer means no bytes are wanted at this step; filled() still has to run, as it
    // alone decides whether the frame is complete.
    if (!buffer.empty()) {
      auto read = co_await stream.read_exact(buffer);
      if (!read) co_return std::unexpected(decoder.stream_failed(read.error()));
    }
    auto done = decoder.filled();
    if (!done) co_return std::unexpected(done.error());
    if (*done) co_return decoder.take_typed();
  }
}

asio::awaitable<std::expected<void, protocol::ProtocolError>> write_frame_bytes(
    SendStream& stream, std::span<const std::uint8_t> frame) {
  auto written = co_await stream.write_all(frame);
  if (!written) {
    co_return std::unexpected(protocol::ProtocolError{"failed to write frame: " + written.error().text});
  }
  co_return std::expected<void, protocol::ProtocolError>{};
}

namespace {

// Runs one stream operation on a private executor and waits for it. The operation itself
// parks on the endpoint's strand, so nothing here needs a runtime thread.
template <class T>
T wait_for(asio::awaitable<T> op) {
  // A static in a template, so each result type T gets its own one-thread pool, started on first
  // use.
  static asio::thread_pool pool(1);
  return asio::co_spawn(pool, std::move(op), asio::use_future).get();
}

}  // namespace

std::expected<std::size_t, StreamError> BlockingSendStream::write_some(
    std::span<const std::uint8_t> bytes) {
  return wait_for(stream_.write_some(bytes));
}

std::expected<void, StreamError> BlockingSendStream::finish() { return wait_for(stream_.finish()); }

std::expected<void, StreamError> BlockingRecvStream::read_exact(std::span<std::uint8_t> out) {
  return wait_for(stream_.read_exact(out));
}

std::expected<std::vector<std::uint8_t>, StreamError> BlockingRecvStream::read_to_end(
    std::size_t limit) {
  return wait_for(stream_.read_to_end(limit));
}

}  // namespace zinq::endpoint
