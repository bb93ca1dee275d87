// What the service says about itself: the mDNS user data text, and the profile built from a
// bound endpoint (kind, the one ALPN it serves, version and build, zero block figures, storage
// figures of a real directory, the region from the environment).

#include "zinq/zivurerav_service/profile.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "store_test_support.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::zivurerav_service {
namespace {

TEST(ProfileTest, MdnsUserData) {
  const std::string did = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
  EXPECT_EQ(zivurerav_version_text(), "0.12.3.282");
  EXPECT_EQ(mdns::format_mdns_user_data(zivurerav_mdns_user_data(did, "vault-seven", 4243)),
            "role=zivurerav,did=" + did + ",v=0.12.3.282,port=4243,name=vault-seven");
}

TEST(ProfileTest, BuiltFromTheEndpoint) {
  runtime::Runtime rt(1);
  endpoint::EndpointOptions options;
  options.secret_key = security::Secret32::random();
  // Port 0 lets the system pick a free port, so parallel test runs cannot collide.
  options.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  auto ep = endpoint::Endpoint::bind(rt.executor(), options).value();
  zivurerav::testing::TempDir dir;
  {
    // Exactly ten bytes with no newline. The file is closed before the directory is measured,
    // since buffered bytes might not yet count towards its size.
    std::FILE* f = std::fopen((dir.path() / "ten").c_str(), "w");
    std::fputs("0123456789", f);
    std::fclose(f);
  }
  auto storage = storage_metrics_of(dir.path());
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->data_dir_bytes, 10u);
  // Disk figures depend on the machine, so only their bounds are checked.
  EXPECT_GT(storage->disk_total_bytes, 0u);
  EXPECT_LE(storage->disk_free_bytes, storage->disk_total_bytes);
  EXPECT_FALSE(storage_metrics_of(dir.path() / "absent"));

  ::setenv("ZINQ_REGION", "IAD", 1);
  ::setenv("FLY_REGION", "ams", 1);
  // With both variables set, ZINQ_REGION wins, and "IAD" comes back in lower case.
  auto explicit_region = region_from_env();
  ::setenv("ZINQ_REGION", "nowhere", 1);
  // "nowhere" is not accepted as a region, so the lookup falls through to FLY_REGION instead of
  // failing.
  auto platform_region = region_from_env();
  ::unsetenv("ZINQ_REGION");
  ::unsetenv("FLY_REGION");
  // Both variables are already unset here, so a failed assertion cannot leak them into later tests
  // in the process.
  ASSERT_TRUE(explicit_region && platform_region);
  EXPECT_EQ(explicit_region->code, "iad");
  EXPECT_EQ(explicit_region->source, protocol::RegionSource::Explicit);
  EXPECT_EQ(platform_region->code, "ams");
  EXPECT_EQ(platform_region->source, protocol::RegionSource::Platform);
  EXPECT_FALSE(region_from_env());

  auto profile = build_zivurerav_profile(ep, "Vault Seven", explicit_region, storage);
  EXPECT_EQ(profile.node_id, ep.node_id());
  EXPECT_EQ(profile.kind, protocol::NodeKind::Zivurerav);
  // The display name is normalised: "Vault Seven" becomes "vault-seven".
  EXPECT_EQ(profile.name.as_str(), "vault-seven");
  // Vector equality also fixes the order of the protocols.
  EXPECT_EQ(profile.supported_alpns,
            (std::vector<std::string>{"zinq/custody/1", "zinq/node-query/1"}));
  EXPECT_EQ(profile.binary_version, "0.12.3");
  EXPECT_EQ(profile.build_number, 282u);
  const auto* role = std::get_if<protocol::ZivureravRoleState>(&profile.role_state.value);
  // get_if yields null when the variant holds another role, so this must stop the test before the
  // dereferences below.
  ASSERT_NE(role, nullptr);
  EXPECT_EQ(role->block_count, 0u);
  EXPECT_EQ(role->total_bytes, 0u);
  EXPECT_EQ(role->storage_metrics, storage);
  EXPECT_EQ(profile.region, explicit_region);
  // The profile survives its wire form.
  auto decoded = protocol::decode_node_profile(protocol::encode_node_profile(profile));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, profile);
  (void)rt.block_on(ep.shutdown());
}

}  // namespace
}  // namespace zinq::zivurerav_service
