#pragma once
// The client's QUIC endpoints. Each run gets a fresh random key (unless the caller gives the
// local node's) and any free port; none
// announces itself. `build_client_endpoint` is bare (local targets: the discovery socket, a
// loopback bootstrap); `build_client_endpoint_alt` turns relays and the publication relay on
// (targets known by ticket or saved ticket); `build_client_endpoint_mdns` adds the mDNS
// lookup. Relays, the publication relay and the DHT have no provider in this build: the
// switches are kept, and dialling uses direct addresses.

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

#include "zinq/client_quic/error.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/mdns/mdns_lookup.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::client_quic {

// `ConnectionFailed` with "endpoint bind failed: {}" or "discovery setup failed: {}".
[[nodiscard]] asio::awaitable<std::expected<endpoint::Endpoint, QuicClientError>>
build_client_endpoint();
[[nodiscard]] asio::awaitable<std::expected<endpoint::Endpoint, QuicClientError>>
build_client_endpoint_alt();
// The endpoint of a remote HTTP bootstrap: relays on, nothing else.
[[nodiscard]] asio::awaitable<std::expected<endpoint::Endpoint, QuicClientError>>
build_remote_bootstrap_endpoint();

struct MdnsClientEndpoint {
  endpoint::Endpoint endpoint;
  std::shared_ptr<mdns::MdnsLookup> mdns;
};

// `Discovery` with the builder's text, or "mDNS not configured" when the endpoint got no
// mDNS lookup. With `secret_key` the endpoint dials with that key (a service that serves only
// known nodes), else with a fresh one.
[[nodiscard]] asio::awaitable<std::expected<MdnsClientEndpoint, QuicClientError>>
build_client_endpoint_mdns(bool publication_relay,
                           std::optional<security::Secret32> secret_key = std::nullopt);

// The transport settings of every client endpoint: the endpoint's own dial deadline lies
// behind the client's connect limit, so that the limit is what a caller sees.
[[nodiscard]] endpoint::EndpointOptions client_endpoint_options();

}  // namespace zinq::client_quic
