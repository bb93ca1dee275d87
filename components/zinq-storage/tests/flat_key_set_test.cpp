// The flat key set against std::unordered_set: random inserts, removals, look-ups and clears
// give the same answers and leave the same keys, over keys spread by the hash and keys that
// differ in one high byte only (which share a home slot unless the hash is mixed).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <zinq/blockstore/term_id.hpp>

#include <zinq/storage/flat_key_set.hpp>

#include "flat_table_keys.hpp"

namespace zinq::storage::detail {
namespace {

using blockstore::TermId;

using flat_table_keys::high_byte_key;
using flat_table_keys::spread_key;

TEST(FlatKeySet, AnswersAsAHashSet) {
  std::mt19937 rng(20261218);
  for (auto* make : {&spread_key, &high_byte_key}) {
    for (const unsigned domain : {1U, 3U, 17U, 200U, 5000U}) {
      FlatKeySet flat;
      std::unordered_set<TermId, blockstore::TermIdHash> model;
      for (int step = 0; step < 20000; ++step) {
        const TermId key = make(rng() % domain);
        const unsigned op = rng() % 100;
        if (op < 50) {
          ASSERT_EQ(flat.insert(key), model.insert(key).second) << step;
        } else if (op < 85) {
          ASSERT_EQ(flat.erase(key), model.erase(key)) << step;
        } else if (op < 99) {
          ASSERT_EQ(flat.contains(key), model.contains(key)) << step;
        } else if (rng() % 20 == 0) {
          flat.clear();
          model.clear();
        }
        ASSERT_EQ(flat.size(), model.size()) << step;
        ASSERT_EQ(flat.empty(), model.empty()) << step;
      }
      // Every key held is found, and iteration gives each once.
      std::vector<TermId> listed(flat.begin(), flat.end());
      EXPECT_EQ(listed.size(), model.size());
      using Set = std::unordered_set<TermId, blockstore::TermIdHash>;
      EXPECT_EQ(Set(listed.begin(), listed.end()), model);
      for (unsigned n = 0; n < domain; ++n) EXPECT_EQ(flat.contains(make(n)), model.contains(make(n)));
    }
  }
}

}  // namespace
}  // namespace zinq::storage::detail
