#pragma once
// Endpoint: this program's presence on the peer-to-peer network. It owns UDP sockets, its
// Ed25519 identity (a persistent secret, or a throw-away key for clients), the connections it
// dialled and accepted, and the table of protocol handlers by ALPN.
//
// Identity: each side presents a self-signed certificate of its Ed25519 key; TLS 1.3's
// CertificateVerify proves possession. A dialler accepts only the node id it dialled; an
// acceptor learns the caller's node id from the caller's certificate (a caller without one is
// refused). Connections offer exactly one ALPN, chosen by the dialler; the acceptor hands each
// connection to the handler registered for it, in a task of its own, and refuses ALPNs that
// have no handler.
//
// An Endpoint is a shared handle; copies refer to the same endpoint and any thread may use
// them. All protocol work runs on one strand of the executor it was bound on. `close` ends
// every connection (peers see the application code 0 and "endpoint closed") and the sockets;
// `shutdown` also waits for the running handler tasks.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zinq/core/node_id.hpp"
#include "zinq/endpoint/address_filter.hpp"
#include "zinq/endpoint/connection.hpp"
#include "zinq/endpoint/connection_error.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/endpoint/endpoint_error.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::endpoint {

namespace detail {
class EndpointCore;
}
class AddressBook;
class AddressLookup;

struct TransportOptions {
  // A connection with no traffic for this long ends ("timed out"); keep-alive PINGs go out
  // after `keep_alive` of silence so a live peer never reaches it. 0 disables keep-alive.
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{10'000};
  // A dial that has not completed its handshake by then fails ("timed out").
  std::chrono::milliseconds dial_timeout{10'000};
  // The RTT assumed before the first sample; lower it on loopback and LANs.
  std::chrono::microseconds initial_rtt{333'000};
  // Streams the peer may have open towards us at once; more wait for credit.
  std::uint64_t max_concurrent_streams = 256;
  // Receive windows: per stream and per connection (the auto-tuned ceilings are 16 times).
  std::uint64_t stream_window = 256 * 1024;
  std::uint64_t connection_window = 1024 * 1024;
  // Queued outgoing bytes per stream (unsent plus unacknowledged) before writes wait.
  std::size_t stream_send_buffer = 1024 * 1024;
  // Accepted connections beyond this are dropped at their first packet. Connections still in
  // their handshake count apart (below), so they cannot lock honest peers out of this cap.
  std::size_t max_connections = 1024;
  // Accepted connections whose handshake has not completed. From half of it on, a caller must
  // first prove that it receives at its address (one Retry round trip) before it gets a slot;
  // once all are taken, new callers are dropped until one completes or times out.
  std::size_t max_handshakes = 128;
  // An accepted handshake that has not completed by then is dropped.
  std::chrono::milliseconds accept_handshake_timeout{5'000};
  // The same for a handshake let in after a Retry (only under a flood of handshakes): its
  // caller has shown a round trip already, so a short deadline suffices, and a caller that
  // answers the Retry and then stalls holds its slot only that long.
  std::chrono::milliseconds retried_handshake_timeout{1'000};
  // The largest UDP payload this side takes in, announced to every peer (which sends no
  // larger datagram); 0 announces the most a datagram can carry.
  std::size_t max_udp_payload_size = 0;
};

struct EndpointOptions {
  // The node's Ed25519 secret; none gives a throw-away key.
  std::optional<security::Secret32> secret_key;
  // Sockets to bind; empty binds 0.0.0.0:0 and [::]:0 (port 0 = any free port).
  std::vector<SocketAddr> bind_addrs;
  TransportOptions transport;
  // Which of the current addresses are advertised; empty passes all.
  AddressFilter address_filter;
};

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // Serves one accepted connection, in a task of its own; returns when it is done with it.
  [[nodiscard]] virtual asio::awaitable<void> accept(Connection connection) = 0;
};

class Endpoint {
 public:
  // Binds the sockets and starts receiving on `executor`. "endpoint bind failed: {}".
  [[nodiscard]] static std::expected<Endpoint, EndpointError> bind(asio::any_io_executor executor,
                                                                   EndpointOptions options);

  [[nodiscard]] const core::NodeId& node_id() const;
  // The local addresses of the bound sockets (port 0 resolved).
  [[nodiscard]] std::vector<SocketAddr> bound_addrs() const;
  // Bound addresses joined by ", ".
  [[nodiscard]] std::string format_bound_addrs() const;
  // This endpoint's current address: its node id and the transport addresses the address
  // filter lets through (a wildcard bind stands for every interface address).
  [[nodiscard]] EndpointAddr addr() const;

  // Serves `alpn` with `handler` from now on (replacing an earlier one).
  void register_handler(const std::string& alpn, std::shared_ptr<ProtocolHandler> handler);

  // Dials `addr.id` at its direct addresses in order, offering `alpn`.
  [[nodiscard]] asio::awaitable<std::expected<Connection, ConnectionError>> connect(
      EndpointAddr addr, std::string alpn);
  // Dials a node by id alone: addresses from the address book, then from the lookup services.
  [[nodiscard]] asio::awaitable<std::expected<Connection, ConnectionError>> connect_node(
      core::NodeId id, std::string alpn);

  [[nodiscard]] AddressBook& address_book() const;
  // Adds an address lookup service (publish/resolve); false once the endpoint is closed.
  bool add_lookup(std::shared_ptr<AddressLookup> lookup);
  [[nodiscard]] std::vector<std::shared_ptr<AddressLookup>> lookups() const;

  // True once the endpoint can be reached (at least one advertised address); false when it
  // closes first.
  [[nodiscard]] asio::awaitable<bool> online() const;

  [[nodiscard]] asio::any_io_executor executor() const;
  [[nodiscard]] bool is_closed() const;
  void close();
  [[nodiscard]] asio::awaitable<void> shutdown();

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace zinq::endpoint
