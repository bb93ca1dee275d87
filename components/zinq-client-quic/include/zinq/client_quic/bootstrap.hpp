#pragma once
// The HTTP bootstrap: a node whose host and port are known is asked for its QUIC address at
// "/node/addr". On this machine (the host texts "localhost", "127.0.0.1", "::1", "[::1]") the
// request is plain http; for every other host it is https with certificate verification, since
// a node id read over plain http could be substituted on the way.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <expected>
#include <string>
#include <string_view>

#include "zinq/client_quic/client.hpp"
#include "zinq/client_quic/error.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/http/http_client.hpp"
#include "zinq/protocol/records/node_profile.hpp"

namespace zinq::client_quic {

// The limit on the whole bootstrap request.
inline constexpr std::chrono::seconds kBootstrapLimit{2};

// True for exactly "localhost", "127.0.0.1", "::1" and "[::1]" (byte equality).
[[nodiscard]] bool is_local_host_text(std::string_view host);

// "http://{host}:{port}/node/addr" for a local host text, "https://..." otherwise; a bare
// IPv6 address is put in brackets.
[[nodiscard]] std::string node_addr_url(std::string_view host, std::uint16_t port);

// A plain HTTP client with the system's TLS settings (TLS 1.2/1.3, peers verified).
[[nodiscard]] std::expected<http::HttpClient, http::HttpError> http_client_with_default_tls();

// GETs the node address within kBootstrapLimit, on the blocking pool. `Discovery` with
// "failed to build HTTP client: {}", "node bootstrap failed: {}", "node bootstrap returned
// error: {}" (status 400 to 599) or "invalid node addr response: {}".
[[nodiscard]] asio::awaitable<std::expected<protocol::NodeAddrResponse, QuicClientError>>
fetch_node_addr(std::string host, std::uint16_t port);

// A client of the node behind `host` and `port` (nothing dialled yet), owning its endpoint.
// Beyond fetch_node_addr's errors: `Discovery` with the quic_port=0 text or "invalid node ID
// in response: {}", `ConnectionFailed` for the endpoint.
[[nodiscard]] asio::awaitable<std::expected<QuicClient, QuicClientError>> connect_via_bootstrap(
    std::string host, std::uint16_t port);
[[nodiscard]] asio::awaitable<std::expected<QuicClient, QuicClientError>>
connect_via_localhost_bootstrap(std::uint16_t port);

// The first socket address the system resolver gives for `host` (the brackets of an IPv6 literal
// removed) and `port`, IPv4 or IPv6; none when it gives none. Blocking: run it off the loop.
[[nodiscard]] std::optional<endpoint::SocketAddr> resolve_first(const std::string& host,
                                                                std::uint16_t port);

}  // namespace zinq::client_quic
