#pragma once
// Connection: one established QUIC connection to a peer whose node id the TLS handshake
// proved (the dialler checked it against the id it dialled; the acceptor read it from the
// caller's certificate). A cheap shared handle: copies refer to the same connection, any
// thread may use them. The connection stays open until either side closes it, the idle
// timeout passes, or the endpoint closes; dropping handles does not close it.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/core/node_id.hpp"
#include "zinq/endpoint/connection_error.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/endpoint/stream.hpp"

namespace zinq::endpoint {

namespace detail {
class ConnCore;
}

// One network path of a connection: whether the endpoint sends on it now, where it leads (an
// IP socket address here: this endpoint has no relay paths) and its smoothed round-trip time,
// none before the first sample.
struct NetworkPath {
  bool selected = false;
  TransportAddr remote;
  std::optional<std::chrono::nanoseconds> rtt;
};

class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::ConnCore> core);

  // The peer's verified node id.
  [[nodiscard]] const core::NodeId& remote_node_id() const;
  // The ALPN both sides agreed on.
  [[nodiscard]] const std::string& alpn() const;
  // The peer's UDP address on the path in use (a new address counts only once the transport
  // has validated it; a datagram merely coming from elsewhere does not move it).
  [[nodiscard]] SocketAddr remote_address() const;

  // The connection's paths (the one in use, selected); none once the connection has ended.
  [[nodiscard]] asio::awaitable<std::vector<NetworkPath>> paths() const;

  // A new bidirectional stream; waits while the peer's stream limit is reached.
  [[nodiscard]] asio::awaitable<std::expected<BiStream, ConnectionError>> open_bi();
  // A new bidirectional stream whose sending half already holds `request` and its end, queued
  // in the same turn of the endpoint that opens the stream: a one-frame request costs one wait
  // instead of one each for the open, the write and the finish. The request must fit the
  // stream's send buffer (`stream_send_buffer()`); a larger one fails and opens nothing. Waits
  // while the peer's stream limit is reached, as `open_bi` does.
  [[nodiscard]] asio::awaitable<std::expected<BiStream, ConnectionError>> open_bi_with(
      std::vector<std::uint8_t> request);
  // The most bytes one stream's sending half holds unacknowledged (the endpoint's option).
  [[nodiscard]] std::size_t stream_send_buffer() const;
  // The next stream the peer opened; fails with the close reason once the connection ended.
  [[nodiscard]] asio::awaitable<std::expected<BiStream, ConnectionError>> accept_bi();

  // Closes with an application code and reason; streams fail with "connection lost".
  void close(std::uint64_t code, std::string_view reason);
  // Why the connection ended; none while it is open.
  [[nodiscard]] std::optional<ConnectionError> close_reason() const;
  // Waits until the connection has ended and gives the reason.
  [[nodiscard]] asio::awaitable<ConnectionError> closed();

  friend bool operator==(const Connection& a, const Connection& b) { return a.core_ == b.core_; }

 private:
  std::shared_ptr<detail::ConnCore> core_;
};

}  // namespace zinq::endpoint
