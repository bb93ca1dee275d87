/*
 * Assembles a node's profile from the caller's inputs plus what the program itself knows: its
 * capability list, binary version and build number. The inputs are taken by value so that their
 * strings and lists can be moved into the profile, which passes through a chain of functions that
 * each take it and return it.
 */
#include "zinq/node_mgmt/profile.hpp"

#include "zinq/endpoint/profile_addr.hpp"

namespace zinq::node_mgmt {

std::vector<protocol::Capability> node_capabilities() {
  using protocol::Capability;
  return {Capability::Sparql, Capability::Cypher, Capability::Gql, Capability::Delegation,
          Capability::Branch};
}

protocol::NodeProfile assemble_node_profile(NodeProfileInputs inputs) {
  using namespace protocol;
  NodeProfile p = node_profile_new(inputs.node_id, std::move(inputs.name));
  p.region = std::move(inputs.region);
  p = node_profile_with_owner_dids(std::move(p), std::move(inputs.owner_dids));
  p = node_profile_with_capabilities(std::move(p), node_capabilities());
  p = node_profile_with_binary_version(std::move(p), std::string(BINARY_VERSION));
  p.build_number = build_number();
  // Without a workspace id the role detail stays as `node_profile_new` left it.
  if (inputs.host_workspace_id) {
    p = node_profile_with_role_detail(std::move(p), std::move(*inputs.host_workspace_id));
  }
  p.daemon_state = std::move(inputs.daemon_state);
  p.wake_endpoint = std::move(inputs.wake_endpoint);
  p = node_profile_with_supported_alpns(std::move(p), std::move(inputs.supported_alpns));
  p.addr = endpoint::peer_address_from_endpoint_addr(inputs.addr);
  return p;
}

}  // namespace zinq::node_mgmt
