#include <zinq/branch/commit_load.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "branch_test_util.hpp"

namespace zinq::branch {
namespace {

using blockstore::BlockStore;
using blockstore::Cid;
using test::run_sync;

// A synthetic history in a memory store: commit i has the links given, depth one more than its
// first parent's (0 for a root), whatever its merge parent's depth is.
struct History {
  std::shared_ptr<blockstore::MemoryCustodyClient> client =
      std::make_shared<blockstore::MemoryCustodyClient>();
  BlockStore store{client};
  std::vector<Cid> cids;
  std::vector<storage::Commit> commits;

  std::size_t add(std::optional<std::size_t> parent, std::optional<std::size_t> merge_parent) {
    storage::Commit c;
    c.root.page_table = test::cid_of(1);
    c.timestamp = "1s";
    c.message = "commit " + std::to_string(cids.size());
    if (parent) {
      c.parent = cids[*parent];
      c.depth = commits[*parent].depth + 1;
    }
    if (merge_parent) c.merge_parent = cids[*merge_parent];
    const auto bytes = storage::write_commit_json(c).value();
    cids.push_back(run_sync(store.put(bytes)).value());
    commits.push_back(c);
    return cids.size() - 1;
  }

  // Every ancestor of i, itself included.
  [[nodiscard]] std::set<std::size_t> ancestors(std::size_t i) const {
    std::set<std::size_t> seen;
    std::vector<std::size_t> todo{i};
    while (!todo.empty()) {
      const std::size_t at = todo.back();
      todo.pop_back();
      if (!seen.insert(at).second) continue;
      for (const auto& link : {commits[at].parent, commits[at].merge_parent}) {
        if (link) todo.push_back(index_of(*link));
      }
    }
    return seen;
  }
  [[nodiscard]] std::size_t index_of(const Cid& cid) const {
    return static_cast<std::size_t>(std::find(cids.begin(), cids.end(), cid) - cids.begin());
  }

  // The best common ancestors, by brute force over the ancestor sets.
  [[nodiscard]] std::set<std::size_t> best_bases(std::size_t a, std::size_t b) const {
    const auto from_a = ancestors(a);
    const auto from_b = ancestors(b);
    std::set<std::size_t> common;
    std::set_intersection(from_a.begin(), from_a.end(), from_b.begin(), from_b.end(),
                          std::inserter(common, common.end()));
    std::set<std::size_t> best;
    for (std::size_t c : common) {
      bool below_another = false;
      for (std::size_t d : common) {
        if (d != c && ancestors(d).contains(c)) below_another = true;
      }
      if (!below_another) best.insert(c);
    }
    return best;
  }
};

std::optional<Cid> base(const History& h, std::size_t a, std::size_t b,
                        CommitCache* cache = nullptr) {
  auto found = run_sync(find_merge_base(h.store, h.cids[a], h.cids[b], cache));
  EXPECT_TRUE(found.has_value()) << found.error().to_string();
  return found.value_or(std::nullopt);
}

TEST(CommitLoadTest, LoadsAndNamesTheCommitOnFailure) {
  History h;
  const std::size_t root = h.add(std::nullopt, std::nullopt);
  EXPECT_EQ(run_sync(load_commit(h.store, h.cids[root])).value(), h.commits[root]);

  const Cid missing = test::cid_of(9);
  auto absent = run_sync(load_commit(h.store, missing));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().to_string(), "block not found: commit block " + blockstore::cid_hex(missing));

  const std::string junk = R"({"root":{"page_table":"00"}})";
  const Cid junk_cid =
      run_sync(h.store.put(std::vector<std::uint8_t>(junk.begin(), junk.end()))).value();
  auto bad = run_sync(load_commit(h.store, junk_cid));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "block store read error: failed to deserialize commit " +
                                         blockstore::cid_hex(junk_cid) +
                                         ": expected 64 hex characters, got 2 at line 1 column 26");

  h.client->fail_gets();
  auto failed = run_sync(load_commit(h.store, h.cids[root]));
  ASSERT_FALSE(failed.has_value());
  h.client->clear_faults();
  auto again = run_sync(load_commit(h.store, h.cids[root]));
  EXPECT_TRUE(again.has_value());  // nothing of the failure stays behind
}

// The shapes by name: the same commit, an ancestor, a fork, unrelated roots, history shared only
// through a merge link, a criss-cross, and a second merge of one branch.
TEST(MergeBaseTest, NamedShapes) {
  History h;
  const auto r = h.add(std::nullopt, std::nullopt);
  const auto a1 = h.add(r, std::nullopt);
  const auto a2 = h.add(a1, std::nullopt);
  const auto b1 = h.add(r, std::nullopt);
  const auto b2 = h.add(b1, std::nullopt);
  EXPECT_EQ(base(h, a2, a2), h.cids[a2]);
  EXPECT_EQ(base(h, a2, r), h.cids[r]);
  EXPECT_EQ(base(h, r, a2), h.cids[r]);
  EXPECT_EQ(base(h, a2, b2), h.cids[r]);

  const auto other = h.add(std::nullopt, std::nullopt);
  const auto other1 = h.add(other, std::nullopt);
  EXPECT_EQ(base(h, other1, a2), std::nullopt);
  EXPECT_EQ(base(h, other, r), std::nullopt);

  // other2 merges a2 in: a2's history is shared with other's line only through that link.
  const auto other2 = h.add(other1, a2);
  EXPECT_EQ(base(h, other2, b2), h.cids[r]);
  EXPECT_EQ(base(h, other2, a2), h.cids[a2]);

  // A second merge of the same branch meets at the first merge's source, not the fork.
  const auto a3 = h.add(a2, std::nullopt);
  const auto m1 = h.add(b2, a2);  // b merges a
  const auto m2 = h.add(m1, std::nullopt);
  EXPECT_EQ(base(h, m2, a3), h.cids[a2]);

  // Criss-cross: x1 and y1 each merge the other's parent; two best bases, the deeper wins.
  const auto x0 = h.add(a1, std::nullopt);
  const auto y0 = h.add(b2, std::nullopt);
  const auto x1 = h.add(x0, y0);
  const auto y1 = h.add(y0, x0);
  EXPECT_EQ(h.best_bases(x1, y1), (std::set<std::size_t>{x0, y0}));
  EXPECT_EQ(base(h, x1, y1), h.cids[h.commits[x0].depth > h.commits[y0].depth ? x0 : y0]);
  EXPECT_EQ(base(h, y1, x1), base(h, x1, y1));

  // A missing commit anywhere on the walk is the load's error, not an absent base.
  h.client->remove(h.cids[a1]);
  auto broken = run_sync(find_merge_base(h.store, h.cids[a2], h.cids[b2]));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().to_string(),
            "block not found: commit block " + blockstore::cid_hex(h.cids[a1]));
}

// Random histories against the brute-force search: the result is a best common ancestor (the
// deepest, then the smallest Cid, when there are several), absent exactly when none exists;
// the same with a cache shared across searches, and the same either way round.
TEST(MergeBaseTest, RandomHistoriesAgreeWithBruteForce) {
  std::mt19937 rng(39);
  int several = 0;  // queries with more than one best base
  int none = 0;
  for (int round = 0; round < 30; ++round) {
    History h;
    CommitCache cache(64);  // smaller than the history: entries are evicted as it runs
    const int size = 20 + round * 3;
    for (int i = 0; i < size; ++i) {
      const auto n = h.cids.size();
      std::uniform_int_distribution<std::size_t> any(0, n == 0 ? 0 : n - 1);
      const int roll = static_cast<int>(rng() % 100);
      if (n == 0 || roll < 6) {
        h.add(std::nullopt, std::nullopt);
      } else if (roll < 40) {
        std::size_t p = any(rng);
        std::size_t m = any(rng);
        if (m == p) m = (m + 1) % n;
        h.add(p, m == p ? std::nullopt : std::optional(m));
      } else {
        // Mostly extend recent commits, so that lines grow long.
        std::uniform_int_distribution<std::size_t> recent(n > 8 ? n - 8 : 0, n - 1);
        h.add(recent(rng), std::nullopt);
      }
    }
    for (int q = 0; q < 40; ++q) {
      std::uniform_int_distribution<std::size_t> any(0, h.cids.size() - 1);
      const std::size_t a = any(rng);
      const std::size_t b = any(rng);
      SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(a) + ", " +
                   std::to_string(b));
      const auto best = h.best_bases(a, b);
      const auto found = base(h, a, b);
      const auto cached = base(h, a, b, &cache);
      EXPECT_EQ(found, cached);
      EXPECT_EQ(base(h, b, a, &cache), found);
      several += best.size() > 1 ? 1 : 0;
      if (best.empty()) {
        ++none;
        EXPECT_EQ(found, std::nullopt);
        continue;
      }
      ASSERT_TRUE(found.has_value());
      const std::size_t got = h.index_of(*found);
      EXPECT_TRUE(best.contains(got));
      std::size_t expected = *best.begin();
      for (std::size_t c : best) {
        const auto dc = h.commits[c].depth;
        const auto de = h.commits[expected].depth;
        if (dc > de || (dc == de && h.cids[c] < h.cids[expected])) expected = c;
      }
      EXPECT_EQ(got, expected);
    }
    EXPECT_LE(cache.size(), 64u);
  }
  // The histories hold both of the hard shapes.
  EXPECT_GT(several, 0);
  EXPECT_GT(none, 0);
}

}  // namespace
}  // namespace zinq::branch
