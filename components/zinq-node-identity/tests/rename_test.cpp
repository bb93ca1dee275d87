/*
 * Exercises rename_node, its pool variant and find_identity_manifest against throwaway home
 * directories. The table test seeds a manifest and three env files, renames one node, then
 * compares the returned text, the environment, the log and the files on disk with what the case
 * expects. sample_manifest supplies the entries, and the two ids passed to it decide which of them
 * belong to the node being renamed.
 */
#include <zinq/node_identity/rename.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/node_identity/identity_env.hpp>
#include <zinq/node_identity/rename_async.hpp>
#include <zinq/runtime/runtime.hpp>

#include "identity_test_support.hpp"

namespace zinq::node_identity::rename_test {
namespace {

using telemetry::LogLevel;
using test::TempHome;

constexpr const char* kSecretHex = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
constexpr const char* kOtherHex = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

core::NodeId id_of(const char* hex) {
  return node_identity_from_secret(security::Secret32(testing::array_from_hex<32>(hex)));
}

fs::IdentityManifest sample_manifest(const std::string& me, const std::string& other) {
  // A fixed time rather than the clock, so a manifest built here can be compared for equality with
  // one read back from disk.
  const auto t = fs::parse_manifest_time("2026-01-02T03:04:05Z").value();
  fs::IdentityManifest m;
  m.meta.version = 1;
  m.meta.default_host = other;
  // `me` holds the second and third host entries as well as the gateway, which lets the table show
  // that a rename changes one matching entry and leaves "twin" alone. Passing the same id twice
  // makes each entry belong to that one node.
  m.host = {{"first", other, 4001, t}, {"old-name", me, 4002, t}, {"twin", me, 4003, t}};
  m.gateway = fs::GatewayEntry{"gate", me, 8080, 4433, t};
  m.zivurerav = fs::ZivureravEntry{"keeper", other, 4500, t};
  return m;
}

TEST(RenameNodeTest, RenameTable) {
  const core::NodeId me = id_of(kSecretHex);
  const core::NodeId other = id_of(kOtherHex);
  enum class Manifest { Sample, Missing, Broken, WithoutMe };
  struct Case {
    std::string name;
    std::string new_name;
    NodeKind role;
    Manifest manifest;
    std::string result;  // the returned text, or the error's display text
    bool ok;
    std::string warning;  // the one expected warning, or empty
    std::string changed_file;  // the env file that must now hold the name, or empty
  };
  // "My Node 7" is expected back as the slug "my-node-7": letters lowered, spaces turned into
  // hyphens.
  const std::string renamed = "Node " + me.did() + " renamed to \"my-node-7\"";
  const std::vector<Case> cases = {
      {"host", "My Node 7", NodeKind::Host, Manifest::Sample, renamed, true, "", ".env.node1"},
      {"gateway", "My Node 7", NodeKind::Gateway, Manifest::Sample, renamed, true, "",
       ".env.gateway"},
      {"no manifest", "My Node 7", NodeKind::Host, Manifest::Missing, renamed, true,
       "manifest update skipped: identity manifest not found", ".env.node1"},
      {"not listed", "My Node 7", NodeKind::Host, Manifest::WithoutMe, renamed, true,
       "manifest update skipped: node " + me.did() + " not found in identity manifest",
       ".env.node1"},
      {"broken manifest", "My Node 7", NodeKind::Host, Manifest::Broken, renamed, true,
       "manifest update skipped: failed to read identity manifest: ", ".env.node1"},
      {"empty name", "", NodeKind::Host, Manifest::Sample,
       "identity manifest error: invalid node name: node name must not be empty", false, "", ""},
      {"long name", std::string(64, 'a'), NodeKind::Host, Manifest::Sample,
       "identity manifest error: invalid node name: node name is 64 bytes, exceeding the maximum "
       "of 63",
       false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    SnapshotEnv env = home.env();
    const auto manifest_file = home.config_dir() / "identities.toml";
    const fs::IdentityManifest before = sample_manifest(me.did(), other.did());
    switch (c.manifest) {
      case Manifest::Sample:
        ASSERT_TRUE(fs::blocking::write_identity_manifest(home.config_dir(), before).has_value());
        break;
      case Manifest::WithoutMe:
        // Both ids are the other node's, so the file is valid yet has no entry for `me`.
        ASSERT_TRUE(fs::blocking::write_identity_manifest(
                        home.config_dir(), sample_manifest(other.did(), other.did()))
                        .has_value());
        break;
      case Manifest::Broken:
        test::write_text(manifest_file, "[[host]\nname = \n", 0644);
        break;
      case Manifest::Missing:
        break;
    }
    const std::string manifest_before =
        std::filesystem::exists(manifest_file) ? test::read_text(manifest_file) : "";
    const std::string env_text = "# identity\nZINQ_NODE_ID=x\nZINQ_NODE_NAME=old-name\n";
    const std::vector<std::filesystem::path> env_files = {
        home.data_dir() / ".env.node1", home.data_dir() / ".env.node2",
        home.data_dir() / "gateway" / ".env.gateway"};
    for (const auto& f : env_files) test::write_text(f, env_text);

    // Created after the files are seeded, so set-up messages cannot end up among the events
    // checked below.
    telemetry::LogCapture capture;
    auto result = rename_node(me, c.new_name, c.role, env);
    std::vector<std::string> warnings;
    for (const auto& e : capture.events()) {
      if (e.level == LogLevel::Warn) warnings.push_back(e.message);
    }

    // A rejected name must leave no trace: the variable stays unset, the manifest and env files
    // keep their text, and no event of any level is logged. The failing cases use the Sample
    // manifest, so the file read here exists.
    if (!c.ok) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.result);
      EXPECT_FALSE(env.contains("ZINQ_NODE_NAME"));
      EXPECT_EQ(test::read_text(manifest_file), manifest_before);
      for (const auto& f : env_files) EXPECT_EQ(test::read_text(f), env_text);
      EXPECT_TRUE(capture.events().empty());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(env.get("ZINQ_NODE_NAME"), std::string("my-node-7"));
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      // Matched as a prefix because the broken-manifest warning goes on with the details of the
      // read failure.
      EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    }
    // Only the renamed role's env file changes, and only in its name line.
    for (const auto& f : env_files) {
      if (f.filename() == c.changed_file) {
        EXPECT_EQ(test::read_text(f), "# identity\nZINQ_NODE_ID=x\nZINQ_NODE_NAME=my-node-7\n");
        EXPECT_EQ(capture.with_message("updated ZINQ_NODE_NAME in env file").size(), 1u);
      } else {
        EXPECT_EQ(test::read_text(f), env_text) << f;
      }
    }
    if (c.manifest == Manifest::Sample) {
      // The expected manifest is the seeded one with a single name replaced, so the comparison
      // also catches a changed port, time, default host or neighbouring entry.
      fs::IdentityManifest after = before;
      if (c.role == NodeKind::Gateway) {
        after.gateway->name = "my-node-7";
      } else {
        after.host[1].name = "my-node-7";  // the first host entry of this node, no other
      }
      auto read = fs::blocking::read_identity_manifest(home.config_dir());
      ASSERT_TRUE(read.has_value() && read->has_value());
      EXPECT_EQ(**read, after);
      // The trailing dot spares identities.toml itself and catches leftovers such as
      // "identities.toml.x" beside it.
      for (const auto& entry : std::filesystem::directory_iterator(home.config_dir())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("identities.toml."))
            << entry.path();
      }
    } else if (c.manifest != Manifest::Missing) {
      // The broken and the not-listed manifest must stay byte for byte as they were; a missing one
      // has no file to read.
      EXPECT_EQ(test::read_text(manifest_file), manifest_before);
    }
  }
}

// The asynchronous form does the same work on the pool and hands back the same text.
TEST(RenameNodeTest, AsynchronousFormOnThePool) {
  TempHome home;
  SnapshotEnv env = home.env();
  const core::NodeId me = id_of(kSecretHex);
  // With `me` in both places the first host entry matches, which is why index 0 carries the new
  // name below, not index 1 as in the table test.
  ASSERT_TRUE(fs::blocking::write_identity_manifest(home.config_dir(),
                                                    sample_manifest(me.did(), me.did()))
                  .has_value());
  auto runtime = runtime::Runtime::current_thread();
  auto result = runtime->block_on(rename_node_async(me, "Pool Name", NodeKind::Host, env));
  ASSERT_TRUE(result.has_value());
  // The outer value comes from running the task, the inner one from the rename itself.
  ASSERT_TRUE(result->has_value()) << result->error().to_string();
  EXPECT_EQ(**result, "Node " + me.did() + " renamed to \"pool-name\"");
  auto read = fs::blocking::read_identity_manifest(home.config_dir());
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->host[0].name, "pool-name");
}

TEST(RenameNodeTest, FindIdentityManifestSkipsBrokenCandidates) {
  TempHome home;
  SnapshotEnv env = home.env();
  env.set_system_config_dir(home.root() / "etc");
  EXPECT_FALSE(find_identity_manifest(env).has_value());

  const core::NodeId me = id_of(kSecretHex);
  // The broken file sits in the user's directory and the valid one in the system directory, so
  // getting `valid` back shows that a parse failure moves the search on instead of ending it.
  test::write_text(home.config_dir() / "identities.toml", "this is = = not toml\n");
  const auto valid = sample_manifest(me.did(), me.did());
  ASSERT_TRUE(fs::blocking::write_identity_manifest(home.root() / "etc", valid).has_value());
  auto found = find_identity_manifest(env);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, valid);
}

}  // namespace
}  // namespace zinq::node_identity::rename_test
