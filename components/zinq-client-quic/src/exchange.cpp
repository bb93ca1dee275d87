/*
 * Carries one request and its answer over a QUIC stream. Sending opens a connection and a
 * bidirectional stream, writes the encoded frame and finishes the sending side; reading then lets
 * the frame decoder say how many bytes it wants next until a whole frame is there.
 */
#include "zinq/client_quic/exchange.hpp"

#include "zinq/endpoint/frame_io.hpp"

namespace zinq::client_quic {

asio::awaitable<std::expected<std::optional<protocol::TypedFrame>, protocol::ProtocolError>>
read_frame_or_end(endpoint::RecvStream& stream) {
  protocol::FrameDecoder decoder(protocol::FrameKind::Typed);
  bool first = true;
  for (;;) {
    auto want = decoder.next_buffer();
    if (want.empty()) break;
    if (first) {
      // Only here may the stream end: a FIN before any byte of a frame is the clean end.
      auto got = co_await stream.read_some(want);
      if (!got) co_return std::unexpected(decoder.stream_failed(got.error()));
      if (*got == 0) co_return std::optional<protocol::TypedFrame>{};
      first = false;
      // read_some may return less than asked for: with 9 bytes wanted and 3 received, the
      // remaining 6 are read exactly, and an end of stream among them is an error.
      if (*got < want.size()) {
        if (auto rest = co_await stream.read_exact(want.subspan(*got)); !rest) {
          co_return std::unexpected(decoder.stream_failed(rest.error()));
        }
      }
    } else if (auto filled = co_await stream.read_exact(want); !filled) {
      co_return std::unexpected(decoder.stream_failed(filled.error()));
    }
    auto done = decoder.filled();
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (*done) break;
  }
  co_return std::optional<protocol::TypedFrame>(decoder.take_typed());
}

// Runs a made-up failure through a fresh decoder, so the text matches what a real read error at
// zero bytes would say.
std::string finished_before_frame_text() {
  protocol::FrameDecoder decoder(protocol::FrameKind::Typed);
  return error_text_without_protocol_prefix(
      decoder.stream_failed({protocol::StreamError::Kind::Failed, "stream finished early (0 bytes read)"}));
}

asio::awaitable<std::expected<OpenedExchange, QuicClientError>> send_request_frame(
    QuicClient& client, std::string_view alpn,
    std::expected<std::vector<std::uint8_t>, protocol::ProtocolError> frame) {
  auto connection = co_await open_alpn_connection(client, alpn);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto opened = co_await connection->open_bi();
  if (!opened) {
    co_return std::unexpected(
        QuicClientError::protocol(alpn, "failed to open bi stream: " + opened.error().to_string()));
  }
  OpenedExchange out{std::move(*opened), std::nullopt};
  // An encoding failure is looked at only now, so connection and stream errors take precedence
  // over it. The stream is already open and is reset because no request will follow.
  if (!frame) {
    out.stream.send.reset(0);
    co_return std::unexpected(
        QuicClientError::protocol(alpn, error_text_without_protocol_prefix(frame.error())));
  }
  if (auto written = co_await endpoint::write_frame_bytes(out.stream.send, *frame); !written) {
    co_return std::unexpected(
        QuicClientError::protocol(alpn, error_text_without_protocol_prefix(written.error())));
  }
  // A failed finish is recorded, not returned: the frame is written by then, and the caller still
  // gets the stream and can read from it.
  if (auto finished = co_await out.stream.send.finish(); !finished) {
    out.finish_failure = "failed to finish send stream: " + finished.error().text;
  }
  co_return std::move(out);
}

}  // namespace zinq::client_quic
