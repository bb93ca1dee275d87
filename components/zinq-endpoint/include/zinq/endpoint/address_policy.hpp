#pragma once
// The address advertisement policy: per class of IP address, whether addresses of that class
// are advertised. Loopback addresses never are; addresses that are not IP (relay URLs, other
// kinds) always pass. Plain values and pure functions.

#include <optional>
#include <string_view>
#include <vector>

#include "zinq/endpoint/address_filter.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"

namespace zinq::endpoint {

struct EndpointConfig;

struct AddressAdvertisementPolicy {
  bool link_local = false;  // 169.254.0.0/16, fe80::/10
  bool docker = false;      // 172.17.0.0 - 172.31.255.255
  bool cgnat = true;        // 100.64.0.0/10
  bool private_ = true;     // 10/8, 172.16/16, 192.168/16, fc00::/7 (`private` in the set-up)
  bool public_ = true;      // everything else
  friend bool operator==(const AddressAdvertisementPolicy&, const AddressAdvertisementPolicy&) =
      default;
};

enum class AddressClass { Loopback, LinkLocal, Docker, Cgnat, Private, Public };

// The class of one IP address; the first matching range wins.
[[nodiscard]] AddressClass classify_address(const asio::ip::address& ip);

// Every non-IP address and every IP address whose class `policy` advertises, in input order.
[[nodiscard]] std::vector<TransportAddr> filter_advertised_addrs(
    const AddressAdvertisementPolicy& policy, const std::vector<TransportAddr>& addrs);

// The shared, immutable filter form of `policy` (holds a copy).
[[nodiscard]] AddressFilter address_filter_from_policy(const AddressAdvertisementPolicy& policy);

// The configured policy's filter; else the default policy's when the configuration carries a
// secret key; else the pass-everything filter.
[[nodiscard]] AddressFilter select_address_filter(const EndpointConfig& config);

// Info "address advertisement policy" {link_local, docker, cgnat, private, public} under
// `zinq_node_mgmt::addr_policy`, when a policy is configured; nothing otherwise.
void log_address_policy(const EndpointConfig& config);

}  // namespace zinq::endpoint
