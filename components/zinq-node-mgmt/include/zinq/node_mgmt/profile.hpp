#pragma once
// The node's own profile as the network layer publishes it (discovery socket, node query,
// heartbeats): a fresh profile passed through the setters in a fixed order, with the
// compiled-in version, build number and capabilities.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/constants/build_version.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/protocol/records/node_profile.hpp"

namespace zinq::node_mgmt {

inline constexpr std::string_view BINARY_VERSION = constants::kBinaryVersion;
inline constexpr std::uint64_t BUILD_NUMBER = constants::kBuildNumber;

[[nodiscard]] constexpr std::uint64_t build_number() { return BUILD_NUMBER; }
// Sparql, Cypher, Gql, Delegation, Branch (a node does not claim HttpGateway).
[[nodiscard]] std::vector<protocol::Capability> node_capabilities();

// What the network layer knows when it builds the profile.
struct NodeProfileInputs {
  core::NodeId node_id;
  core::NodeName name;
  std::optional<protocol::Region> region;
  std::vector<std::string> owner_dids;
  std::optional<core::WorkspaceId> host_workspace_id;
  std::optional<protocol::DaemonState> daemon_state;
  std::optional<iri::Iri> wake_endpoint;
  std::vector<std::string> supported_alpns;
  endpoint::EndpointAddr addr;  // the bound endpoint's current address
};

// Fresh profile, region, owners, the five capabilities, "0.12.3", build 282, host workspace,
// daemon state, wake endpoint, ALPNs, addresses: in this order.
[[nodiscard]] protocol::NodeProfile assemble_node_profile(NodeProfileInputs inputs);

}  // namespace zinq::node_mgmt
