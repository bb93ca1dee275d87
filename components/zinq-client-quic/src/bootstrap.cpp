/*
 * Turns a host and port into a client by asking the node itself for its address over HTTP.
 * connect_via_bootstrap gets the answer from fetch_node_addr, checks it, parses the node ID and
 * gathers what the answer offers for dialling: a direct address, a relay URL or both. It then
 * builds an endpoint suited to a local or a remote host and hands it, with the target, to a client
 * that owns it. HTTP requests and name lookups block, so the coroutines push them to
 * spawn_blocking.
 */
#include "zinq/client_quic/bootstrap.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/ip/address.hpp>

#include <cstring>
#include <optional>

#include "zinq/client_quic/endpoints.hpp"
#include "zinq/client_quic/ticket.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/runtime/blocking.hpp"

namespace zinq::client_quic {

namespace {

bool looks_like_relay_url(std::string_view url) {
  return (url.starts_with("https://") && url.size() > 8) || (url.starts_with("http://") && url.size() > 7);
}

}  // namespace

// Blocks in getaddrinfo for anything but an address literal, so coroutines must not call it
// directly. A failed lookup gives an empty result.
std::optional<endpoint::SocketAddr> resolve_first(const std::string& host, std::uint16_t port) {
  std::string name = host;
  // Brackets belong to URL syntax and the address parser does not take them: "[::1]" becomes
  // "::1".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  asio::error_code ec;
  auto literal = asio::ip::make_address(name, ec);
  if (!ec) return endpoint::SocketAddr(literal, port);
  addrinfo hints{};
  // Naming one socket type keeps the resolver from listing an address once per type. The family
  // stays unset, so IPv4 and IPv6 may both come back.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  std::optional<endpoint::SocketAddr> out;
  // The first entry that fits wins, in the resolver's order. Its bytes are copied, so the list can
  // be freed before returning.
  for (addrinfo* a = found; a != nullptr && !out; a = a->ai_next) {
    endpoint::SocketAddr sa;
    if (a->ai_addrlen <= sa.capacity()) {
      std::memcpy(sa.data(), a->ai_addr, a->ai_addrlen);
      sa.resize(a->ai_addrlen);
      out = sa;
    }
  }
  ::freeaddrinfo(found);
  return out;
}

bool is_local_host_text(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

std::string node_addr_url(std::string_view host, std::uint16_t port) {
  std::string shown(host);
  // A bare IPv6 host gets brackets to keep its colons apart from the port: "::1" with 8080 is
  // written "[::1]:8080".
  if (shown.find(':') != std::string::npos && !shown.starts_with("[")) shown = "[" + shown + "]";
  return std::string(is_local_host_text(host) ? "http://" : "https://") + shown + ":" +
         std::to_string(port) + "/node/addr";
}

std::expected<http::HttpClient, http::HttpError> http_client_with_default_tls() {
  return http::build_tls_http_client().build();
}

asio::awaitable<std::expected<protocol::NodeAddrResponse, QuicClientError>> fetch_node_addr(
    std::string host, std::uint16_t port) {
  auto client = http::build_tls_http_client()
                    .timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kBootstrapLimit))
                    .connect_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kBootstrapLimit))
                    .build();
  if (!client) {
    co_return std::unexpected(
        QuicClientError::discovery("failed to build HTTP client: " + client.error().to_string()));
  }
  const std::string url = node_addr_url(host, port);
  // The lambda borrows client and url from this coroutine's frame, which lives on while the await
  // is pending. The result nests two failures: the outer one is the blocking task's, the inner one
  // the HTTP request's.
  auto sent = co_await runtime::spawn_blocking([&] { return client->get(url); });
  if (!sent) {
    co_return std::unexpected(QuicClientError::discovery("node bootstrap failed: " + sent.error().to_string()));
  }
  if (!*sent) {
    co_return std::unexpected(
        QuicClientError::discovery("node bootstrap failed: " + sent->error().to_string()));
  }
  const http::HttpResponse& response = **sent;
  if (response.status >= 400 && response.status <= 599) {
    co_return std::unexpected(QuicClientError::discovery(
        "node bootstrap returned error: HTTP status " + std::to_string(response.status) +
        " for url (" + url + ")"));
  }
  auto parsed = read_node_addr_response(response.body);
  if (!parsed) {
    co_return std::unexpected(QuicClientError::discovery("invalid node addr response: " + parsed.error()));
  }
  co_return std::move(*parsed);
}

asio::awaitable<std::expected<QuicClient, QuicClientError>> connect_via_bootstrap(
    std::string host, std::uint16_t port) {
  auto response = co_await fetch_node_addr(host, port);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Of the two conditions checked, only a zero QUIC port stops the connection; a missing relay URL
  // is logged and let through.
  if (auto checked = require_relay_url(*response); !checked) {
    co_return std::unexpected(QuicClientError::discovery(std::move(checked.error())));
  }
  auto id = core::parse_node_id_text(response->node_id);
  if (!id) {
    co_return std::unexpected(
        QuicClientError::discovery("invalid node ID in response: " + id.error().to_string()));
  }
  const bool local = is_local_host_text(host);
  endpoint::EndpointAddr target{std::move(*id), {}};
  // This name skips the resolver and is pinned to the IPv4 loopback address, whatever the system
  // would map it to.
  if (host == "localhost") {
    target.addrs.emplace_back(endpoint::SocketAddr(asio::ip::address_v4::loopback(), response->quic_port));
  } else {
    const std::uint16_t quic_port = response->quic_port;
    // A failed lookup is not an error: the target goes on without a direct address, and
    // open_alpn_connection then dials by node ID.
    auto resolved = co_await runtime::spawn_blocking([&] { return resolve_first(host, quic_port); });
    if (resolved && *resolved) target.addrs.emplace_back(**resolved);
  }
  if (response->relay_url && looks_like_relay_url(*response->relay_url)) {
    target.addrs.emplace_back(endpoint::RelayUrl{*response->relay_url});
  }
  // Chosen before the await, never as `c ? co_await a() : co_await b()`: g++ 12 destroys the
  // result of such an expression once more than it builds it, and that extra release of the
  // endpoint's reference freed the endpoint under its own pending receive.
  auto build = local ? build_client_endpoint : build_remote_bootstrap_endpoint;
  auto endpoint = co_await build();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  QuicClient client = quic_client_new(std::move(*endpoint), std::move(target));
  // The endpoint was built for this client alone, so releasing the client has to shut it down.
  client.owns_endpoint = true;
  co_return std::move(client);
}

asio::awaitable<std::expected<QuicClient, QuicClientError>> connect_via_localhost_bootstrap(
    std::uint16_t port) {
  co_return co_await connect_via_bootstrap("localhost", port);
}

}  // namespace zinq::client_quic
