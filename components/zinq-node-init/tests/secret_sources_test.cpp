// The bootstrap table look-ups, the secret's text form and the environment sources as the
// node's start-up consults them.

#include <zinq/node_init/secret_sources.hpp>

#include <gtest/gtest.h>

#include <zinq/node_identity/node_secret.hpp>

namespace zinq::node_init {
namespace {

using node_identity::BootstrapKey;
using node_identity::SnapshotEnv;
using Vars = std::map<std::string, std::string, std::less<>>;

const std::string kAms(64, 'a');
const std::string kEwr(64, 'e');
const std::string kCust(64, 'c');
const BootstrapKey kTable[] = {
    {"ams", "HOST", kAms}, {"ewr", "HOST", kEwr}, {"ams", "CUST", kCust}, {"ams", "HOST", kEwr}};

TEST(SecretSources, NodeRoleDispatchTable) {
  struct Case {
    std::string_view region, role;
    std::optional<std::string> key;
  } cases[] = {
      {"ams", "HOST", kAms},  {"AMS", "HOST", kAms},      // case-folded region; first entry wins
      {"aMs", "CUST", kCust}, {"ewr", "HOST", kEwr},      //
      {"ams", "host", {}},    {"ams", "HOSTS", {}},       // role codes are exact bytes
      {"ams", "GTWY", {}},    {"lhr", "HOST", {}},        // no entry
      {"amsx", "HOST", {}},   {"", "HOST", {}},  {"am", "HOST", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_role_dispatch(c.region, c.role, kTable), c.key) << c.region << "/" << c.role;
  }
  EXPECT_EQ(node_role_dispatch("ams", "HOST"), std::nullopt);  // the shipped table is empty
  // A region is compared after lowering only A-Z: other bytes stay as they are.
  const BootstrapKey odd[] = {{"a-1", "HOST", kAms}};
  EXPECT_EQ(bootstrap_key_for_region("A-1", odd), kAms);
}

TEST(SecretSources, HexTextForm) {
  EXPECT_EQ(secret_to_hex(security::Secret32{}), std::string(64, '0'));
  const std::uint8_t bytes[] = {0x0a, 0xff, 0x00, 0x5c};
  EXPECT_EQ(bytes_to_lower_hex(bytes), "0aff005c");
  EXPECT_EQ(bytes_to_lower_hex({}), "");
}

TEST(SecretSources, EnvironmentSourcesInStartUpOrder) {
  const std::string hex = "0f" + std::string(62, '1');
  // An empty ZINQ_NODE_SECRET is none: the next source is tried.
  SnapshotEnv empty(Vars{{"ZINQ_NODE_SECRET", ""}});
  EXPECT_FALSE(node_identity::node_secret_from_env(empty).value().has_value());
  for (std::size_t length : {63u, 65u}) {
    SnapshotEnv env(Vars{{"ZINQ_NODE_SECRET", std::string(length, 'a')}, {"FLY_REGION", "lhr"},
                     {"ZINQ_DOZO_KEY_LHR_HOST", hex}});
    auto got = node_identity::node_secret_from_env(env);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().reason, "ZINQ_NODE_SECRET has invalid length (" +
                                      std::to_string(length) + ", expected 64 hex chars)");
  }
  SnapshotEnv region(Vars{{"FLY_REGION", "lhr"}, {"ZINQ_DOZO_KEY_LHR_HOST", hex}});
  auto found = node_identity::region_scoped_secret_from_env(region, "HOST").value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->var_name, "ZINQ_DOZO_KEY_LHR_HOST");
  EXPECT_EQ(secret_to_hex(found->secret), hex);
  EXPECT_EQ(region.get("ZINQ_NODE_SECRET"), hex);  // later readers see the same secret
  SnapshotEnv blank(Vars{{"FLY_REGION", "lhr"}, {"ZINQ_DOZO_KEY_LHR_HOST", ""}});
  auto refused = node_identity::region_scoped_secret_from_env(blank, "HOST");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason,
            "ZINQ_DOZO_KEY_LHR_HOST has invalid length (0, expected 64 hex chars)");
}

}  // namespace
}  // namespace zinq::node_init
