#pragma once
// Finding a node on this machine or the local network.
//
// - `connect_via_discovery_socket`: the first node (never a gateway or custody service) among
//   this user's discovery sockets whose profile lists the ALPN.
// - `discover_node_mdns`: the first peer that mDNS reports, asked for a node that serves the
//   ALPN.
// - `discover_node_by_id`: one node id, by mDNS.
// Each gives a client that owns its endpoint.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/client_quic/client.hpp"
#include "zinq/client_quic/error.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/discovery_socket/discovery_socket.hpp"
#include "zinq/endpoint/address_lookup.hpp"
#include "zinq/mdns/mdns_lookup.hpp"
#include "zinq/protocol/records/node_profile.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::client_quic {

// How long the mDNS steps wait for a peer.
inline constexpr std::chrono::seconds kMdnsWait{3};

// The first discovered event; `Discovery` "mDNS stream ended without finding a server" when
// the stream ends first. Expired events are skipped. No time limit of its own.
[[nodiscard]] asio::awaitable<std::expected<endpoint::EndpointInfo, QuicClientError>>
await_mdns_discovery(mdns::MdnsEventStream& events);

// The first discovered event of node `id`; other nodes' events and expired events are skipped;
// `Discovery` "mDNS stream ended without finding the target node" when the stream ends first.
[[nodiscard]] asio::awaitable<std::expected<endpoint::EndpointInfo, QuicClientError>>
await_mdns_target(mdns::MdnsEventStream& events, const core::NodeId& id);

// The first node socket whose profile lists `alpn` (byte equality), dialled at its address
// with unspecified IP addresses made loopback. With `port`, only a node with a direct address
// on that port is taken. `Discovery` "no node found via discovery socket".
[[nodiscard]] asio::awaitable<std::expected<QuicClient, QuicClientError>>
connect_via_discovery_socket(std::string_view alpn,
                             const discovery_socket::DiscoveryOptions& options = {},
                             std::optional<std::uint16_t> port = std::nullopt);

// The node of key `id` among the discovery sockets (the socket named after its key id), with
// the same trust checks; none when it is not there.
[[nodiscard]] asio::awaitable<std::optional<QuicClient>> connect_via_node_socket(
    const core::NodeId& id, const discovery_socket::DiscoveryOptions& options = {});

// Asks a peer for the profiles of nodes that serve `alpn` ([SupportsAlpn(alpn), IsHost], at
// most one, hop limit 1). Supplied by the node-query client.
using NodeProfileQuery = std::function<asio::awaitable<
    std::expected<std::vector<protocol::NodeProfile>, QuicClientError>>(QuicClient&, std::string)>;

struct MdnsDiscoveryOptions {
  std::chrono::milliseconds wait = kMdnsWait;
  // Without one, the node query counts as failed (logged) and so as empty.
  NodeProfileQuery node_query;
  // The key the endpoint dials with, the node query and the client it gives alike (a local
  // node's, for a service that serves only this machine's nodes); none: a fresh one.
  std::optional<security::Secret32> secret_key;
};

// Steps: an mDNS endpoint without the publication relay, a subscription, the first peer within
// `wait` ("no ZINQ server found on local network (timed out)"), then the node query through
// that peer ("no node serving {alpn} found via node-query" without an answer). The client
// targets the node's id alone; the endpoint's mDNS lookup gives its address when it connects.
[[nodiscard]] asio::awaitable<std::expected<QuicClient, QuicClientError>> discover_node_mdns(
    std::string alpn, MdnsDiscoveryOptions options = {});

// An mDNS endpoint with the publication relay, waiting up to `wait` for `id`: "node {} not
// found via mDNS (timed out after {})" with the id's hex text and the wait ("3s").
[[nodiscard]] asio::awaitable<std::expected<QuicClient, QuicClientError>> discover_node_by_id(
    core::NodeId id, std::chrono::milliseconds wait = kMdnsWait);

// The test hook of the mDNS steps: called with each mDNS endpoint right after it subscribed,
// so that a test can deliver events to its lookup. Empty in programs.
using MdnsEndpointObserver = std::function<void(const std::shared_ptr<mdns::MdnsLookup>&)>;
void set_mdns_endpoint_observer(MdnsEndpointObserver observer);

// "3s" for whole seconds, else milliseconds ("250ms").
[[nodiscard]] std::string duration_text(std::chrono::milliseconds d);

}  // namespace zinq::client_quic
