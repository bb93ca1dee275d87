#include "zinq/mdns/mdns_lookup.hpp"

#include "zinq/telemetry/log.hpp"

namespace zinq::mdns {

void MdnsLookup::publish(const endpoint::EndpointInfo& data) {
  if (!advertise_) return;
  std::lock_guard lock(mu_);
  announced_ = data;
}

std::optional<endpoint::EndpointInfo> MdnsLookup::announced() const {
  std::lock_guard lock(mu_);
  return announced_;
}

void UserDataInjectingLookup::publish(const endpoint::EndpointInfo& data) {
  auto stamped = data;
  stamped.user_data = user_data;
  inner->publish(stamped);
}

endpoint::EndpointConfig endpoint_options_with_override(endpoint::EndpointConfig config,
                                                        const MdnsUserData& data) {
  config.mdns_user_data = encode_mdns_user_data(data);
  return config;
}

std::expected<std::shared_ptr<MdnsLookup>, endpoint::EndpointError> setup_mdns_address_lookup(
    const endpoint::EndpointConfig& config, endpoint::Endpoint& endpoint) {
  if (!config.mdns_advertise && !config.mdns_discover) return nullptr;
  auto lookup = std::make_shared<MdnsLookup>(endpoint.node_id(), kServiceName, config.mdns_advertise);
  std::shared_ptr<endpoint::AddressLookup> installed = lookup;
  if (config.mdns_user_data) {
    installed = std::make_shared<UserDataInjectingLookup>(lookup, *config.mdns_user_data);
    ZINQ_INFO("zinq_mdns", "mDNS user-data injection enabled");
  }
  if (!endpoint.add_lookup(installed)) {
    return std::unexpected(
        endpoint::EndpointError{endpoint::EndpointError::Kind::Discovery, "endpoint closed"});
  }
  return lookup;
}

}  // namespace zinq::mdns
