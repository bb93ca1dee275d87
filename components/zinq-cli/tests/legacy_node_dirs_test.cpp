// Node directories named by 64 hex digits moved to their key ids; everything else left alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "test_dirs.hpp"
#include "zinq/cli/legacy_node_dirs.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/node_mgmt/selection.hpp"

namespace zinq::cli {
namespace {

// The public key of a fixed seed, as a node id: a valid curve point.
core::NodeId legacy_node(std::uint8_t seed) {
  const std::string did = seed == 1 ? "did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp"
                                    : "did:key:z6MkjchhfUsD6mmvni8mCdXHw216Xrm9bQe2mBH1P5RDjVJG";
  return core::did_to_node_id(did).value();
}

std::string legacy_hex_of(const core::NodeId& id) {
  return core::lower_hex(std::span<const std::uint8_t>(id.bytes()));
}

std::string legacy_upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(
      c); });
  return text;
}

TEST(LegacyNodeDirs, MovesHexNamedDirectoriesOnce) {
  testing::TempDir dir("zinq-legacy");
  const auto host = dir.path() / "host";
  EXPECT_EQ(migrate_legacy_node_dirs(host).value(), std::vector<std::string>{});
  const auto a = legacy_node(1), b = legacy_node(2);
  dir.write("host/" + legacy_hex_of(a) + "/identity.dat", legacy_hex_of(a));
  dir.write("host/" + legacy_upper(legacy_hex_of(b)) + "/blocks/one", "data");
  // Left alone: a file with such a name, names of 63 and 65 digits, one that is no key.
  dir.write("host/" + std::string(64, 'a'), "a file");
  std::filesystem::create_directories(host / std::string(63, 'b'));
  std::filesystem::create_directories(host / std::string(65, 'c'));
  std::filesystem::create_directories(host / ("g" + std::string(63, 'd')));
  auto moved = migrate_legacy_node_dirs(host).value();
  std::sort(moved.begin(), moved.end());
  std::vector<std::string> expected{node_mgmt::key_id(a), node_mgmt::key_id(b)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(moved, expected);
  EXPECT_EQ(testing::read_file(host / node_mgmt::key_id(a) / "identity.dat"), node_mgmt::key_id(a));
  EXPECT_EQ(testing::read_file(host / node_mgmt::key_id(b) / "blocks" / "one"), "data");
  EXPECT_FALSE(std::filesystem::exists(host / node_mgmt::key_id(b) / "identity.dat"));
  for (const std::string& name :
       {std::string(64, 'a'), std::string(63, 'b'), std::string(65, 'c'), "g" + std::string(63,
           'd')}) {
    EXPECT_TRUE(std::filesystem::exists(host / name)) << name;
  }
  EXPECT_EQ(migrate_legacy_node_dirs(host).value(), std::vector<std::string>{});

  // A legacy directory whose new name is taken stays; the new one's marker is brought up to date.
  dir.write("host/" + legacy_hex_of(a) + "/old", "x");
  dir.write("host/" + node_mgmt::key_id(a) + "/identity.dat", "stale");
  EXPECT_EQ(migrate_legacy_node_dirs(host).value(), std::vector<std::string>{node_mgmt::key_id(a)});
  EXPECT_TRUE(std::filesystem::exists(host / legacy_hex_of(a) / "old"));
  EXPECT_EQ(testing::read_file(host / node_mgmt::key_id(a) / "identity.dat"), node_mgmt::key_id(a));
}

}  // namespace
}  // namespace zinq::cli
