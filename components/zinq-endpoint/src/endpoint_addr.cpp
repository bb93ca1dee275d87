/*
 * Helpers that select, print, rewrite and filter a node's transport addresses. An address is a
 * variant of socket address, relay URL or custom address, and the kind decides what happens to it.
 * The input is left as it was; results are new values.
 */
#include "zinq/endpoint/endpoint_addr.hpp"

#include <fmt/format.h>

#include "zinq/endpoint/address_filter.hpp"

namespace zinq::endpoint {

std::vector<SocketAddr> EndpointAddr::direct_addresses() const {
  std::vector<SocketAddr> out;
  for (const auto& a : addrs) {
    if (const auto* ip = std::get_if<SocketAddr>(&a)) out.push_back(*ip);
  }
  return out;
}

std::string to_string(const TransportAddr& addr) {
  if (const auto* ip = std::get_if<SocketAddr>(&addr)) {
    const auto host = ip->address().to_string();
    // The brackets keep the colons of an IPv6 address apart from the port: ::1 with port 4433
    // gives [::1]:4433.
    return ip->address().is_v6() ? fmt::format("[{}]:{}", host, ip->port())
                                 : fmt::format("{}:{}", host, ip->port());
  }
  if (const auto* relay = std::get_if<RelayUrl>(&addr)) return relay->url;
  return fmt::format("custom:{}", std::get<CustomAddr>(addr).id);
}

EndpointAddr localize_unspecified_addrs(const EndpointAddr& addr) {
  EndpointAddr out{addr.id, {}};
  for (const auto& a : addr.addrs) {
    if (const auto* ip = std::get_if<SocketAddr>(&a)) {
      if (ip->address().is_v4() && ip->address().is_unspecified()) {
        out.addrs.emplace_back(SocketAddr(asio::ip::address_v4::loopback(), ip->port()));
      } else if (ip->address().is_v6() && ip->address().is_unspecified()) {
        out.addrs.emplace_back(SocketAddr(asio::ip::address_v6::loopback(), ip->port()));
      } else {
        out.addrs.emplace_back(*ip);
      }
    } else if (std::holds_alternative<RelayUrl>(a)) {
      // Relay URLs pass unchanged; custom addresses match neither branch and are dropped.
      out.addrs.push_back(a);
    }
  }
  return out;
}

AddressFilter pass_all_address_filter() {
  static const AddressFilter all = std::make_shared<const AddressFilterFn>(
      [](const std::vector<TransportAddr>& addrs) { return addrs; });
  return all;
}

std::vector<TransportAddr> apply_address_filter(const AddressFilter& filter,
                                                const std::vector<TransportAddr>& addrs) {
  // A null filter passes everything, so callers need not test for one.
  return filter ? (*filter)(addrs) : addrs;
}

}  // namespace zinq::endpoint
