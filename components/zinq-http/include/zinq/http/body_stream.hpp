// A request whose answer is read as it arrives: the status and headers first, then the body in
// the chunks the connection delivers, never gathered into one buffer.
//
// The transfer itself blocks, so it runs on the blocking pool; its chunks travel to the
// awaiting reader through a bounded queue of `queue_chunks` entries, and a reader that stops
// reading holds the transfer back once the queue is full. Dropping the BodyStream (or the
// awaiting coroutine before the head came) closes the queue: the transfer stops at its next
// chunk, and nothing it read is kept.
//
// The client's `max_response_bytes` does not apply here (there is no whole body to bound): the
// reader bounds what it keeps. Its time limits do; a client for answers of unknown length is
// built with `timeout(0)`.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/http/http_client.hpp"

namespace zinq::http {

class BodyStream {
 public:
  struct State;

  explicit BodyStream(std::unique_ptr<State> state);
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  // The final response's status and headers (names as received, in order).
  [[nodiscard]] long status() const;
  [[nodiscard]] const std::vector<Header>& headers() const;
  // The first header with this name, compared without regard to ASCII case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;

  // The next chunk of the body (never empty), none at its end, or the failure that cut it
  // short. After the end or a failure every call gives none.
  [[nodiscard]] asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_chunk();

  // The rest of the body as one text, at most `limit` bytes (more is `TooLarge`).
  [[nodiscard]] asio::awaitable<std::expected<std::string, HttpError>> read_all(std::size_t limit);

 private:
  std::unique_ptr<State> state_;
};

// Sends `request` with `client`'s settings and gives the stream once the head has arrived, or
// the failure before it (`Connect` for a refused or unreachable host).
[[nodiscard]] asio::awaitable<std::expected<BodyStream, HttpError>> open_body_stream(
    const HttpClient& client, HttpRequest request, std::size_t queue_chunks = 16);

}  // namespace zinq::http
