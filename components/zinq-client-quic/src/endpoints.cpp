/*
 * Binds the endpoints that clients dial from. The builders are coroutines in order to reach the
 * current executor; the binding is one synchronous step they share, which starts from the common
 * client options and applies a set of switches. A failed bind becomes a connection error, except
 * in the mDNS builder, which reports discovery errors and also sets up an address lookup on the
 * bound endpoint.
 */
#include "zinq/client_quic/endpoints.hpp"

#include <asio/this_coro.hpp>

#include "zinq/client_quic/client.hpp"
#include "zinq/endpoint/address_lookup.hpp"
#include "zinq/endpoint/endpoint_config.hpp"

namespace zinq::client_quic {

namespace {

struct Switches {
  bool relays = false;
  bool publication_relay = false;
  bool mdns_lookup = false;
  // The key the endpoint dials with; none: a fresh one.
  const std::optional<security::Secret32>* secret_key = nullptr;
};

std::expected<endpoint::Endpoint, endpoint::EndpointError> bind_with(
    const asio::any_io_executor& executor, const Switches& on) {
  auto options = client_endpoint_options();
  // Either level may be empty: the pointer when a builder offers no key, the optional when its
  // caller gave none. Both leave the key in the options untouched.
  if (on.secret_key != nullptr && *on.secret_key) options.secret_key = **on.secret_key;
  auto bound = endpoint::Endpoint::bind(executor, std::move(options));
  if (!bound) return bound;
  // If the publisher cannot be added, the whole bind fails and the endpoint is dropped along with
  // `bound`.
  if (on.publication_relay && !bound->add_lookup(endpoint::relay_publisher())) {
    return std::unexpected(
        endpoint::EndpointError{endpoint::EndpointError::Kind::Discovery, "endpoint closed"});
  }
  return bound;
}

}  // namespace

endpoint::EndpointOptions client_endpoint_options() {
  endpoint::EndpointOptions options;
  // Kept two seconds above kConnectLimit, so a wait bounded by that limit runs out before the dial
  // does; a limit of 10 s would give 12000 ms here.
  options.transport.dial_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit) +
      std::chrono::seconds(2);
  return options;
}

asio::awaitable<std::expected<endpoint::Endpoint, QuicClientError>> build_client_endpoint() {
  auto bound = bind_with(co_await asio::this_coro::executor, Switches{});
  if (!bound) co_return std::unexpected(QuicClientError::connection_failed(bound.error().to_string()));
  co_return std::move(*bound);
}

asio::awaitable<std::expected<endpoint::Endpoint, QuicClientError>> build_client_endpoint_alt() {
  auto bound = bind_with(co_await asio::this_coro::executor,
                         Switches{.relays = true, .publication_relay = true});
  if (!bound) co_return std::unexpected(QuicClientError::connection_failed(bound.error().to_string()));
  co_return std::move(*bound);
}

asio::awaitable<std::expected<endpoint::Endpoint, QuicClientError>>
build_remote_bootstrap_endpoint() {
  auto bound = bind_with(co_await asio::this_coro::executor, Switches{.relays = true});
  if (!bound) co_return std::unexpected(QuicClientError::connection_failed(bound.error().to_string()));
  co_return std::move(*bound);
}

asio::awaitable<std::expected<MdnsClientEndpoint, QuicClientError>> build_client_endpoint_mdns(
    bool publication_relay, std::optional<security::Secret32> secret_key) {
  auto bound = bind_with(co_await asio::this_coro::executor,
                         Switches{.relays = true, .publication_relay = publication_relay,
                                  .mdns_lookup = true, .secret_key = &secret_key});
  if (!bound) co_return std::unexpected(QuicClientError::discovery(bound.error().to_string()));
  endpoint::EndpointConfig config;
  config.mdns_discover = true;
  auto mdns = mdns::setup_mdns_address_lookup(config, *bound);
  // Setup can fail with an error or succeed with a null lookup. Both end the endpoint first, since
  // the caller receives nothing it could close.
  if (!mdns || !*mdns) {
    bound->close();
    if (!mdns) co_return std::unexpected(QuicClientError::discovery(mdns.error().to_string()));
    co_return std::unexpected(QuicClientError::discovery("mDNS not configured"));
  }
  co_return MdnsClientEndpoint{std::move(*bound), std::move(*mdns)};
}

}  // namespace zinq::client_quic
