/*
 * Checks the naming helpers against fixed inputs, using SnapshotEnv so that the variables come
 * from the test and not from the process. Some cases also run core's slugging and host workspace
 * ids, because the names built here depend on those rules.
 */
#include <zinq/node_init/names.hpp>

#include <zinq/core/workspace_id.hpp>

#include <gtest/gtest.h>

namespace zinq::node_init {
namespace {

using node_identity::SnapshotEnv;
using Vars = std::map<std::string, std::string, std::less<>>;

// The table covers a mixed-case region, a bare prefix, a foreign prefix, an app name shorter than
// the prefix, and each variable missing in turn.
TEST(Names, FlyNodeName) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> name;
  } cases[] = {
      {{{"FLY_APP_NAME", "zinq-host"}, {"FLY_REGION", "AMS"}}, "zinq-ams-host"},
      {{{"FLY_APP_NAME", "zinq-"}, {"FLY_REGION", "iad"}}, "zinq-iad-"},
      {{{"FLY_APP_NAME", "other-host"}, {"FLY_REGION", "iad"}}, std::nullopt},
      {{{"FLY_APP_NAME", "zinq"}, {"FLY_REGION", "iad"}}, std::nullopt},
      {{{"FLY_APP_NAME", "zinq-host"}}, std::nullopt},
      {{{"FLY_REGION", "iad"}}, std::nullopt},
      {{{"FLY_APP_NAME", "zinq-host"}, {"FLY_REGION", "ams\xff"}}, std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    SnapshotEnv env(c.vars);
    EXPECT_EQ(fly_node_name(env), c.name);
  }
  // The caller's slugging drops the trailing hyphen.
  EXPECT_EQ(core::node_name_from_text("zinq-iad-").value().as_str(), "zinq-iad");
}

// No variable gives no name, while an empty one gives the same kind of name as any other value.
// Leaving out the last argument selects the host prefix.
TEST(Names, ServiceNameCountsOnlyPresence) {
  const std::string did = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
  EXPECT_EQ(service_name(SnapshotEnv(), did), std::nullopt);
  SnapshotEnv empty(Vars{{"ZINQ_SERVICE", ""}});
  EXPECT_EQ(service_name(empty, did), "zinq-host-z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK");
  SnapshotEnv any(Vars{{"ZINQ_SERVICE", "whatever"}});
  EXPECT_EQ(service_name(any, did, true),
            "zinq-gateway-z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK");
}

TEST(Names, WorkspaceNameLimitsTheSlug) {
  // 70 characters whose slug is 63 bytes: eight separators collapse into one hyphen.
  std::string seventy = std::string(59, 'a') + "!!!!!!!!" + "bcd";
  // 59 + 8 + 3 is 70 characters; once the eight marks become one hyphen the slug is 59 + 1 + 3 =
  // 63 bytes. The input is longer than the limit on purpose, to show that the slug is what gets
  // measured.
  ASSERT_EQ(seventy.size(), 70u);
  auto accepted = workspace_name_new(seventy);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->as_str().size(), 63u);
  // Nothing collapses here, so the slug is 64 bytes, one over the limit.
  auto refused = workspace_name_new(std::string(64, 'x'));
  ASSERT_FALSE(refused.has_value());
  const auto* too_long = refused.error().get_if<core::NameError::TooLong>();
  ASSERT_NE(too_long, nullptr);
  EXPECT_EQ(too_long->actual, 64u);
  EXPECT_EQ(too_long->maximum, 63u);
  EXPECT_EQ(too_long->kind, "workspace");
  // Two spaces become one hyphen and the trailing mark is dropped, so text made only of separators
  // leaves no name and is refused.
  EXPECT_EQ(workspace_name_new("My  Data!").value().as_str(), "my-data");
  EXPECT_FALSE(workspace_name_new("!!!").has_value());
}

// Labels are padded to ten characters with their colon, then one space follows. "Workspace:" is
// exactly ten and gets no padding, and "Longer label:" is thirteen and pushes its value to the
// right.
TEST(Names, SummaryLines) {
  EXPECT_EQ(summary_line("Port", std::uint16_t{4244}), "  Port:      4244");
  EXPECT_EQ(summary_line("Name", std::string_view("calm-otter")), "  Name:      calm-otter");
  EXPECT_EQ(summary_line("Workspace", std::string_view("x")), "  Workspace: x");
  EXPECT_EQ(summary_line("Data", std::filesystem::path("/d/host/z6Mk")), "  Data:      /d/host/z6Mk");
  EXPECT_EQ(summary_line("Longer label", std::string_view("v")), "  Longer label: v");  // not cut
}

}  // namespace
}  // namespace zinq::node_init

namespace zinq::node_init {
namespace {

// The keys differ only in their first byte. The same key must give the same id each time, and the
// other key a different one.
TEST(Names, HostWorkspaceIdFollowsTheKey) {
  core::Ed25519PublicKey a{};
  core::Ed25519PublicKey b{};
  a[0] = 0xAB;
  b[0] = 0xAC;
  const auto id = core::host_workspace_id(a);
  EXPECT_EQ(id, core::host_workspace_id(a));
  EXPECT_NE(id, core::host_workspace_id(b));
  EXPECT_EQ(id.kind(), core::WorkspaceKind::HostRoot);
  const std::string& urn = id.urn();
  ASSERT_TRUE(urn.starts_with("urn:zinq:host:"));
  // The prefix asserted above is 14 characters long, so this loop sees only the identifier after
  // it, which must be lower-case hex and hyphens.
  for (char c : urn.substr(14)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << urn;
  // The same UUID under another kind is another workspace.
  EXPECT_NE(core::WorkspaceId::of(core::WorkspaceKind::Workspace, id.uuid()), id);
}

}  // namespace
}  // namespace zinq::node_init
