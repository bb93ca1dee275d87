/*
 * Checks how the namespace part of an IRI is cut off and gathered in the accumulator's set, with
 * nothing recorded when the IRI has neither a hash nor a slash.
 */
#include <zinq/storage/graph_stats.hpp>

#include <gtest/gtest.h>

namespace zinq::storage {
namespace {

TEST(GraphStats, NamespaceIsUpToTheLastHashElseTheLastSlash) {
  const struct {
    const char* iri;
    const char* ns;  // null: nothing recorded
  } cases[] = {
      {"urn:ex:a#b/c", "urn:ex:a#"},
      {"urn:ex:a/b/c", "urn:ex:a/b/"},
      {"urn:ex:abc", nullptr},
      {"http://x.org/v#", "http://x.org/v#"},
      {"http://x.org/v/", "http://x.org/v/"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // A fresh accumulator for each case, so an earlier namespace cannot hide a missing one.
    GraphStatsAccumulator stats;
    record_iri_namespace(stats, c.iri);
    if (c.ns == nullptr) {
      EXPECT_TRUE(stats.namespaces.empty()) << c.iri;
    } else {
      EXPECT_EQ(stats.namespaces, std::unordered_set<std::string>{c.ns}) << c.iri;
    }
  }
}

TEST(GraphStats, EachNamespaceIsKeptOnce) {
  GraphStatsAccumulator stats;
  record_iri_namespace(stats, "http://x.org/a");
  record_iri_namespace(stats, "http://x.org/b");
  record_iri_namespace(stats, "http://y.org/c#d");
  // Three IRIs leave two namespaces, since the first two share theirs.
  EXPECT_EQ(stats.namespaces, (std::unordered_set<std::string>{"http://x.org/", "http://y.org/c#"}));
}

}  // namespace
}  // namespace zinq::storage
