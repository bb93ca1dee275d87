// The node's published profile: the compiled-in values, what is left out when unknown, and the
// CBOR form read back.

#include "zinq/node_mgmt/profile.hpp"

#include <gtest/gtest.h>

#include "zinq/security/curve25519.hpp"

namespace zinq::node_mgmt {
namespace {

TEST(NodeProfileAssembly, PublishesTheCompiledInValuesAndWhatIsKnown) {
  const auto id =
      *core::node_id_from_bytes(security::ed25519_public_key(security::Secret32::random()));
  const auto workspace =
      core::parse_workspace_id("urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47").value();
  endpoint::EndpointAddr addr{id, {endpoint::SocketAddr(asio::ip::make_address("127.0.0.1"), 4244)}};
  NodeProfileInputs inputs{id, *core::node_name_from_text("quiet-otter"), std::nullopt,
                           {"did:key:z6MkOwner"}, workspace, std::nullopt, std::nullopt,
                           {"zinq/node-query/1"}, addr};
  const auto profile = assemble_node_profile(inputs);
  EXPECT_EQ(profile.capabilities,
            (std::vector<protocol::Capability>{protocol::Capability::Sparql, protocol::Capability::Cypher,
                                               protocol::Capability::Gql, protocol::Capability::Delegation,
                                               protocol::Capability::Branch}));
  EXPECT_EQ(profile.binary_version, "0.12.3");
  EXPECT_EQ(profile.build_number, 282u);
  EXPECT_FALSE(profile.region.has_value());
  EXPECT_EQ(profile.owner_dids, std::vector<std::string>{"did:key:z6MkOwner"});
  EXPECT_EQ(profile.supported_alpns, std::vector<std::string>{"zinq/node-query/1"});
  ASSERT_NE(profile.role_state.host(), nullptr);
  EXPECT_EQ(profile.role_state.host()->host_workspace_id, workspace);
  EXPECT_EQ(profile.addr.id, id);
  ASSERT_EQ(profile.addr.addrs.size(), 1u);
  EXPECT_EQ(profile.addr.addrs[0],
            protocol::TransportAddr{protocol::IpSocketAddr::v4_addr({127, 0, 0, 1}, 4244)});

  // The CBOR form carries no region and reads back equal.
  const auto bytes = protocol::encode_node_profile(profile);
  auto back = protocol::decode_node_profile(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, profile);

  // A region when there is one; a host workspace only on a host's role state.
  inputs.region = protocol::region_from_code("ams", protocol::RegionSource::Hostname);
  EXPECT_EQ(assemble_node_profile(inputs).region, inputs.region);
  auto gateway = profile;
  gateway.role_state = protocol::RoleState{protocol::RoleState::Gateway{}};
  EXPECT_EQ(protocol::node_profile_with_role_detail(gateway, workspace), gateway);
}

}  // namespace
}  // namespace zinq::node_mgmt
