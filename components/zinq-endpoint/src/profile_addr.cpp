/*
 * Converts peer addresses between the protocol's types and the endpoint's, in both directions, and
 * builds a node's answer about its own address. Each conversion keeps the peer's id and walks the
 * address list, choosing by the variant's alternative: IP socket, relay or custom. Dialling from a
 * profile reuses the protocol-to-endpoint direction. The functions here keep no state between
 * calls.
 */
#include "zinq/endpoint/profile_addr.hpp"

#include "zinq/telemetry/log.hpp"

namespace zinq::endpoint {

namespace {

// An IPv4 address occupies only the first four of `octets`; the rest are ignored.
SocketAddr socket_from(const protocol::IpSocketAddr& ip) {
  if (ip.v6) return SocketAddr(asio::ip::address_v6(ip.octets), ip.port);
  return SocketAddr(asio::ip::address_v4(asio::ip::address_v4::bytes_type{
                        ip.octets[0], ip.octets[1], ip.octets[2], ip.octets[3]}),
                    ip.port);
}

// Only the address bytes and the port carry over, so an IPv6 scope id is lost.
protocol::IpSocketAddr ip_from(const SocketAddr& socket) {
  const auto address = socket.address();
  if (address.is_v6()) return protocol::IpSocketAddr::v6_addr(address.to_v6().to_bytes(), socket.port());
  return protocol::IpSocketAddr::v4_addr(address.to_v4().to_bytes(), socket.port());
}

}  // namespace

EndpointAddr endpoint_addr_from_peer_address(const protocol::PeerAddress& peer) {
  EndpointAddr out{peer.id, {}};
  out.addrs.reserve(peer.addrs.size());
  for (const auto& addr : peer.addrs) {
    if (const auto* ip = std::get_if<protocol::IpSocketAddr>(&addr.value)) {
      out.addrs.emplace_back(socket_from(*ip));
    } else if (const auto* relay = std::get_if<protocol::RelayAddr>(&addr.value)) {
      out.addrs.emplace_back(RelayUrl{relay->url});
    } else {
      // The last branch assumes the only remaining alternative: std::get throws on any other, so a
      // new address kind needs its own branch here and in the reverse conversion.
      const auto& custom = std::get<protocol::CustomAddr>(addr.value);
      out.addrs.emplace_back(CustomAddr{custom.id, custom.data});
    }
  }
  return out;
}

protocol::PeerAddress peer_address_from_endpoint_addr(const EndpointAddr& addr) {
  protocol::PeerAddress out{addr.id, {}};
  for (const auto& a : addr.addrs) {
    if (const auto* ip = std::get_if<SocketAddr>(&a)) {
      protocol::add_transport_addr(out, protocol::TransportAddr{ip_from(*ip)});
    } else if (const auto* relay = std::get_if<RelayUrl>(&a)) {
      protocol::add_transport_addr(out, protocol::TransportAddr{protocol::RelayAddr{relay->url}});
    } else {
      const auto& custom = std::get<CustomAddr>(a);
      protocol::add_transport_addr(
          out, protocol::TransportAddr{protocol::CustomAddr{custom.id, custom.data}});
    }
  }
  return out;
}

EndpointAddr dial_addr_of_profile(const protocol::NodeProfile& profile) {
  return endpoint_addr_from_peer_address(protocol::node_profile_to_endpoint_addr(profile));
}

// A zero port is an error, as there is nothing to dial; a missing relay URL only logs a warning,
// and the response goes out with `relay_url` empty.
std::expected<protocol::NodeAddrResponse, std::string> check_relay_configured(
    std::string node_id, std::uint16_t quic_port, std::optional<std::string> relay_url) {
  if (quic_port == 0) {
    return std::unexpected("node " + node_id +
                           " has quic_port=0 \xE2\x80\x94 the QUIC endpoint did not bind");
  }
  if (!relay_url) {
    ZINQ_WARN("zinq_endpoint",
              "node has no relay URL \xE2\x80\x94 production nodes must connect to the global "
              "relay network",
              telemetry::field("node_id", node_id));
  }
  // The moves come last because the error and the warning above still read `node_id`.
  return protocol::NodeAddrResponse{std::move(node_id), std::move(relay_url), quic_port};
}

}  // namespace zinq::endpoint
