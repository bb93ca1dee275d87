// The set a peer's answer gathers, beside std::set over the ids' texts: a long deterministic
// run of inserts, erasures and lookups over hundreds of ids (ones that differ only in their
// last bytes, ones that differ only in their first eight, random ones), at every fill the
// table passes through (so that runs of keys form and wrap around, and erasures move keys
// back into their gaps); and ids of one UUID and two kinds, and of two spellings.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <zinq/workspace_catalog/workspace_key_set.hpp>

namespace zinq::workspace_catalog {
namespace {

const char* kind_of(unsigned n) { return n % 3 == 0 ? "wallet" : "workspace"; }

// Ids that differ only in their last six bytes.
core::WorkspaceId id_of(unsigned n) {
  char text[80];
  std::snprintf(text, sizeof text, "urn:zinq:%s:00000000-0000-4000-8000-%012x", kind_of(n),
                n / 3);
  return core::parse_workspace_id(text).value();
}

// Ids that differ only in their first eight bytes (the first of the two words a key compares
// by), with the last eight of `id_of(0)` .. `id_of(5)`.
core::WorkspaceId head_id_of(unsigned n, std::mt19937_64& random) {
  const std::uint64_t head = random();
  char text[80];
  std::snprintf(text, sizeof text, "urn:zinq:%s:%08x-%04x-%04x-8000-%012x", kind_of(n),
                static_cast<unsigned>(head >> 32), static_cast<unsigned>(head >> 16) & 0xffff,
                static_cast<unsigned>(head) & 0xffff, n % 6 / 3);
  return core::parse_workspace_id(text).value();
}

// Random version-4 ids.
core::WorkspaceId random_id_of(unsigned n, std::mt19937_64& random) {
  const std::uint64_t a = random(), b = random();
  char text[80];
  std::snprintf(text, sizeof text, "urn:zinq:%s:%08x-%04x-4%03x-%04x-%04x%08x", kind_of(n),
                static_cast<unsigned>(a >> 32), static_cast<unsigned>(a >> 16) & 0xffff,
                static_cast<unsigned>(a) & 0xfff,
                0x8000 | (static_cast<unsigned>(b >> 48) & 0x3fff),
                static_cast<unsigned>(b >> 32) & 0xffff, static_cast<unsigned>(b));
  return core::parse_workspace_id(text).value();
}

TEST(WorkspaceKeySet, AgreesWithAnOrderedSetOfTheTextsThroughInsertsAndErasures) {
  std::vector<core::WorkspaceId> ids;
  std::mt19937_64 made(11);
  for (unsigned n = 0; n < 600; ++n) ids.push_back(id_of(n));
  for (unsigned n = 0; n < 300; ++n) ids.push_back(head_id_of(n, made));
  for (unsigned n = 0; n < 300; ++n) ids.push_back(random_id_of(n, made));
  std::mt19937 random(7);
  WorkspaceKeySet keys;
  std::set<std::string> texts;
  for (int step = 0; step < 40'000; ++step) {
    const auto& id = ids[random() % ids.size()];
    const auto& probe = ids[random() % ids.size()];
    if (random() % 3 == 0) {
      ASSERT_EQ(keys.erase(id), texts.erase(id.urn()) == 1) << step;
    } else {
      ASSERT_EQ(keys.insert(id), texts.insert(id.urn()).second) << step;
    }
    ASSERT_EQ(keys.contains(probe), texts.contains(probe.urn())) << step;
    ASSERT_EQ(keys.size(), texts.size()) << step;
  }
  std::set<std::string> listed;
  keys.for_each([&](const WorkspaceKey& key) {
    listed.insert(core::WorkspaceId::of(key.kind, key.uuid).urn());
  });
  EXPECT_EQ(listed, texts);
  for (const auto& id : ids) EXPECT_EQ(keys.contains(id), texts.contains(id.urn()));
}

TEST(WorkspaceKeySet, TellsKindsOfOneUuidApartAndTakesEachIdOnce) {
  const auto workspace = core::parse_workspace_id(
      "urn:zinq:workspace:00000000-0000-4000-8000-000000000001").value();
  const auto wallet =
      core::parse_workspace_id("urn:zinq:wallet:00000000-0000-4000-8000-000000000001").value();
  const auto upper = core::parse_workspace_id(
      "urn:zinq:workspace:00000000-0000-4000-8000-00000000000A").value();
  WorkspaceKeySet keys{workspace, workspace};
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys.contains(workspace));
  EXPECT_FALSE(keys.contains(wallet));
  EXPECT_TRUE(keys.insert(wallet));
  // Another spelling of a held id is the same id.
  EXPECT_TRUE(keys.insert(upper));
  EXPECT_FALSE(keys.insert(core::parse_workspace_id(
      "urn:zinq:workspace:00000000-0000-4000-8000-00000000000a").value()));
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys.erase(workspace));
  EXPECT_FALSE(keys.erase(workspace));
  EXPECT_TRUE(keys.contains(wallet));
  EXPECT_TRUE(WorkspaceKeySet{}.empty());
  EXPECT_FALSE(WorkspaceKeySet{}.contains(workspace));
}

TEST(WorkspaceKeySet, AMovedFromSetIsEmptyAndTakesKeysAgain) {
  WorkspaceKeySet from{id_of(1), id_of(4), id_of(7)};
  WorkspaceKeySet built(std::move(from));
  WorkspaceKeySet assigned{id_of(10)};
  assigned = std::move(built);
  for (const WorkspaceKeySet* left : {&from, &built}) {
    EXPECT_TRUE(left->empty());
    EXPECT_EQ(left->size(), 0u);
    EXPECT_FALSE(left->contains(id_of(1)));
  }
  EXPECT_EQ(assigned.size(), 3u);
  EXPECT_TRUE(assigned.contains(id_of(4)));
  EXPECT_FALSE(assigned.contains(id_of(10)));
  EXPECT_TRUE(from.insert(id_of(13)));
  EXPECT_EQ(from.size(), 1u);
  EXPECT_TRUE(from.contains(id_of(13)));
}

}  // namespace
}  // namespace zinq::workspace_catalog
