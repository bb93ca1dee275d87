/*
 * Pins down two rules that work on a manifest in memory, without files or TOML text. Adding a host
 * first removes the entries that share its name, node id or port, and the default host can be set
 * only to the full node id of a listed host.
 */
#include <gtest/gtest.h>

#include "zinq/fs/identity_manifest.hpp"

namespace zinq::fs {
namespace {

// The creation time keeps its default, so equality between entries rests on these three values.
HostEntry host(std::string name, std::string node_id, std::uint16_t port) {
  return HostEntry{.name = std::move(name), .node_id = std::move(node_id), .quic_port = port};
}

std::vector<std::string> names(const IdentityManifest& m) {
  std::vector<std::string> out;
  for (const auto& h : m.host) out.push_back(h.name);
  return out;
}

TEST(ManifestRules, UpsertReplacesEveryEntrySharingNameNodeOrPort) {
  struct Case {
    const char* what;
    HostEntry added;
    std::vector<std::string> expected;
  } cases[] = {
      {"same port, other name and node", host("new", "did:key:zN", 4244), {"b", "c", "new"}},
      {"same name", host("b", "did:key:zN", 5000), {"a", "c", "b"}},
      {"same node id", host("new", "did:key:zC", 5000), {"a", "b", "new"}},
      {"clashes with two entries", host("a", "did:key:zB", 5000), {"c", "a"}},
      {"no clash", host("new", "did:key:zN", 5000), {"a", "b", "c", "new"}},
  };
  for (const auto& c : cases) {
    IdentityManifest m;
    m.host = {host("a", "did:key:zA", 4244), host("b", "did:key:zB", 4245),
              host("c", "did:key:zC", 4246)};
    // The new entry goes to the end even when it replaces one: adding "b" gives a, c, b. In the
    // double clash, "a" matches by name and "b" by node id, so both go and c, a remains.
    manifest_upsert_host_entry(m, c.added);
    EXPECT_EQ(names(m), c.expected) << c.what;
    EXPECT_EQ(m.host.back(), c.added) << c.what;
  }
}

TEST(ManifestRules, DefaultHostOnlyForAKnownNode) {
  IdentityManifest m;
  m.host = {host("a", "did:key:zA", 4244)};
  m.meta.default_host = "did:key:zOld";
  EXPECT_FALSE(manifest_set_default_host(m, "did:key:zMissing"));
  // A refused call must leave the earlier value in place.
  EXPECT_EQ(m.meta.default_host, "did:key:zOld");
  EXPECT_FALSE(manifest_set_default_host(m, "did:key:z"));  // a prefix is not the node
  EXPECT_TRUE(manifest_set_default_host(m, "did:key:zA"));
  EXPECT_EQ(m.meta.default_host, "did:key:zA");
}

}  // namespace
}  // namespace zinq::fs
