// The node gate: policy nodes in any id form, this machine's nodes read from identities.toml,
// a node added to the manifest later served after the re-read pause (and not before), and the
// manifest of a temporary configuration directory read through the candidate rules.

#include "zinq/zivurerav_service/node_gate.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "store_test_support.hpp"
#include "zinq/fs/identity_manifest.hpp"
#include "zinq/security/curve25519.hpp"

namespace zinq::zivurerav_service {
namespace {

core::NodeId random_node() {
  return core::node_id_from_bytes(security::ed25519_public_key(security::Secret32::random()))
      .value();
}

std::string hex(const core::NodeId& id) {
  std::string out;
  for (std::uint8_t b : id.bytes()) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

TEST(NodeGateTest, PolicyAndManifestNodes) {
  const core::NodeId by_did = random_node(), by_hex = random_node(), by_body = random_node();
  const core::NodeId listed = random_node(), later = random_node(), stranger = random_node();
  std::vector<std::string> manifest = {listed.did()};
  int reads = 0;
  NodeGate gate({by_did.did(), hex(by_hex), by_body.did().substr(8), "not a node"},
                [&] {
                  ++reads;
                  return manifest;
                },
                std::chrono::milliseconds(200));
  EXPECT_EQ(reads, 1);
  for (const auto& id : {by_did, by_hex, by_body, listed}) EXPECT_TRUE(gate.allows(id)) << id.did();
  EXPECT_EQ(reads, 1) << "known nodes need no re-read";

  // Strangers within the pause cost no read; a node added to the manifest is seen after it.
  manifest.push_back(later.did());
  EXPECT_FALSE(gate.allows(stranger));
  EXPECT_FALSE(gate.allows(later));
  EXPECT_EQ(reads, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_TRUE(gate.allows(later));
  EXPECT_EQ(reads, 2);
  EXPECT_FALSE(gate.allows(stranger));
  EXPECT_EQ(reads, 2);
}

// With a stamp, a changed manifest is read at the next unknown node's ask, however soon; an
// unchanged one is not read again for strangers, and a stranger stays refused after a read.
TEST(NodeGateTest, AChangedManifestIsReadAtOnce) {
  const core::NodeId listed = random_node(), later = random_node(), stranger = random_node();
  std::vector<std::string> manifest = {listed.did()};
  std::string stamp = "a";
  int reads = 0;
  NodeGate gate({},
                [&] {
                  ++reads;
                  return manifest;
                },
                std::chrono::hours(1), [&] { return stamp; });
  EXPECT_EQ(reads, 1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(gate.allows(stranger));
  EXPECT_EQ(reads, 1) << "an unchanged manifest is not read again";

  manifest.push_back(later.did());
  EXPECT_FALSE(gate.allows(later)) << "the same stamp: not read";
  stamp = "b";
  EXPECT_TRUE(gate.allows(later));
  EXPECT_EQ(reads, 2);
  EXPECT_FALSE(gate.allows(stranger));
  EXPECT_EQ(reads, 2);

  stamp = "c";
  EXPECT_FALSE(gate.allows(stranger)) << "read again, and still a stranger";
  EXPECT_EQ(reads, 3);
  EXPECT_TRUE(gate.allows(listed));
  EXPECT_TRUE(gate.allows(later));
}

TEST(NodeGateTest, ManifestNodeIds) {
  zivurerav::testing::TempDir dir;
  fs::IdentityManifest manifest;
  manifest.meta.version = 1;
  manifest.host = {{"h1", "z6MkBody", 4242, {}}, {"h2", "did:key:z6MkHost", 4244, {}}};
  manifest.gateway = fs::GatewayEntry{"g", "did:key:z6MkGateway", 8080, std::nullopt, {}};
  manifest.zivurerav = fs::ZivureravEntry{"c", "did:key:z6MkCustodian", 4243, {}};
  ASSERT_TRUE(fs::blocking::write_identity_manifest(dir.path(), manifest));
  node_identity::SnapshotEnv env({{"ZINQ_CONFIG_DIR", dir.path().string()}});
  EXPECT_EQ(manifest_node_ids(env),
            (std::vector<std::string>{"z6MkBody", "did:key:z6MkHost", "did:key:z6MkGateway",
                                      "did:key:z6MkCustodian"}));
  node_identity::SnapshotEnv empty({{"ZINQ_CONFIG_DIR", (dir.path() / "none").string()}});
  EXPECT_TRUE(manifest_node_ids(empty).empty());
}

}  // namespace
}  // namespace zinq::zivurerav_service
