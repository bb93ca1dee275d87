// Random sequences of additions, removals, persists (some failing), eager reloads, lazy
// reopens and completions of one term index, checked after every step against a plain map of
// key to id set. The model knows what the index can know: on a lazily opened index a key's
// list is either not in memory (removals do nothing) or holds only ids added since (removals
// take back only those), and the stored ids of such a key always survive.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <zinq/storage/rhi_index.hpp>

#include "memory_store.hpp"

namespace zinq::storage::rhi_index_model_test {
namespace {

using blockstore::TermId;
using testing::run_sync;
using IdSet = std::set<int>;

TermId small_id(int n, std::uint8_t tag) {
  TermId id;
  id.bytes[0] = tag;
  id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}
TermId key_of(int k) { return small_id(k, 0xa0); }
TermId id_of(int n) { return small_id(n, 0x10); }

struct Model {
  std::map<int, IdSet> truth;   // what a complete reader must see
  std::map<int, IdSet> stored;  // as of the last successful persist
  std::map<int, IdSet> added;   // lazy index: ids added to keys whose stored list is unread
  std::set<int> unread;         // lazy index: keys with a stored list not in memory
  bool lazy = false;

  bool in_memory(int k) const { return !lazy || !unread.contains(k); }
};

class RhiIndexModelTest : public testing::MemoryStoreTest,
                          public ::testing::WithParamInterface<unsigned> {
 protected:
  static constexpr int kKeys = 10;

  void check(const RhiIndex& index, const Model& model) {
    for (int k = 0; k < kKeys; ++k) {
      const PostingList* list = index.get_posting_list(key_of(k));
      IdSet expected;
      if (model.lazy && model.added.contains(k)) {
        expected = model.added.at(k);
      } else if (model.in_memory(k) && model.truth.contains(k)) {
        expected = model.truth.at(k);
      } else if (!model.in_memory(k)) {
        ASSERT_EQ(list, nullptr) << "key " << k << " was never read";
        continue;
      }
      IdSet actual;
      if (list != nullptr) {
        for (const TermId& id : list->ids) actual.insert(id.bytes[14] << 8 | id.bytes[15]);
      }
      ASSERT_EQ(actual, expected) << "key " << k;
    }
  }

  // Every key's stored list as an eager load sees it.
  void check_stored(const std::optional<blockstore::Cid>& root, const Model& model) {
    std::map<int, IdSet> seen;
    if (root) {
      auto loaded = run_sync(load_index_postings(*root, store));
      ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
      for (const auto& [key, list] : loaded->postings()) {
        IdSet& ids = seen[key.bytes[15]];
        for (const TermId& id : list.ids) ids.insert(id.bytes[14] << 8 | id.bytes[15]);
      }
    }
    std::map<int, IdSet> expected;
    for (const auto& [k, ids] : model.truth) {
      if (!ids.empty()) expected[k] = ids;
    }
    ASSERT_EQ(seen, expected);
  }
};

TEST_P(RhiIndexModelTest, RandomSequencesMatchASetPerKey) {
  std::mt19937 rng(GetParam());
  auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };

  RhiIndex index(store);
  Model model;
  std::optional<blockstore::Cid> root;

  for (int step = 0; step < 400; ++step) {
    const int op = pick(100);
    const int k = pick(kKeys);
    if (op < 45) {
      // Usually one id, sometimes a burst that makes the list large.
      const int count = pick(10) == 0 ? 200 + pick(200) : 1;
      for (int i = 0; i < count; ++i) {
        const int id = pick(700);
        index.add_posting(key_of(k), id_of(id));
        model.truth[k].insert(id);
        if (!model.in_memory(k)) model.added[k].insert(id);
      }
    } else if (op < 75) {
      // Mostly ids the key holds, so removals hit.
      int id = pick(700);
      const IdSet& pool = model.added.contains(k) ? model.added.at(k) : model.truth[k];
      if (!pool.empty() && pick(4) != 0) id = *std::next(pool.begin(), pick(int(pool.size())));
      const bool removed = index.remove_posting(key_of(k), id_of(id));
      bool expected = false;
      if (model.in_memory(k)) {
        expected = model.truth[k].erase(id) == 1;
      } else if (model.added.contains(k)) {
        expected = model.added[k].erase(id) == 1;
        // The stored ids survive whatever memory takes back.
        IdSet t = model.stored[k];
        t.insert(model.added[k].begin(), model.added[k].end());
        model.truth[k] = t;
      }
      ASSERT_EQ(removed, expected) << "step " << step;
    } else if (op < 88) {
      if (pick(3) == 0) client->fail_puts_after(static_cast<std::size_t>(pick(6)));
      const auto dirty = index.dirty();
      const auto needs_merge = index.needs_merge();
      const auto postings = index.postings();
      auto [back, outcome] = run_sync(persist(std::move(index)));
      client->clear_faults();
      index = std::move(back);
      if (!outcome) {
        // Nothing half-done: the index is as it was, and a later persist writes it all.
        ASSERT_EQ(index.dirty(), dirty);
        ASSERT_EQ(index.needs_merge(), needs_merge);
        ASSERT_EQ(index.postings(), postings);
      } else {
        ASSERT_TRUE(index.dirty().empty());
        ASSERT_TRUE(index.needs_merge().empty());
        root = outcome->root;
        model.stored = model.truth;
        // Lists written are now complete in memory; a key emptied in memory whose stored
        // ids were kept stays unread.
        for (const auto& [key, ids] : model.added) {
          if (!ids.empty()) model.unread.erase(key);
        }
        model.added.clear();
        ASSERT_NO_FATAL_FAILURE(check_stored(root, model));
        if (pick(3) == 0) {
          // Reopen lazily, as the bulk writer does after each checkpoint.
          if (root) {
            index = std::move(run_sync(load_index_hamt(*root, store)).value());
            model.lazy = true;
            model.unread.clear();
            for (const auto& [key, ids] : model.truth) {
              if (!ids.empty()) model.unread.insert(key);
            }
          } else {
            index = RhiIndex(store);
            model = Model{model.truth, model.stored, {}, {}, false};
          }
        } else if (pick(3) == 0) {
          index = root ? std::move(run_sync(load_index_postings(*root, store)).value())
                       : RhiIndex(store);
          model.lazy = false;
          model.unread.clear();
        }
      }
    } else if (op < 95) {
      auto completed = run_sync(index.ensure_postings_loaded());
      ASSERT_TRUE(completed.has_value()) << completed.error().to_string();
      ASSERT_FALSE(index.lazy());
      ASSERT_TRUE(index.needs_merge().empty());
      model.lazy = false;
      model.unread.clear();
      model.added.clear();
    } else {
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(check(index, model)) << "step " << step << " op " << op;
  }

  auto [back, outcome] = run_sync(persist(std::move(index)));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  ASSERT_NO_FATAL_FAILURE(check_stored(outcome->root, model));
}

// Long runs of additions and removals in any order with no read between them, on lists long
// enough that ids wait in buffers, and a copy taken half-way that must keep its own lists.
TEST_P(RhiIndexModelTest, UnreadRunsOfChangesMatchASetPerKey) {
  std::mt19937 rng(GetParam());
  auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  RhiIndex index(store);
  std::map<int, IdSet> truth;
  std::optional<RhiIndex> copy;
  std::map<int, IdSet> copy_truth;
  auto expect_equal = [&](const RhiIndex& got, const std::map<int, IdSet>& want, int round) {
    for (int k = 0; k < 3; ++k) {
      const PostingList* list = got.get_posting_list(key_of(k));
      const IdSet& ids = want.contains(k) ? want.at(k) : IdSet{};
      if (ids.empty()) {
        ASSERT_EQ(list, nullptr) << "round " << round << " key " << k;
        continue;
      }
      ASSERT_NE(list, nullptr) << "round " << round << " key " << k;
      std::vector<TermId> expected;
      for (int id : ids) expected.push_back(id_of(id));
      ASSERT_EQ(list->ids.vector(), expected) << "round " << round << " key " << k;
    }
  };
  for (int round = 0; round < 12; ++round) {
    // Sometimes mostly additions, sometimes mostly removals, ids repeated on purpose.
    const int add_share = pick(2) == 0 ? 80 : 30;
    for (int step = 0; step < 3000; ++step) {
      const int k = pick(3);
      const int id = pick(4000);
      if (pick(100) < add_share) {
        index.add_posting(key_of(k), id_of(id));
        truth[k].insert(id);
      } else {
        const bool removed = index.remove_posting(key_of(k), id_of(id));
        ASSERT_EQ(removed, truth[k].erase(id) == 1) << "round " << round << " step " << step;
      }
    }
    if (round == 5) {
      copy = index;
      copy_truth = truth;
    }
    ASSERT_NO_FATAL_FAILURE(expect_equal(index, truth, round));
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(index.is_dirty(key_of(k)), true) << "round " << round << " key " << k;
    }
  }
  ASSERT_TRUE(copy.has_value());
  ASSERT_NO_FATAL_FAILURE(expect_equal(*copy, copy_truth, -1));
  auto [back, outcome] = run_sync(persist(std::move(index)));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  Model model;
  model.truth = truth;
  ASSERT_NO_FATAL_FAILURE(check_stored(outcome->root, model));
}

// Copies of copies of one index, each changed, persisted (some persists failing), reopened,
// completed and dropped in any order: every copy matches its own set per key and its own dirty
// keys, whatever the others did before or after it was made.
TEST_P(RhiIndexModelTest, CopiesChangedOnEverySideKeepTheirOwnLists) {
  std::mt19937 rng(GetParam());
  auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // Enough keys that one sweep of changes outgrows what a copy keeps beside shared lists.
  constexpr int kManyKeys = 120;
  struct Copy {
    RhiIndex index;
    Model model;
    std::set<int> dirty;
  };
  std::vector<Copy> copies;
  copies.push_back({RhiIndex(store), {}, {}});

  auto add = [&](Copy& c, int k, int id) {
    c.index.add_posting(key_of(k), id_of(id));
    c.model.truth[k].insert(id);
    if (!c.model.in_memory(k)) c.model.added[k].insert(id);
    c.dirty.insert(k);
  };
  auto check_copy = [&](const Copy& c, int step) {
    for (int k = 0; k < kManyKeys; ++k) {
      const PostingList* list = c.index.get_posting_list(key_of(k));
      const Model& m = c.model;
      IdSet expected;
      if (m.lazy && m.added.contains(k)) {
        expected = m.added.at(k);
      } else if (!m.in_memory(k)) {
        ASSERT_EQ(list, nullptr) << "step " << step << " key " << k << " was never read";
        continue;
      } else if (m.truth.contains(k)) {
        expected = m.truth.at(k);
      }
      IdSet actual;
      if (list != nullptr) {
        for (const TermId& id : list->ids) actual.insert(id.bytes[14] << 8 | id.bytes[15]);
      }
      ASSERT_EQ(actual, expected) << "step " << step << " key " << k;
    }
    if (!c.model.lazy) {
      // The whole map agrees with the look-ups.
      std::map<int, IdSet> seen;
      for (const auto& [key, list] : c.index.postings()) {
        IdSet& ids = seen[key.bytes[14] << 8 | key.bytes[15]];
        for (const TermId& id : list.ids) ids.insert(id.bytes[14] << 8 | id.bytes[15]);
      }
      std::map<int, IdSet> expected;
      for (const auto& [k, ids] : c.model.truth) {
        if (!ids.empty()) expected[k] = ids;
      }
      ASSERT_EQ(seen, expected) << "step " << step;
    }
    IndexKeySet dirty;
    for (int k : c.dirty) dirty.insert(key_of(k));
    ASSERT_EQ(c.index.dirty(), dirty) << "step " << step;
  };

  for (int step = 0; step < 500; ++step) {
    const int op = pick(100);
    Copy& c = copies[pick(int(copies.size()))];
    const int k = pick(kManyKeys);
    if (op < 35) {
      const int count = pick(8) == 0 ? 100 + pick(200) : 1;
      for (int i = 0; i < count; ++i) add(c, k, pick(700));
    } else if (op < 40) {
      // A sweep over most keys, as a rewrite of one predicate's objects does.
      for (int key = 0; key < kManyKeys; ++key) {
        if (pick(4) != 0) add(c, key, pick(700));
      }
    } else if (op < 65) {
      int id = pick(700);
      Model& m = c.model;
      const IdSet& pool = m.added.contains(k) ? m.added.at(k) : m.truth[k];
      if (!pool.empty() && pick(4) != 0) id = *std::next(pool.begin(), pick(int(pool.size())));
      const bool removed = c.index.remove_posting(key_of(k), id_of(id));
      bool expected = false;
      if (m.in_memory(k)) {
        expected = m.truth[k].erase(id) == 1;
      } else if (m.added.contains(k)) {
        expected = m.added[k].erase(id) == 1;
        IdSet t = m.stored[k];
        t.insert(m.added[k].begin(), m.added[k].end());
        m.truth[k] = t;
      }
      ASSERT_EQ(removed, expected) << "step " << step;
      if (removed) c.dirty.insert(k);
    } else if (op < 77) {
      // A copy of a copy; when there are enough, it takes the place of one of them.
      Copy made{c.index, c.model, c.dirty};
      if (copies.size() < 5) {
        copies.push_back(std::move(made));
      } else {
        copies[pick(int(copies.size()))] = std::move(made);
      }
    } else if (op < 80) {
      if (copies.size() > 1) copies.erase(copies.begin() + pick(int(copies.size())));
    } else if (op < 83) {
      c.index.fold_layers();
    } else if (op < 94) {
      if (pick(3) == 0) client->fail_puts_after(static_cast<std::size_t>(pick(6)));
      const auto needs_merge = c.index.needs_merge();
      auto [back, outcome] = run_sync(persist(std::move(c.index)));
      client->clear_faults();
      c.index = std::move(back);
      if (!outcome) {
        ASSERT_EQ(c.index.needs_merge(), needs_merge);
      } else {
        ASSERT_TRUE(c.index.needs_merge().empty());
        Model& m = c.model;
        m.stored = m.truth;
        for (const auto& [key, ids] : m.added) {
          if (!ids.empty()) m.unread.erase(key);
        }
        m.added.clear();
        c.dirty.clear();
        ASSERT_NO_FATAL_FAILURE(check_stored(outcome->root, m));
        if (pick(3) == 0 && outcome->root) {
          c.index = std::move(run_sync(load_index_hamt(*outcome->root, store)).value());
          m.lazy = true;
          m.unread.clear();
          for (const auto& [key, ids] : m.truth) {
            if (!ids.empty()) m.unread.insert(key);
          }
        }
      }
    } else {
      auto completed = run_sync(c.index.ensure_postings_loaded());
      ASSERT_TRUE(completed.has_value()) << completed.error().to_string();
      ASSERT_TRUE(c.index.needs_merge().empty());
      c.model.lazy = false;
      c.model.unread.clear();
      c.model.added.clear();
    }
    for (const Copy& each : copies) ASSERT_NO_FATAL_FAILURE(check_copy(each, step));
  }
  for (Copy& c : copies) {
    auto [back, outcome] = run_sync(persist(std::move(c.index)));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    ASSERT_NO_FATAL_FAILURE(check_stored(outcome->root, c.model));
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RhiIndexModelTest, ::testing::Values(1u, 7u, 42u, 1234u, 99991u));

}  // namespace
}  // namespace zinq::storage::rhi_index_model_test
