// The map checked against std::map: random sequences of inserts, removes, persists and
// reloads, and random three-way merges checked against the rule for single keys.
#include <zinq/hamt/hamt.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "hamt_test_support.hpp"

namespace zinq::hamt {
namespace {

using testing::ok;
using testing::value_of;
using Model = std::map<HamtKey, Cid>;

// Keys that share prefixes of every length, so that splits and collapses reach deep levels.
std::vector<HamtKey> key_pool(std::mt19937& rng, std::size_t count) {
  std::vector<HamtKey> pool;
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> small(0, 2);
  while (pool.size() < count) {
    HamtKey key;
    std::size_t shared = 0;
    if (!pool.empty()) {
      key = pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
      shared = std::uniform_int_distribution<std::size_t>(0, 15)(rng);
    }
    for (std::size_t i = shared; i < HamtKey::kSize; ++i) {
      key.bytes[i] = static_cast<std::uint8_t>(i < 2 ? small(rng) : byte(rng));
    }
    if (std::find(pool.begin(), pool.end(), key) == pool.end()) pool.push_back(key);
  }
  return pool;
}

std::vector<HamtPair> pairs_of(const Model& model) { return {model.begin(), model.end()}; }

class HamtModel : public testing::HamtFixture {
 protected:
  void expect_equal(const Hamt& map, const Model& model) {
    EXPECT_EQ(ok(map.entries()), pairs_of(model));
    EXPECT_EQ(map.entry_count(), model.size());
    EXPECT_EQ(ok(map.is_empty()), model.empty());
  }

  // remove_many of the ascending batch on `many` leaves it as removing the keys one after
  // another leaves `one` (both copies of the same map): the same count, entries, stored blocks
  // and descriptor; `base`, the map they were copied from, is still stored under `descriptor`.
  void expect_removals_as_one_by_one(Hamt one, Hamt many, const std::vector<HamtKey>& batch,
                                     Hamt& base, const Cid& descriptor) {
    std::uint64_t removed = 0;
    for (const HamtKey& key : batch) removed += ok(one.remove(key)) ? 1 : 0;
    EXPECT_EQ(ok(many.remove_many(batch)), removed);
    EXPECT_EQ(many.entry_count(), one.entry_count());
    EXPECT_EQ(ok(many.entries()), ok(one.entries()));
    EXPECT_EQ(ok(many.is_empty()), ok(one.is_empty()));
    const PersistResult a = ok(one.persist());
    const PersistResult b = ok(many.persist());
    EXPECT_EQ(b.descriptor, a.descriptor);
    EXPECT_EQ(b.stored, a.stored);
    EXPECT_EQ(ok(base.persist()).descriptor, descriptor);
  }

  // Persists and reopens a map about half of the time, so later steps meet stubs.
  Hamt maybe_reload(Hamt map, std::mt19937& rng, const std::shared_ptr<NodeCache>& cache) {
    if (rng() % 2 == 0) return map;
    return reopen(ok(map.persist()).descriptor, cache);
  }
};

TEST_F(HamtModel, RandomOperationsMatchAStdMap) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const auto pool = key_pool(rng, 400);
    auto cache = seed % 2 == 0 ? std::make_shared<NodeCache>() : nullptr;
    Hamt map(store, cache);
    Model model;
    for (int step = 0; step < 3000; ++step) {
      const HamtKey& key = pool[rng() % pool.size()];
      const unsigned op = rng() % 100;
      if (op < 50) {
        const Cid value = value_of(rng() % 8);
        EXPECT_EQ(ok(map.insert(key, value)), !model.contains(key));
        model[key] = value;
      } else if (op < 85) {
        EXPECT_EQ(ok(map.remove(key)), model.erase(key) == 1);
      } else if (op < 95) {
        const auto found = model.find(key);
        EXPECT_EQ(ok(map.get(key)),
                  found == model.end() ? std::nullopt : std::optional<Cid>(found->second));
      } else if (op < 98) {
        const PersistResult stored = ok(map.persist());
        EXPECT_EQ(ok(map.persist()).stored.size(), 0u);
        if (op == 97) {
          map = reopen(stored.descriptor, cache);
          EXPECT_EQ(map.entry_count(), model.size());
        }
      } else {
        // A copy changed on the side leaves the map as it was.
        Hamt copy = map;
        ok(copy.insert(key, value_of(99)));
        ok(copy.remove(pool[rng() % pool.size()]));
      }
      EXPECT_EQ(map.entry_count(), model.size());
    }
    expect_equal(map, model);
    expect_equal(reopen(ok(map.persist()).descriptor), model);
  }
}

// Removals in ascending order, which remove_many makes in one pass down the tree, leave the
// map as removing the keys one after another does: the same entries, count, stored blocks
// and descriptor, whatever share of a subtree goes (so that lone entries move up several
// levels, nodes empty and later keys meet lifted entries), from a map held in memory, one
// reopened (every path starts at a node not loaded) and one reopened through a cache.
TEST_F(HamtModel, AscendingRemovalsMatchRemovingOneByOne) {
  struct Case {
    const char* name;
    int reopened;  // 0: in memory, 1: reopened, 2: reopened through a node cache
    unsigned removed_percent;
  };
  const Case cases[] = {{"in memory, a tenth", 0, 10},  {"in memory, most", 0, 90},
                        {"in memory, all", 0, 100},     {"reopened, a third", 1, 33},
                        {"reopened, most", 1, 90},      {"cached, half", 2, 50}};
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    const auto pool = key_pool(rng, 700);
    Hamt base(store);
    for (std::size_t i = 0; i < 600; ++i) ok(base.insert(pool[i], value_of(static_cast<std::uint32_t>(i))));
    const Cid descriptor = ok(base.persist()).descriptor;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name);
      // Present and absent keys (the last hundred of the pool were never inserted).
      std::vector<HamtKey> batch;
      for (const HamtKey& key : pool) {
        if (rng() % 100 < c.removed_percent) batch.push_back(key);
      }
      std::sort(batch.begin(), batch.end());
      auto cache = c.reopened == 2 ? std::make_shared<NodeCache>() : nullptr;
      expect_removals_as_one_by_one(c.reopened != 0 ? reopen(descriptor, cache) : base,
                                    c.reopened != 0 ? reopen(descriptor, cache) : base, batch,
                                    base, descriptor);
    }
  }
}

// Many ascending removals, which remove_many makes below the root's children side by side,
// leave the map as removing the keys one after another does. The keys fill most of the root
// with subtrees of every depth, give it a few entries of its own (first bytes no other key
// has) and some children of two entries, which a removal of one leaves to the root; the
// batches take a share of the keys and some that were never there, from a map in memory, one
// reopened (its children's nodes not loaded) and one reopened through a cache.
TEST_F(HamtModel, ManyAscendingRemovalsMatchRemovingOneByOne) {
  std::mt19937 rng(7);
  std::set<HamtKey> keys;
  std::vector<HamtKey> made;
  std::uniform_int_distribution<int> byte(0, 255);
  while (keys.size() < 24000) {
    HamtKey key;
    for (auto& b : key.bytes) b = static_cast<std::uint8_t>(byte(rng));
    key.bytes[0] = static_cast<std::uint8_t>(key.bytes[0] % 200);
    // Every third key shares all but its last bytes with another, for deep subtrees.
    if (made.size() % 3 == 2) {
      const HamtKey last = key;
      key = made[rng() % made.size()];
      key.bytes[15] = last.bytes[15];
      key.bytes[14] = static_cast<std::uint8_t>(key.bytes[14] + (rng() % 2));
    }
    if (keys.insert(key).second) made.push_back(key);
  }
  for (std::uint8_t first = 200; first < 220; ++first) {
    HamtKey pair;
    pair.bytes[0] = first;
    keys.insert(pair);
    pair.bytes[1] = 1;
    keys.insert(pair);
  }
  for (std::uint8_t first = 250; first != 0; ++first) {
    HamtKey lone;
    lone.bytes[0] = first;
    keys.insert(lone);
  }
  const std::vector<HamtKey> pool(keys.begin(), keys.end());
  Hamt base(store);
  std::vector<HamtPair> pairs;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    pairs.emplace_back(pool[i], value_of(static_cast<std::uint32_t>(i)));
  }
  ok(base.insert_many(pairs));
  const Cid descriptor = ok(base.persist()).descriptor;
  struct Case {
    const char* name;
    int reopened;  // 0: in memory, 1: reopened, 2: reopened through a node cache
    unsigned removed_percent;
  };
  const Case cases[] = {{"in memory, most", 0, 80},   {"in memory, all", 0, 100},
                        {"reopened, most", 1, 90},    {"cached, all", 2, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HamtKey> batch;
    for (const HamtKey& key : pool) {
      if (rng() % 100 < c.removed_percent) batch.push_back(key);
      if (rng() % 50 == 0) {
        HamtKey absent = key;
        absent.bytes[15] = static_cast<std::uint8_t>(absent.bytes[15] + 1);
        if (!keys.contains(absent)) batch.push_back(absent);
      }
    }
    std::sort(batch.begin(), batch.end());
    batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
    ASSERT_GE(batch.size(), 16384u);
    auto cache = c.reopened == 2 ? std::make_shared<NodeCache>() : nullptr;
    expect_removals_as_one_by_one(c.reopened != 0 ? reopen(descriptor, cache) : base,
                                  c.reopened != 0 ? reopen(descriptor, cache) : base, batch, base,
                                  descriptor);
  }
}

// The rule for one key: keep what only the current changed, take what only the session
// changed, and report keys both changed differently where the current still holds a value.
struct KeyByKey {
  Model merged;
  std::vector<HamtKey> conflicts;
};

KeyByKey merge_by_key(const Model& a, const Model& s, const Model& c) {
  std::map<HamtKey, int> keys;
  for (const Model* m : {&a, &s, &c}) {
    for (const auto& [k, v] : *m) keys[k] = 0;
  }
  const auto at = [](const Model& m, const HamtKey& k) -> std::optional<Cid> {
    auto found = m.find(k);
    return found == m.end() ? std::nullopt : std::optional<Cid>(found->second);
  };
  KeyByKey out;
  for (const auto& [k, unused] : keys) {
    const auto va = at(a, k), vs = at(s, k), vc = at(c, k);
    std::optional<Cid> result;
    if (vs == va) {
      result = vc;
    } else if (vc == va) {
      result = vs;
    } else if (vc == vs) {
      result = vc;
    } else if (vc) {
      result = vc;
      out.conflicts.push_back(k);
    } else {
      result = vs;
    }
    if (result) out.merged[k] = *result;
  }
  return out;
}

void change_randomly(Hamt& map, Model& model, const std::vector<HamtKey>& pool, std::mt19937& rng,
                     int changes) {
  for (int i = 0; i < changes; ++i) {
    const HamtKey& key = pool[rng() % pool.size()];
    if (rng() % 3 == 0) {
      ok(map.remove(key));
      model.erase(key);
    } else {
      const Cid value = value_of(rng() % 3);  // few values, so both sides often agree
      ok(map.insert(key, value));
      model[key] = value;
    }
  }
}

TEST_F(HamtModel, RandomMergesFollowTheRuleForSingleKeys) {
  std::mt19937 rng(20261217);
  const auto pool = key_pool(rng, 120);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    auto cache = trial % 3 == 0 ? std::make_shared<NodeCache>() : nullptr;
    Hamt ancestor(store, cache);
    Model a;
    change_randomly(ancestor, a, pool, rng, static_cast<int>(rng() % 150));
    ancestor = maybe_reload(std::move(ancestor), rng, cache);

    Hamt session = ancestor;
    Hamt current = ancestor;
    Model s = a;
    Model c = a;
    change_randomly(session, s, pool, rng, static_cast<int>(rng() % 40));
    change_randomly(current, c, pool, rng, static_cast<int>(rng() % 40));
    session = maybe_reload(std::move(session), rng, cache);
    current = maybe_reload(std::move(current), rng, cache);

    const KeyByKey expected = merge_by_key(a, s, c);
    EXPECT_EQ(ok(current.merge_from(session, ancestor)), expected.conflicts);
    expect_equal(current, expected.merged);
    expect_equal(session, s);
    expect_equal(ancestor, a);
    expect_equal(reopen(ok(current.persist()).descriptor), expected.merged);
  }
}

}  // namespace
}  // namespace zinq::hamt
