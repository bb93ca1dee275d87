#pragma once
// The two exchange shapes every service client uses, on one bidirectional stream of the
// service's connection:
//
// - `request_exchange`: one request frame, the send side finished, one answer frame of the
//   expected kind decoded as the answer record;
// - `open_item_stream` + `ItemStream::next`: one request frame, then item frames until the
//   end frame.
//
// A stream ends only at its end frame, or at a clean FIN that falls on a frame boundary. A
// frame cut short, a reset stream and a lost connection are errors: a partial answer is never
// passed off as a whole one. Every failure is `Protocol` with the service's ALPN as context
// and the frame layer's text without its "protocol error: " prefix.

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zinq/client_quic/client.hpp"
#include "zinq/client_quic/error.hpp"
#include "zinq/endpoint/stream.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/message_type.hpp"

namespace zinq::client_quic {

// The next typed frame on `stream`, or none when the peer finished cleanly before the first
// byte of a frame. A FIN inside a frame, a reset and a lost connection are errors with the
// frame layer's texts ("failed to read frame payload: stream finished early (3 bytes read)").
[[nodiscard]] asio::awaitable<std::expected<std::optional<protocol::TypedFrame>,
                                            protocol::ProtocolError>>
read_frame_or_end(endpoint::RecvStream& stream);

// What the frame layer says of a stream that ended before a frame began, for an exchange
// that needed one.
[[nodiscard]] std::string finished_before_frame_text();

// Opens a stream on the client's `alpn` connection, writes `frame` whole and finishes the send
// side. "failed to open bi stream: {}", the writer's text, "failed to finish send stream: {}"
// (the latter only reported later, and only when no answer comes: a node that has read the
// whole request may stop our send side before our FIN is out).
struct OpenedExchange {
  endpoint::BiStream stream;
  std::optional<std::string> finish_failure;
};
[[nodiscard]] asio::awaitable<std::expected<OpenedExchange, QuicClientError>> send_request_frame(
    QuicClient& client, std::string_view alpn,
    std::expected<std::vector<std::uint8_t>, protocol::ProtocolError> frame);

// The default decoder of an answer record.
template <class T>
struct RecordDecoder {
  protocol::Decoded<T> operator()(std::span<const std::uint8_t> payload) const {
    return protocol::decode<T>(payload);
  }
};

template <class Answer, class Request, class Decode = RecordDecoder<Answer>>
[[nodiscard]] asio::awaitable<std::expected<Answer, QuicClientError>> request_exchange(
    QuicClient& client, std::string_view alpn, protocol::MessageType request_type,
    const Request& request, protocol::MessageType answer_type, Decode decode = {}) {
  auto opened = co_await send_request_frame(client, alpn, protocol::encode_frame(request_type, request));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto frame = co_await read_frame_or_end(opened->stream.recv);
  if (!frame || !*frame) {
    if (opened->finish_failure) {
      co_return std::unexpected(QuicClientError::protocol(alpn, std::move(*opened->finish_failure)));
    }
    if (!frame) {
      co_return std::unexpected(
          QuicClientError::protocol(alpn, error_text_without_protocol_prefix(frame.error())));
    }
    co_return std::unexpected(QuicClientError::protocol(alpn, finished_before_frame_text()));
  }
  if ((*frame)->type != answer_type) {
    co_return std::unexpected(QuicClientError::protocol(
        alpn, "expected " + std::string(protocol::message_type_name(answer_type)) + ", got " +
                  std::string(protocol::message_type_name((*frame)->type))));
  }
  auto answer = decode(std::span<const std::uint8_t>((*frame)->payload));
  if (!answer) {
    co_return std::unexpected(QuicClientError::protocol(
        alpn, "failed to decode " + std::string(protocol::message_type_name(answer_type)) + ": " +
                  answer.error().to_string()));
  }
  co_return std::move(*answer);
}

// The items of one streamed answer. One reader at a time.
template <class Item, class Decode = RecordDecoder<Item>>
class ItemStream {
 public:
  ItemStream(std::string alpn, endpoint::BiStream stream, protocol::MessageType item_type,
             protocol::MessageType end_type, Decode decode = {})
      : alpn_(std::move(alpn)),
        stream_(std::move(stream)),
        item_type_(item_type),
        end_type_(end_type),
        decode_(std::move(decode)) {}

  // The next item; none at the end frame or a clean FIN between frames. "failed to decode
  // {Item}: {}", "expected {Item} or {End}, got {}", and the frame layer's read errors.
  [[nodiscard]] asio::awaitable<std::expected<std::optional<Item>, QuicClientError>> next() {
    if (done_) co_return std::optional<Item>{};
    auto frame = co_await read_frame_or_end(stream_.recv);
    if (!frame) {
      done_ = true;
      co_return std::unexpected(
          QuicClientError::protocol(alpn_, error_text_without_protocol_prefix(frame.error())));
    }
    if (!*frame || (*frame)->type == end_type_) {
      done_ = true;
      co_return std::optional<Item>{};
    }
    if ((*frame)->type != item_type_) {
      done_ = true;
      co_return std::unexpected(QuicClientError::protocol(
          alpn_, "expected " + std::string(protocol::message_type_name(item_type_)) + " or " +
                     std::string(protocol::message_type_name(end_type_)) + ", got " +
                     std::string(protocol::message_type_name((*frame)->type))));
    }
    auto item = decode_(std::span<const std::uint8_t>((*frame)->payload));
    if (!item) {
      done_ = true;
      co_return std::unexpected(QuicClientError::protocol(
          alpn_, "failed to decode " + std::string(protocol::message_type_name(item_type_)) +
                     ": " + item.error().to_string()));
    }
    co_return std::optional<Item>(std::move(*item));
  }

  [[nodiscard]] const std::string& alpn() const { return alpn_; }

 private:
  std::string alpn_;
  endpoint::BiStream stream_;
  protocol::MessageType item_type_;
  protocol::MessageType end_type_;
  Decode decode_;
  bool done_ = false;
};

template <class Item, class Request, class Decode = RecordDecoder<Item>>
[[nodiscard]] asio::awaitable<std::expected<ItemStream<Item, Decode>, QuicClientError>>
open_item_stream(QuicClient& client, std::string_view alpn, protocol::MessageType request_type,
                 const Request& request, protocol::MessageType item_type,
                 protocol::MessageType end_type, Decode decode = {}) {
  auto opened = co_await send_request_frame(client, alpn, protocol::encode_frame(request_type, request));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return ItemStream<Item, Decode>(std::string(alpn), std::move(opened->stream), item_type,
                                     end_type, std::move(decode));
}

}  // namespace zinq::client_quic
