// The mDNS loop: peers that the endpoint's mDNS lookup sees appear and lapse on the local
// network become `MdnsDiscovered` and `MdnsExpired` commands.

#include "zinq/node_catalog/start.hpp"

#include <algorithm>
#include <array>

#include <zinq/endpoint/profile_addr.hpp>
#include <zinq/mdns/mdns_lookup.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::node_catalog {

protocol::PeerAddress mdns_peer_address(const endpoint::EndpointAddr& announced,
                                        std::optional<std::uint16_t> port) {
  protocol::PeerAddress addr = endpoint::peer_address_from_endpoint_addr(announced);
  const bool has_ip = std::any_of(addr.addrs.begin(), addr.addrs.end(), [](const auto& a) {
    return std::holds_alternative<protocol::IpSocketAddr>(a.value);
  });
  // A record without IP addresses but with a port is a program on this machine.
  if (!has_ip && port) {
    std::array<std::uint8_t, 16> v6_loopback{};
    v6_loopback[15] = 1;
    protocol::add_transport_addr(
        addr, protocol::TransportAddr{protocol::IpSocketAddr::v4_addr({127, 0, 0, 1}, *port)});
    protocol::add_transport_addr(
        addr, protocol::TransportAddr{protocol::IpSocketAddr::v6_addr(v6_loopback, *port)});
  }
  return addr;
}

asio::awaitable<void> run_mdns_loop(core::Ed25519PublicKey own_key,
                                    std::shared_ptr<mdns::MdnsLookup> lookup,
                                    CommandSender commands) {
  auto events = lookup->subscribe();
  for (;;) {
    auto next = events->next();
    auto event = co_await std::move(next);
    if (!event) break;
    std::optional<CatalogCommand> command;
    if (auto* gone = std::get_if<mdns::MdnsExpired>(&*event)) {
      if (gone->id.bytes() != own_key) command.emplace(command::MdnsExpired{gone->id});
    } else {
      const auto& info = std::get<mdns::MdnsDiscovered>(*event).info;
      if (info.addr.id.bytes() == own_key) continue;
      std::optional<std::uint16_t> port;
      if (info.user_data) {
        if (auto data = mdns::parse_mdns_user_data(*info.user_data)) port = data->port;
      }
      command.emplace(command::MdnsDiscovered{info.addr.id, mdns_peer_address(info.addr, port)});
    }
    if (!command) continue;
    auto sending = commands.send(std::move(*command));
    (void)co_await std::move(sending);  // a gone actor does not end the loop
  }
  ZINQ_DEBUG(kLogTarget, "mDNS subscription ended");
}

}  // namespace zinq::node_catalog
