/*
 * Decides which of a node's own addresses may be advertised. `classify_address` sorts an IP into a
 * class by its leading bytes, the policy has one switch for each class except loopback, and
 * `filter_advertised_addrs` keeps what passes, in its original order. `select_address_filter`
 * picks the filter for an endpoint from its configuration.
 */
#include "zinq/endpoint/address_policy.hpp"

#include "zinq/endpoint/endpoint_config.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::endpoint {

AddressClass classify_address(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    if (b[0] == 127) return AddressClass::Loopback;
    if (b[0] == 10) return AddressClass::Private;
    if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return AddressClass::Cgnat;
    if (b[0] == 169 && b[1] == 254) return AddressClass::LinkLocal;
    if (b[0] == 172 && b[1] == 16) return AddressClass::Private;
    if (b[0] == 172 && b[1] >= 17 && b[1] <= 31) return AddressClass::Docker;
    if (b[0] == 192 && b[1] == 168) return AddressClass::Private;
    return AddressClass::Public;
  }
  const auto v6 = ip.to_v6();
  if (v6.is_loopback()) return AddressClass::Loopback;
  const auto b = v6.to_bytes();
  // fe80::/10 fixes ten bits, hence the mask: fe80 to febf match, while fec0 gives 0xc0 and does
  // not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::LinkLocal;
  // fc00::/7: dropping the lowest bit lets both fc and fd match.
  if ((b[0] & 0xfe) == 0xfc) return AddressClass::Private;
  return AddressClass::Public;
}

namespace {

bool advertised(const AddressAdvertisementPolicy& p, AddressClass c) {
  switch (c) {
    // No policy setting can let loopback through.
    case AddressClass::Loopback: return false;
    case AddressClass::LinkLocal: return p.link_local;
    case AddressClass::Docker: return p.docker;
    case AddressClass::Cgnat: return p.cgnat;
    case AddressClass::Private: return p.private_;
    case AddressClass::Public: return p.public_;
  }
  return false;
}

}  // namespace

std::vector<TransportAddr> filter_advertised_addrs(const AddressAdvertisementPolicy& policy,
                                                   const std::vector<TransportAddr>& addrs) {
  std::vector<TransportAddr> out;
  for (const auto& a : addrs) {
    const auto* ip = std::get_if<SocketAddr>(&a);
    // Entries that are not IP sockets have no class and pass whatever the policy says.
    if (ip == nullptr || advertised(policy, classify_address(ip->address()))) out.push_back(a);
  }
  return out;
}

AddressFilter address_filter_from_policy(const AddressAdvertisementPolicy& policy) {
  // The policy is captured by value, so the filter does not depend on the configuration it came
  // from staying alive.
  return std::make_shared<const AddressFilterFn>(
      [policy](const std::vector<TransportAddr>& addrs) {
        return filter_advertised_addrs(policy, addrs);
      });
}

// An explicit policy wins; without one, a configured secret key brings in the default policy, and
// with neither the pass-all filter applies.
AddressFilter select_address_filter(const EndpointConfig& config) {
  if (config.address_policy) return address_filter_from_policy(*config.address_policy);
  if (config.secret_key) return address_filter_from_policy(AddressAdvertisementPolicy{});
  return pass_all_address_filter();
}

void log_address_policy(const EndpointConfig& config) {
  if (!config.address_policy) return;
  const auto& p = *config.address_policy;
  ZINQ_INFO("zinq_node_mgmt::addr_policy", "address advertisement policy",
            field("link_local", p.link_local), field("docker", p.docker),
            field("cgnat", p.cgnat), field("private", p.private_), field("public", p.public_));
}

}  // namespace zinq::endpoint
