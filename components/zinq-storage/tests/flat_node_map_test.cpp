// The flat node map against std::unordered_map: random inserts, assignments, removals (by key
// and by position), look-ups, copies and clears give the same answers and leave the same
// entries, over keys spread by the hash and keys that differ in high bytes only (which share a
// home slot unless the hash is mixed, so removals shift long runs). Values keep their address
// while the table grows and other keys come and go, as references into a node map do.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <zinq/blockstore/term_id.hpp>

#include <zinq/storage/flat_node_map.hpp>

#include "flat_table_keys.hpp"

namespace zinq::storage {
namespace {

using blockstore::TermId;
using Map = FlatNodeMap<TermId, std::string, blockstore::TermIdHash>;
using Model = std::unordered_map<TermId, std::string, blockstore::TermIdHash>;

using flat_table_keys::high_byte_key;
using flat_table_keys::spread_key;

// Every entry of the model is found with its value, and iteration gives each entry once.
void expect_same(const Map& flat, const Model& model, const std::string& when) {
  ASSERT_EQ(flat.size(), model.size()) << when;
  ASSERT_EQ(flat.empty(), model.empty()) << when;
  Model listed;
  for (const auto& [key, value] : flat) {
    EXPECT_TRUE(listed.emplace(key, value).second) << when << ": a key listed twice";
  }
  EXPECT_EQ(listed, model) << when;
  for (const auto& [key, value] : model) {
    auto found = flat.find(key);
    ASSERT_NE(found, flat.end()) << when;
    EXPECT_EQ(found->second, value) << when;
  }
}

TEST(FlatNodeMap, AnswersAsAHashMap) {
  std::mt19937 rng(20261218);
  for (auto* make : {&spread_key, &high_byte_key}) {
    for (const unsigned domain : {1U, 3U, 17U, 200U, 5000U}) {
      const std::string when = "domain " + std::to_string(domain);
      Map flat;
      Model model;
      for (int step = 0; step < 20000; ++step) {
        const TermId key = make(rng() % domain);
        const std::string value = std::to_string(rng() % 1000);
        const unsigned op = rng() % 100;
        if (op < 30) {
          auto [at, fresh] = flat.try_emplace(key, value);
          auto [want, want_fresh] = model.try_emplace(key, value);
          ASSERT_EQ(fresh, want_fresh) << step;
          ASSERT_EQ(at->first, key) << step;
          ASSERT_EQ(at->second, want->second) << step;
        } else if (op < 45) {
          auto [at, fresh] = flat.insert_or_assign(key, value);
          ASSERT_EQ(fresh, model.insert_or_assign(key, value).second) << step;
          ASSERT_EQ(at->second, value) << step;
        } else if (op < 65) {
          ASSERT_EQ(flat.erase(key), model.erase(key)) << step;
        } else if (op < 75) {
          auto at = flat.find(key);
          ASSERT_EQ(at != flat.end(), model.contains(key)) << step;
          if (at != flat.end()) {
            flat.erase(at);
            model.erase(key);
          }
        } else if (op < 97) {
          ASSERT_EQ(flat.contains(key), model.contains(key)) << step;
          if (model.contains(key)) {
            ASSERT_EQ(flat.at(key), model.at(key)) << step;
          } else {
            EXPECT_THROW((void)flat.at(key), std::out_of_range) << step;
          }
        } else if (op < 98) {
          flat.reserve(rng() % (2 * domain + 1));
        } else if (rng() % 20 == 0) {
          flat.clear();
          model.clear();
        }
        ASSERT_EQ(flat.size(), model.size()) << step;
      }
      expect_same(flat, model, when);

      // A copy is equal and independent; a moved-from map is empty and usable.
      Map copy = flat;
      expect_same(copy, model, when + " copy");
      EXPECT_TRUE(copy == flat);
      if (!model.empty()) {
        copy.begin()->second += "x";
        EXPECT_FALSE(copy == flat);
        expect_same(flat, model, when + " after the copy changed");
      }
      Map moved = std::move(flat);
      expect_same(moved, model, when + " moved");
      EXPECT_TRUE(flat.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
      flat.try_emplace(make(0), "again");
      EXPECT_EQ(flat.at(make(0)), "again");
    }
  }
}

TEST(FlatNodeMap, EqualityIgnoresOrderAndComparesValues) {
  Map a;
  Map b;
  for (unsigned n = 0; n < 100; ++n) a.try_emplace(spread_key(n), std::to_string(n));
  for (unsigned n = 100; n-- > 0;) b.try_emplace(spread_key(n), std::to_string(n));
  EXPECT_TRUE(a == b);
  b.insert_or_assign(spread_key(7), "seven");
  EXPECT_FALSE(a == b);
  b.insert_or_assign(spread_key(7), "7");
  b.erase(spread_key(8));
  EXPECT_FALSE(a == b);
  b.try_emplace(spread_key(1000), "8");
  EXPECT_FALSE(a == b);
}

TEST(FlatNodeMap, ValuesKeepTheirAddress) {
  for (auto* make : {&spread_key, &high_byte_key}) {
    Map map;
    std::vector<const std::string*> held;
    for (unsigned n = 0; n < 64; ++n) held.push_back(&map.try_emplace(make(n), std::to_string(n)).first->second);
    // Growing many times over and removing every other key moves slots, never values.
    for (unsigned n = 64; n < 5000; ++n) map.try_emplace(make(n), "more");
    for (unsigned n = 1; n < 5000; n += 2) map.erase(make(n));
    for (unsigned n = 0; n < 64; n += 2) {
      EXPECT_EQ(&map.at(make(n)), held[n]) << n;
      EXPECT_EQ(*held[n], std::to_string(n));
    }
  }
}

}  // namespace
}  // namespace zinq::storage
