#pragma once
// EndpointConfig: what the network layer decides about its endpoint before building it. The
// set-up operations take it and hand back a changed copy. A plain value.

#include <cstdint>
#include <optional>
#include <string>

#include "zinq/endpoint/address_policy.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::endpoint {

enum class RelayMode : std::uint8_t { Disabled, Default, Staging, Custom };

struct EndpointConfig {
  // Present for a node or custodian with a persistent identity.
  std::optional<security::Secret32> secret_key;
  // The encoded mDNS user data (zinq/mdns/user_data.hpp), when the program announces one.
  std::optional<std::string> mdns_user_data;
  std::optional<std::uint16_t> quic_port;
  RelayMode relay_mode = RelayMode::Disabled;
  std::optional<std::string> custom_relay_url;  // with RelayMode::Custom
  bool mdns_advertise = false;
  bool mdns_discover = false;
  bool bare = false;  // no relays, no address services
  std::optional<AddressAdvertisementPolicy> address_policy;
  TransportOptions transport;
};

}  // namespace zinq::endpoint
