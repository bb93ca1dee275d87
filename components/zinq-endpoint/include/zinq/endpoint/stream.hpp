#pragma once
// The two halves of one bidirectional QUIC stream, as awaitable operations.
//
// A stream is opened by `Connection::open_bi` or accepted by `Connection::accept_bi`. Each half
// is a cheap handle; dropping the last handle of a half that is still open resets it (send
// half, code 0) or stops it (receive half, code 0), so a forgotten stream does not hold peer
// credit forever. At most one operation may wait on a half at a time. Handles may be moved
// between threads (and moved or dropped while an operation waits); the operations resume on the
// awaiting coroutine's executor.
//
// A read of less than `kReadAhead` bytes that has to go to the endpoint also takes what else
// the stream already holds, up to `kReadAhead` bytes, into its receive half, so the small reads
// after it (a frame's header, then its body) are answered without another trip there. Those
// bytes count against the stream's and the connection's windows until they are read.
//
// Failures use the wire protocol's StreamError with the transport texts "connection lost",
// "stream finished early ({} bytes read)", "stream reset by peer: error {}", "sending stopped
// by peer: error {}", "closed stream".
//
// `protocol_adapter.hpp` turns these halves into the frame layer's blocking SendStream and
// RecvStream; `frame_io.hpp` reads and writes frames on them without blocking.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "zinq/protocol/byte_stream.hpp"

namespace zinq::endpoint {

namespace detail {
class StreamCore;
}

using protocol::StreamError;

// The most bytes a receive half holds ahead of its reader.
inline constexpr std::size_t kReadAhead = 64 * 1024;

class SendStream {
 public:
  SendStream() = default;
  explicit SendStream(std::shared_ptr<detail::StreamCore> core);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  SendStream(const SendStream&) = delete;
  SendStream& operator=(const SendStream&) = delete;
  ~SendStream();

  [[nodiscard]] std::int64_t id() const;

  // Takes a prefix of `bytes` (at least one byte when `bytes` is not empty), waiting while
  // the stream's send buffer is full; the bytes are copied.
  [[nodiscard]] asio::awaitable<std::expected<std::size_t, StreamError>> write_some(
      std::span<const std::uint8_t> bytes);
  // All of `bytes`, in as many steps as flow control needs.
  [[nodiscard]] asio::awaitable<std::expected<void, StreamError>> write_all(
      std::span<const std::uint8_t> bytes);
  // Ends the send half after the queued bytes; returns once the FIN is queued.
  [[nodiscard]] asio::awaitable<std::expected<void, StreamError>> finish();
  // All of `bytes` and then the end, as `write_all` and `finish` would, but in one turn of the
  // endpoint when they fit the send buffer (more turns only while the buffer is full).
  [[nodiscard]] asio::awaitable<std::expected<void, StreamError>> write_and_finish(
      std::vector<std::uint8_t> bytes);
  // Abandons the send half with an application error code (RESET_STREAM).
  void reset(std::uint64_t code);

 private:
  std::shared_ptr<detail::StreamCore> core_;
};

class RecvStream {
 public:
  RecvStream() = default;
  explicit RecvStream(std::shared_ptr<detail::StreamCore> core);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  RecvStream(const RecvStream&) = delete;
  RecvStream& operator=(const RecvStream&) = delete;
  ~RecvStream();

  [[nodiscard]] std::int64_t id() const;

  // Up to `out.size()` bytes as soon as any are there; 0 once the peer finished.
  [[nodiscard]] asio::awaitable<std::expected<std::size_t, StreamError>> read_some(
      std::span<std::uint8_t> out);
  // Fills `out` completely, or fails; when the peer finished first, "stream finished early
  // ({} bytes read)" and what did arrive is consumed.
  [[nodiscard]] asio::awaitable<std::expected<void, StreamError>> read_exact(
      std::span<std::uint8_t> out);
  // Everything until the peer finishes; a TooLong error as soon as more than `limit` bytes
  // arrived.
  [[nodiscard]] asio::awaitable<std::expected<std::vector<std::uint8_t>, StreamError>> read_to_end(
      std::size_t limit);
  // Tells the peer to stop sending (STOP_SENDING with `code`) and drops what is buffered.
  void stop(std::uint64_t code);

 private:
  // The held bytes live in the stream's core, which a waiting read keeps alive.
  std::shared_ptr<detail::StreamCore> core_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace zinq::endpoint
