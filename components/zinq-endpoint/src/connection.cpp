/*
 * Connection is a thin handle over a shared ConnCore. Its coroutine methods hand their work to the
 * endpoint's strand and await a pending result, with a fallback value for a caller that stops
 * waiting. The lambdas copy core_, so the core stays alive while work is queued even if the handle
 * is gone. The remote address and the close reason are read under reason_mu, so their getters
 * answer without going through the strand.
 */
#include "zinq/endpoint/connection.hpp"

#include <fmt/format.h>

#include "quic_core.hpp"

namespace zinq::endpoint {

using detail::ConnCore;
using detail::PendingPtr;
using detail::StreamsResult;

std::string ConnectionError::to_string() const {
  switch (kind) {
    case Kind::ApplicationClosed:
      return fmt::format("closed by peer: {} (code {})", reason, code);
    case Kind::TransportClosed:
      // Code 10 with no reason ends in "error 0xa"; with one, the text follows after a space.
      return reason.empty() ? fmt::format("connection closed by peer: transport error 0x{:x}", code)
                            : fmt::format("connection closed by peer: transport error 0x{:x} {}",
                                          code, reason);
    case Kind::LocallyClosed:
      return fmt::format("closed locally: {} (code {})", reason, code);
    case Kind::TimedOut:
      return "timed out";
    case Kind::HandshakeFailed:
      return "handshake failed: " + reason;
    case Kind::EndpointClosed:
      return "endpoint closed";
    case Kind::WrongPeer:
    case Kind::NoAddress:
    case Kind::EndpointCorrupted:
    case Kind::Failed:
      return reason;
  }
  // Gives a kind that matches no case a result too, so no path leaves without a string.
  return reason;
}

Connection::Connection(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}

// peer is dereferenced unchecked, so it must be set before a caller asks for the id.
const core::NodeId& Connection::remote_node_id() const { return *core_->peer; }
const std::string& Connection::alpn() const { return core_->alpn; }

SocketAddr Connection::remote_address() const {
  std::lock_guard lock(core_->reason_mu);
  return core_->remote;
}

asio::awaitable<std::vector<NetworkPath>> Connection::paths() const {
  return detail::run_on_strand<std::vector<NetworkPath>>(
      core_->ep->strand,
      [core = core_](PendingPtr<std::vector<NetworkPath>> p) {
        std::vector<NetworkPath> out;
        // A connection that is not established gives an empty list, not an error. Otherwise the
        // list holds exactly one path, marked as selected.
        if (core->conn != nullptr && core->state == detail::ConnState::Established) {
          ngtcp2_conn_stat stat{};
          ngtcp2_conn_get_conn_stat(core->conn, &stat);
          NetworkPath path;
          path.selected = true;
          {
            std::lock_guard lock(core->reason_mu);
            path.remote = core->remote;
          }
          // ngtcp2 reports the initial estimate as smoothed until a sample was taken.
          if (stat.latest_rtt != 0) path.rtt = std::chrono::nanoseconds(stat.smoothed_rtt);
          out.push_back(std::move(path));
        }
        p->complete(std::move(out));
      },
      [] { return std::vector<NetworkPath>{}; });
}

namespace {
// What a stream's open or accept gives when its caller stops waiting.
StreamsResult stream_wait_cancelled() {
  return std::unexpected(ConnectionError{ConnectionError::Kind::Failed, 0, "operation cancelled"});
}
}  // namespace

asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::open_bi() {
  return detail::run_on_strand<StreamsResult>(
      core_->ep->strand,
      [core = core_](PendingPtr<StreamsResult> p) { core->open_stream(std::move(p)); },
      stream_wait_cancelled);
}

asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::open_bi_with(
    std::vector<std::uint8_t> request) {
  // A request of exactly the buffer's size passes. A larger one is refused before open_stream is
  // called, so no stream is used up.
  if (request.size() > stream_send_buffer()) {
    // This function is not a coroutine itself: it returns the awaitable it gets, so even an
    // immediate refusal has to come out of run_on_strand.
    return detail::run_on_strand<StreamsResult>(
        core_->ep->strand,
        [](PendingPtr<StreamsResult> p) {
          p->complete(std::unexpected(ConnectionError{
              ConnectionError::Kind::Failed, 0, "request larger than the stream send buffer"}));
        },
        stream_wait_cancelled);
  }
  // The lambda is mutable so that the request's bytes can be moved on into open_stream; it is
  // therefore good for one call.
  return detail::run_on_strand<StreamsResult>(
      core_->ep->strand,
      [core = core_, request = std::move(request)](PendingPtr<StreamsResult> p) mutable {
        core->open_stream(std::move(p), std::move(request));
      },
      stream_wait_cancelled);
}

std::size_t Connection::stream_send_buffer() const {
  return core_->ep->options.stream_send_buffer;
}

asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::accept_bi() {
  return detail::run_on_strand<StreamsResult>(
      core_->ep->strand,
      [core = core_](PendingPtr<StreamsResult> p) { core->accept_stream(std::move(p)); },
      stream_wait_cancelled);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  // The reason is copied because the caller's view may be gone when the strand runs this. On the
  // strand, dispatch may run it at once; from elsewhere, close can return before the core has
  // closed.
  asio::dispatch(core_->ep->strand, [core = core_, code, text = std::string(reason)] {
    core->close_app(code, text, ConnectionError::Kind::LocallyClosed);
  });
}

std::optional<ConnectionError> Connection::close_reason() const {
  std::lock_guard lock(core_->reason_mu);
  return core_->reason;
}

// A Failed result saying "operation cancelled" means that the wait ended, not that the connection
// did.
asio::awaitable<ConnectionError> Connection::closed() {
  return detail::run_on_strand<ConnectionError>(
      core_->ep->strand,
      [core = core_](PendingPtr<ConnectionError> p) {
        // The reason is copied out so that the lock is released before the waiter completes. The
        // check and the push run in one strand step, so a close handled on the strand cannot slip
        // between them and miss this waiter.
        std::optional<ConnectionError> done;
        {
          std::lock_guard lock(core->reason_mu);
          done = core->reason;
        }
        if (done) {
          p->complete(*done);
        } else {
          core->close_waiters.push_back(std::move(p));
        }
      },
      [] { return ConnectionError{ConnectionError::Kind::Failed, 0, "operation cancelled"}; });
}

}  // namespace zinq::endpoint
