#include <zinq/storage/rhi_index.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zinq/runtime/runtime.hpp>
#include <zinq/telemetry/capture.hpp>

#include "memory_store.hpp"

namespace zinq::storage {
namespace {

using blockstore::Cid;
using blockstore::TermId;
using testing::run_sync;

TermId id_n(std::uint32_t n, std::uint8_t tag = 0x10) {
  TermId id;
  id.bytes[0] = tag;
  for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}
TermId key_n(std::uint32_t n) { return id_n(n, 0xa0); }

PostingIds ids_of(std::initializer_list<std::uint32_t> ns) {
  PostingIds ids;
  for (auto n : ns) ids.insert(id_n(n));
  return ids;
}

// The lists of the map by the number each key was made from.
std::map<std::uint32_t, PostingIds> lists_by_number(const PostingMap& lists) {
  std::map<std::uint32_t, PostingIds> out;
  for (const auto& [key, list] : lists) {
    out[static_cast<std::uint32_t>(key.bytes[12]) << 24 | key.bytes[13] << 16 |
        key.bytes[14] << 8 | key.bytes[15]] = list.ids;
  }
  return out;
}

class RhiIndexTest : public testing::MemoryStoreTest {
 protected:
  // Persists and expects success; the index is put back.
  IndexPersistOutput persist_ok(RhiIndex& index) {
    auto [back, outcome] = run_sync(persist(std::move(index)));
    index = std::move(back);
    EXPECT_TRUE(outcome.has_value()) << outcome.error().to_string();
    return outcome.value_or(IndexPersistOutput{});
  }
  Cid stored_root(std::initializer_list<std::pair<std::uint32_t, PostingIds>> lists) {
    RhiIndex index(store);
    for (const auto& [key, ids] : lists) {
      for (const TermId& id : ids) index.add_posting(key_n(key), id);
    }
    return persist_ok(index).root.value();
  }
  RhiIndex open_lazy(const Cid& root) { return run_sync(load_index_hamt(root, store)).value(); }
  RhiIndex open_eager(const Cid& root) {
    return run_sync(load_index_postings(root, store)).value();
  }
  PostingIds stored_ids(const std::optional<Cid>& root, std::uint32_t key) {
    if (!root) return {};
    RhiIndex index = open_eager(*root);
    const PostingList* list = index.get_posting_list(key_n(key));
    return list ? list->ids : PostingIds{};
  }
};

TEST_F(RhiIndexTest, AddingAndRemovingTrackDirtyKeys) {
  RhiIndex index(store);
  index.add_posting(key_n(1), id_n(5));
  index.add_posting(key_n(1), id_n(5));  // already there: still dirty, ids unchanged
  EXPECT_EQ(index.get_posting_list(key_n(1))->ids, ids_of({5}));
  EXPECT_TRUE(index.needs_merge().empty());

  persist_ok(index);
  EXPECT_FALSE(index.remove_posting(key_n(1), id_n(6)));
  EXPECT_TRUE(index.dirty().empty());
  EXPECT_FALSE(index.remove_posting(key_n(2), id_n(5)));
  EXPECT_TRUE(index.remove_posting(key_n(1), id_n(5)));
  EXPECT_EQ(index.get_posting_list(key_n(1)), nullptr);
  EXPECT_TRUE(index.dirty().contains(key_n(1)));

  // The emptied key is deleted; an index left without entries has no root.
  telemetry::LogCapture capture;
  EXPECT_EQ(persist_ok(index).root, std::nullopt);
  EXPECT_TRUE(capture.with_message("rhi_index::persist").empty());
}

// A large list is written again with the filter seeds its index kept from the list's last
// write. Whatever the list became since (an id added, an id removed, the list shrunk to a
// short one and grown again, ids swapped at the same length, a copy of the index writing
// its own list under the key), its blocks must be those an index that never wrote it stores:
// the same roots, each an index of the same lists built and persisted afresh.
TEST_F(RhiIndexTest, LargeListsRewrittenWithKeptSeedsStoreWhatAFreshIndexStores) {
  using Lists = std::map<std::uint32_t, std::set<std::uint32_t>>;
  const auto fresh_root = [&](const Lists& lists) {
    RhiIndex fresh(store);
    for (const auto& [key, ids] : lists) {
      for (std::uint32_t n : ids) fresh.add_posting(key_n(key), id_n(n));
    }
    return persist_ok(fresh).root;
  };
  const auto add = [](RhiIndex& index, Lists& lists, std::uint32_t key, std::uint32_t n) {
    index.add_posting(key_n(key), id_n(n));
    lists[key].insert(n);
  };
  const auto remove = [](RhiIndex& index, Lists& lists, std::uint32_t key, std::uint32_t n) {
    EXPECT_TRUE(index.remove_posting(key_n(key), id_n(n)));
    lists[key].erase(n);
  };
  RhiIndex index(store);
  Lists lists;
  // Key 1 over the threshold, key 2 beside it sharing most of its ids (its seeds are kept
  // under its own key), key 3 short throughout.
  for (std::uint32_t n = 0; n < 300; ++n) {
    add(index, lists, 1, n * 2);
    if (n % 5 != 0) add(index, lists, 2, n * 2);
  }
  for (std::uint32_t n = 0; n < 10; ++n) add(index, lists, 3, n);
  EXPECT_EQ(persist_ok(index).root, fresh_root(lists));

  struct Step {
    const char* name;
    std::function<void(RhiIndex&, Lists&)> change;
  };
  const std::vector<Step> steps = {
      {"an id added in the middle", [&](RhiIndex& x, Lists& l) { add(x, l, 1, 301); }},
      {"an id added at either end",
       [&](RhiIndex& x, Lists& l) {
         add(x, l, 1, 100001);
         add(x, l, 2, 100001);
       }},
      {"an id removed", [&](RhiIndex& x, Lists& l) { remove(x, l, 1, 40); }},
      {"ids swapped at the same length (the filter keeps its size)",
       [&](RhiIndex& x, Lists& l) {
         remove(x, l, 1, 2);
         remove(x, l, 1, 4);
         add(x, l, 1, 3);
         add(x, l, 1, 5);
       }},
      {"shrunk below the threshold",
       [&](RhiIndex& x, Lists& l) {
         for (std::uint32_t n = 100; n < 300; ++n) {
           if (l[1].contains(n * 2)) remove(x, l, 1, n * 2);
         }
       }},
      {"grown over it again with other ids",
       [&](RhiIndex& x, Lists& l) {
         for (std::uint32_t n = 0; n < 250; ++n) add(x, l, 1, 1000 + n * 3);
       }},
      {"nothing of key 1 changed, key 3 changed",
       [&](RhiIndex& x, Lists& l) { add(x, l, 3, 11); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(index, lists);
    EXPECT_EQ(persist_ok(index).root, fresh_root(lists));
  }

  // Two copies write their own key-1 lists in turns, each after the other wrote its own.
  RhiIndex other = index;
  Lists other_lists = lists;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    add(index, lists, 1, 5000 + round);
    remove(index, lists, 1, *lists[1].begin());
    EXPECT_EQ(persist_ok(index).root, fresh_root(lists));
    add(other, other_lists, 1, 7000 + round);
    add(other, other_lists, 1, 7100 + round);
    EXPECT_EQ(persist_ok(other).root, fresh_root(other_lists));
  }
}

// A persist keeps the filter seeds of each large list it writes, and memory_bytes counts them:
// 32 bytes an id (the id and its two seeds). Short lists and lists over 65,536 ids are not
// kept; a list that would take the cache past 131,072 ids is not kept.
TEST_F(RhiIndexTest, MemoryBytesCountTheSeedsKeptOfLargeListsUpToTheirBound) {
  constexpr std::uint64_t kKeptIdBytes = 32;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> lengths;  // one list a key
    std::uint64_t kept_ids;
  };
  const std::vector<Case> cases = {
      {"short lists", {256, 10}, 0},
      {"one large list", {257}, 257},
      {"large lists beside a short one", {300, 1000, 20}, 1300},
      {"a list at the bound", {65'536}, 65'536},
      {"a list over it", {65'537}, 0},
      {"over it beside a large one", {65'537, 300}, 300},
      {"the cache full to its bound", {65'536, 65'536}, 131'072},
      {"a list beyond the bound not kept", {65'536, 65'536, 65'536}, 131'072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RhiIndex index(store);
    for (std::uint32_t k = 0; k < c.lengths.size(); ++k) {
      for (std::uint32_t n = 0; n < c.lengths[k]; ++n) index.add_posting(key_n(k), id_n(n));
    }
    persist_ok(index);
    const std::uint64_t after_one = index.memory_bytes();
    // An index of the same lists, built the same way and never persisted, keeps no seeds.
    RhiIndex same(store);
    for (std::uint32_t k = 0; k < c.lengths.size(); ++k) {
      for (std::uint32_t n = 0; n < c.lengths[k]; ++n) same.add_posting(key_n(k), id_n(n));
    }
    EXPECT_EQ(after_one - same.memory_bytes(), c.kept_ids * kKeptIdBytes);
  }
}

// Two copies of one index persist their own changes to the same large lists at once, on two
// threads, each through the seeds the copies share: each stores what an index of its lists
// built afresh stores. Under ThreadSanitizer it also watches the cache's lock.
TEST_F(RhiIndexTest, CopiesPersistingAtOnceOnTwoThreadsStoreWhatFreshIndexesStore) {
  constexpr std::uint32_t kKeys = 6;
  constexpr std::uint32_t kIds = 400;
  RhiIndex index(store);
  for (std::uint32_t k = 1; k <= kKeys; ++k) {
    for (std::uint32_t n = 0; n < kIds; ++n) index.add_posting(key_n(k), id_n(n * 2));
  }
  persist_ok(index);
  for (std::uint32_t round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    RhiIndex a = index;
    RhiIndex b = index;
    RhiIndex fresh_a(store);
    RhiIndex fresh_b(store);
    for (std::uint32_t k = 1; k <= kKeys; ++k) {
      a.add_posting(key_n(k), id_n(5001 + round));
      b.add_posting(key_n(k), id_n(7001 + round));
      ASSERT_TRUE(b.remove_posting(key_n(k), id_n(round * 2)));
      for (std::uint32_t n = 0; n < kIds; ++n) {
        fresh_a.add_posting(key_n(k), id_n(n * 2));
        if (n != round) fresh_b.add_posting(key_n(k), id_n(n * 2));
      }
      fresh_a.add_posting(key_n(k), id_n(5001 + round));
      fresh_b.add_posting(key_n(k), id_n(7001 + round));
    }
    std::optional<Cid> root_a;
    std::optional<Cid> root_b;
    const auto persist_on_a_thread = [](RhiIndex& copy, std::optional<Cid>& root) {
      return std::thread([&copy, &root] {
        runtime::Runtime threads(2);
        auto ran = threads.block_on(persist(std::move(copy)));
        if (ran && ran->second) root = ran->second->root;
      });
    };
    std::thread ta = persist_on_a_thread(a, root_a);
    std::thread tb = persist_on_a_thread(b, root_b);
    ta.join();
    tb.join();
    ASSERT_TRUE(root_a && root_b);
    EXPECT_EQ(*root_a, persist_ok(fresh_a).root);
    EXPECT_EQ(*root_b, persist_ok(fresh_b).root);
  }
}

// Removals made as one batch leave what the same removals one at a time leave: the lists,
// the dirty keys and the stored lists, on a copy that shares its table with another (so the
// changes go to a layer) and on the index itself. The batch spans several look-ahead blocks
// and mixes last ids, absent ids and keys, repeats, and a long list's buffered removals.
TEST_F(RhiIndexTest, BatchedRemovalsLeaveWhatOneByOneRemovalsLeave) {
  RhiIndex base(store);
  for (std::uint32_t k = 0; k < 40; ++k) {
    for (std::uint32_t i = 0; i <= k % 3; ++i) base.add_posting(key_n(k), id_n(i));
  }
  for (std::uint32_t i = 0; i < 200; ++i) base.add_posting(key_n(100), id_n(i));
  persist_ok(base);

  std::vector<std::pair<IndexKey, TermId>> removals;
  for (std::uint32_t k = 0; k < 45; ++k) removals.emplace_back(key_n(k), id_n(0));  // 40..44 absent
  removals.emplace_back(key_n(4), id_n(1));
  removals.emplace_back(key_n(4), id_n(1));  // again: already gone
  removals.emplace_back(key_n(5), id_n(7));  // absent id
  for (std::uint32_t i = 0; i < 120; i += 3) removals.emplace_back(key_n(100), id_n(i));
  removals.emplace_back(key_n(100), id_n(3));  // again, while buffered
  for (std::uint32_t k = 2; k < 40; k += 3) removals.emplace_back(key_n(k), id_n(2));

  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "copy sharing its table" : "sole owner");
    RhiIndex one_by_one = base;
    RhiIndex batched = base;
    std::optional<RhiIndex> keep_shared;
    if (shared) keep_shared = base;
    for (const auto& [key, id] : removals) one_by_one.remove_posting(key, id);
    batched.remove_postings(removals);

    for (std::uint32_t k : {0u, 1u, 2u, 4u, 5u, 38u, 39u, 40u, 100u}) {
      SCOPED_TRACE(k);
      const PostingList* a = one_by_one.get_posting_list(key_n(k));
      const PostingList* b = batched.get_posting_list(key_n(k));
      ASSERT_EQ(a == nullptr, b == nullptr);
      if (a != nullptr) EXPECT_EQ(a->ids, b->ids);
      EXPECT_EQ(one_by_one.is_dirty(key_n(k)), batched.is_dirty(key_n(k)));
    }
    EXPECT_EQ(one_by_one.dirty(), batched.dirty());
    if (keep_shared) EXPECT_EQ(keep_shared->get_posting_list(key_n(0))->ids, ids_of({0}));
    const IndexPersistOutput a = persist_ok(one_by_one);
    const IndexPersistOutput b = persist_ok(batched);
    EXPECT_EQ(a.root, b.root);
    EXPECT_EQ(stored_ids(b.root, 100).size(), 160u);
  }
}

// A persist of many dirty keys stores the same blocks, in the same order, under the same root
// whatever order the keys were changed in: the keys changed in ascending order against the
// same changes in a shuffled order, with a run of keys that share their leading bytes, first
// as new lists, then as lists emptied by removals (which the persist deletes from the HAMT).
TEST_F(RhiIndexTest, PersistOfManyKeysStoresTheSameWhateverTheOrderOfChanges) {
  std::vector<IndexKey> keys;
  for (std::uint32_t n = 0; n < 20'000; ++n) {
    keys.push_back(blockstore::iri_id128("http://example.org/key/" + std::to_string(n)));
  }
  for (std::uint32_t n = 0; n < 300; ++n) {
    IndexKey key = keys[n];
    key.bytes[0] = 0x5a;
    key.bytes[1] = 0xa5;
    keys.push_back(key);
  }
  std::vector<std::pair<IndexKey, TermId>> postings;
  for (std::uint32_t n = 0; n < keys.size(); ++n) postings.emplace_back(keys[n], id_n(n));
  std::vector<std::pair<IndexKey, TermId>> ascending = postings;
  std::sort(ascending.begin(), ascending.end());
  std::vector<std::pair<IndexKey, TermId>> shuffled = postings;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));

  RhiIndex in_order(store);
  RhiIndex any_order(store);
  for (const auto& [key, id] : ascending) in_order.add_posting(key, id);
  for (const auto& [key, id] : shuffled) any_order.add_posting(key, id);
  const IndexPersistOutput a = persist_ok(in_order);
  const IndexPersistOutput b = persist_ok(any_order);
  EXPECT_EQ(b.root, a.root);
  EXPECT_EQ(b.blocks_written, a.blocks_written);

  // Most lists lose their one id, and a few keys gain one.
  std::vector<std::pair<IndexKey, TermId>> removals;
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    if (i % 7 != 0) removals.push_back(ascending[i]);
  }
  std::vector<std::pair<IndexKey, TermId>> removals_shuffled = removals;
  std::shuffle(removals_shuffled.begin(), removals_shuffled.end(), std::mt19937(6));
  in_order.remove_postings(removals);
  any_order.remove_postings(removals_shuffled);
  for (std::uint32_t k = 0; k < 10; ++k) {
    in_order.add_posting(key_n(k), id_n(k));
    any_order.add_posting(key_n(k), id_n(k));
  }
  const IndexPersistOutput c = persist_ok(in_order);
  const IndexPersistOutput d = persist_ok(any_order);
  ASSERT_TRUE(c.root.has_value());
  EXPECT_EQ(d.root, c.root);
  EXPECT_EQ(d.blocks_written, c.blocks_written);
  EXPECT_EQ(in_order.hamt().entry_count(), ascending.size() - removals.size() + 10);
  EXPECT_EQ(stored_ids(d.root, 3), ids_of({3}));
  EXPECT_EQ(stored_ids(d.root, 12), PostingIds{});
}

TEST_F(RhiIndexTest, LazyIndexReadsNothingUntilCompleted) {
  const Cid root = stored_root({{1, ids_of({1, 2})}, {2, ids_of({3})}, {3, ids_of({4})}});
  RhiIndex index = open_lazy(root);
  EXPECT_EQ(index.get_posting_list(key_n(1)), nullptr);
  EXPECT_FALSE(index.remove_posting(key_n(1), id_n(1)));

  index.add_posting(key_n(1), id_n(9));  // stored list unread: only the new id is in memory
  EXPECT_TRUE(index.needs_merge().contains(key_n(1)));
  EXPECT_EQ(index.get_posting_list(key_n(1))->ids, ids_of({9}));
  index.add_posting(key_n(7), id_n(9));  // a new key of a non-empty lazy index, likewise
  EXPECT_TRUE(index.needs_merge().contains(key_n(7)));

  // A completely loaded index that removals emptied is not read back.
  RhiIndex eager = open_eager(root);
  ASSERT_TRUE(eager.remove_posting(key_n(2), id_n(3)));
  ASSERT_TRUE(run_sync(eager.ensure_postings_loaded()).has_value());
  EXPECT_EQ(eager.get_posting_list(key_n(2)), nullptr);

  ASSERT_TRUE(run_sync(index.ensure_postings_loaded()).has_value());
  EXPECT_FALSE(index.lazy());
  EXPECT_TRUE(index.needs_merge().empty());
  EXPECT_TRUE(index.dirty().contains(key_n(1)));
  EXPECT_EQ(index.get_posting_list(key_n(1))->ids, ids_of({1, 2, 9}));
  EXPECT_EQ(index.get_posting_list(key_n(2))->ids, ids_of({3}));
  EXPECT_EQ(index.get_posting_list(key_n(7))->ids, ids_of({9}));
}

// A reader of a lazy index reads the stored lists of the keys it asks about; they answer until
// the index changes, and a change never lets an earlier read answer for it: a copy made before
// the change still answers from what was read, the changed index only from what it holds.
TEST_F(RhiIndexTest, StoredListsReadForReadersLastUntilTheIndexChanges) {
  const Cid root = stored_root({{1, ids_of({1, 2})}, {2, ids_of({3})}});
  RhiIndex index = open_lazy(root);
  const std::vector<TermId> keys{key_n(1), key_n(2), key_n(5)};
  ASSERT_TRUE(run_sync(index.load_stored_lists(keys)).has_value());
  ASSERT_NE(index.get_posting_list(key_n(1)), nullptr);
  EXPECT_EQ(index.get_posting_list(key_n(1))->ids, ids_of({1, 2}));
  EXPECT_EQ(index.get_posting_list(key_n(2))->ids, ids_of({3}));
  EXPECT_EQ(index.get_posting_list(key_n(5)), nullptr);
  EXPECT_TRUE(index.stored_list_absent(key_n(5)));
  EXPECT_FALSE(index.stored_list_absent(key_n(1)));
  EXPECT_TRUE(index.lazy());  // nothing else was read
  EXPECT_TRUE(index.dirty().empty());

  RhiIndex before = index;
  index.add_posting(key_n(1), id_n(9));  // in memory only the new id, awaiting the stored ones
  EXPECT_TRUE(index.awaits_merge(key_n(1)));
  EXPECT_EQ(index.get_posting_list(key_n(1))->ids, ids_of({9}));
  EXPECT_EQ(index.get_posting_list(key_n(2)), nullptr);  // read before the change: forgotten
  EXPECT_FALSE(index.stored_list_absent(key_n(5)));
  EXPECT_EQ(before.get_posting_list(key_n(1))->ids, ids_of({1, 2}));
  EXPECT_EQ(before.get_posting_list(key_n(2))->ids, ids_of({3}));

  // A key being changed is never read for readers; after persist its new list is whole.
  ASSERT_TRUE(run_sync(index.load_stored_lists(keys)).has_value());
  EXPECT_EQ(index.get_posting_list(key_n(1))->ids, ids_of({9}));
  EXPECT_EQ(index.get_posting_list(key_n(2))->ids, ids_of({3}));
  persist_ok(index);
  EXPECT_EQ(stored_ids(persist_ok(index).root, 1), ids_of({1, 2, 9}));
  ASSERT_TRUE(run_sync(index.load_stored_lists(keys)).has_value());
  EXPECT_EQ(index.get_posting_list(key_n(1))->ids, ids_of({1, 2, 9}));
}

// Copies of a lazy index that stop matching (here one takes the other side's entries in a
// merge) never answer from each other's reads, even when nothing had been read before.
TEST_F(RhiIndexTest, CopiesThatNoLongerMatchNeverShareWhatTheyRead) {
  const Cid base = stored_root({{1, ids_of({1})}});
  const Cid theirs_root = stored_root({{1, ids_of({1})}, {4, ids_of({4})}});
  RhiIndex index = open_lazy(base);
  RhiIndex merged = index;
  RhiIndex theirs = open_lazy(theirs_root);
  RhiIndex ancestor = open_lazy(base);
  ASSERT_TRUE(run_sync(merged.merge_hamt_from(theirs, ancestor)).has_value());
  const std::vector<TermId> keys{key_n(4)};
  ASSERT_TRUE(run_sync(index.load_stored_lists(keys)).has_value());
  EXPECT_TRUE(index.stored_list_absent(key_n(4)));
  EXPECT_FALSE(merged.stored_list_absent(key_n(4)));
  ASSERT_TRUE(run_sync(merged.load_stored_lists(keys)).has_value());
  ASSERT_NE(merged.get_posting_list(key_n(4)), nullptr);
  EXPECT_EQ(merged.get_posting_list(key_n(4))->ids, ids_of({4}));
}

// A state forked for each write, the fork then taking the state's place (a branch per write
// landing on its target, generation after generation): the lists no generation wrote stay the
// very lists of the first, however many generations pass, and every generation's view holds
// what its writes and removals left.
TEST_F(RhiIndexTest, GenerationsOfForksKeepSharingTheListsNoneWrote) {
  constexpr std::uint32_t kKeys = 300;
  constexpr std::uint32_t kGenerations = 24;
  RhiIndex first(store);
  for (std::uint32_t k = 0; k < kKeys; ++k) first.add_posting(key_n(k), id_n(k));
  persist_ok(first);
  const PostingList* untouched = first.get_posting_list(key_n(kKeys - 1));
  ASSERT_NE(untouched, nullptr);

  std::map<std::uint32_t, PostingIds> expected;
  for (std::uint32_t k = 0; k < kKeys; ++k) expected[k] = ids_of({k});
  RhiIndex current = first;
  for (std::uint32_t g = 0; g < kGenerations; ++g) {
    RhiIndex fork = current;
    // A new key, another id under an old one, and one old list emptied.
    fork.add_posting(key_n(kKeys + g), id_n(1000 + g));
    fork.add_posting(key_n(g), id_n(2000 + g));
    expected[kKeys + g] = ids_of({1000 + g});
    expected[g].insert(id_n(2000 + g));
    ASSERT_TRUE(fork.remove_posting(key_n(100 + g), id_n(100 + g)));
    expected.erase(100 + g);
    current = std::move(fork);
    ASSERT_EQ(current.get_posting_list(key_n(kKeys - 1)), untouched) << "generation " << g;
  }
  EXPECT_EQ(lists_by_number(current.postings()), expected);
  for (const auto& [k, ids] : expected) {
    const PostingList* list = current.get_posting_list(key_n(k));
    ASSERT_NE(list, nullptr) << "key " << k;
    EXPECT_EQ(list->ids, ids) << "key " << k;
  }
  EXPECT_EQ(current.get_posting_list(key_n(100)), nullptr);
  // What was stored once and the first's own lists are as they were.
  EXPECT_EQ(first.get_posting_list(key_n(100))->ids, ids_of({100}));
  EXPECT_EQ(first.get_posting_list(key_n(kKeys)), nullptr);
  const IndexPersistOutput stored = persist_ok(current);
  ASSERT_TRUE(stored.root.has_value());
  EXPECT_EQ(lists_by_number(open_eager(*stored.root).postings()), expected);
}

// Forks written generation after generation, as above, stop sharing the first index's lists
// once what they wrote since is more than half of it: many keys written once each, or one
// long list (a type key's) written in every generation, which is few keys but most ids. Their
// views and stored lists still hold what the writes left.
TEST_F(RhiIndexTest, GenerationsOfForksThatRewriteMuchOfTheIndexStopSharingIt) {
  constexpr std::uint32_t kKeys = 300;
  constexpr std::uint32_t kLongKey = kKeys;
  constexpr std::uint32_t kLongIds = 400;
  constexpr std::uint32_t kGenerations = 12;
  struct Case {
    const char* name;
    std::uint32_t old_keys_per_generation;  // each given one more id
    bool long_list_written;
  };
  for (const Case& c : {Case{"many keys", 20, false}, Case{"one long list", 0, true}}) {
    SCOPED_TRACE(c.name);
    RhiIndex first(store);
    std::map<std::uint32_t, PostingIds> expected;
    for (std::uint32_t k = 0; k < kKeys; ++k) {
      first.add_posting(key_n(k), id_n(k));
      expected[k].insert(id_n(k));
    }
    for (std::uint32_t i = 0; i < kLongIds; ++i) {
      first.add_posting(key_n(kLongKey), id_n(i));
      expected[kLongKey].insert(id_n(i));
    }
    persist_ok(first);

    RhiIndex current = first;
    std::uint32_t next_key = 0;
    for (std::uint32_t g = 0; g < kGenerations; ++g) {
      RhiIndex fork = current;
      for (std::uint32_t n = 0; n < c.old_keys_per_generation; ++n, ++next_key) {
        fork.add_posting(key_n(next_key), id_n(5000 + g));
        expected[next_key].insert(id_n(5000 + g));
      }
      if (c.long_list_written) {
        fork.add_posting(key_n(kLongKey), id_n(5000 + g));
        expected[kLongKey].insert(id_n(5000 + g));
      }
      current = std::move(fork);
    }
    ASSERT_LT(next_key, kKeys);
    for (std::uint32_t k = 0; k <= kLongKey; ++k) {
      ASSERT_NE(current.get_posting_list(key_n(k)), first.get_posting_list(key_n(k)))
          << "key " << k;
    }
    EXPECT_EQ(lists_by_number(current.postings()), expected);
    EXPECT_EQ(first.get_posting_list(key_n(kLongKey))->ids.size(), kLongIds);
    const IndexPersistOutput stored = persist_ok(current);
    ASSERT_TRUE(stored.root.has_value());
    EXPECT_EQ(lists_by_number(open_eager(*stored.root).postings()), expected);
  }
}

// Everything a reader can ask two indexes for is alike: the list of each key given, the whole
// view, the dirty and the needs-merge keys.
void expect_alike(const RhiIndex& a, const RhiIndex& b, const std::vector<std::uint32_t>& keys) {
  for (const std::uint32_t k : keys) {
    const PostingList* x = a.get_posting_list(key_n(k));
    const PostingList* y = b.get_posting_list(key_n(k));
    ASSERT_EQ(x == nullptr, y == nullptr) << "key " << k;
    if (x != nullptr) {
      ASSERT_EQ(x->ids, y->ids) << "key " << k;
    }
  }
  const PostingMap& xs = a.postings();
  const PostingMap& ys = b.postings();
  ASSERT_EQ(xs.size(), ys.size());
  for (const auto& [key, x] : xs) {
    auto y = ys.find(key);
    ASSERT_NE(y, ys.end());
    ASSERT_EQ(x.ids, y->second.ids);
    ASSERT_EQ(x.dirty, y->second.dirty);
    ASSERT_EQ(x.needs_merge, y->second.needs_merge);
  }
  ASSERT_EQ(a.dirty(), b.dirty());
  ASSERT_EQ(a.needs_merge(), b.needs_merge());
}

// Forks of forks, each written, emptied and rewritten at random and taking the place of the
// state it was made from (the last few kept alive at random, so that their lists stay shared,
// and the layers folded now and then as when nobody shares them), hold what one index given
// the same changes and never copied holds, after every generation: see expect_alike; each
// removal answers the same, and each persist stores the same root (each key's list is looked
// up after the generations that changed it and at each persist). Seeded; eager indexes and
// lazy ones (whose lowest lists await merges) over stored lists of a few sizes, with bursts of
// writes large enough to flatten the layers now and then.
TEST_F(RhiIndexTest, ForkedGenerationsHoldWhatOneUnforkedIndexHolds) {
  constexpr std::uint32_t kGenerations = 200;
  constexpr std::uint32_t kNewKeys = 64;
  for (const std::uint32_t stored_keys : {20u, 300u, 2000u}) {
    RhiIndex stored(store);
    for (std::uint32_t k = 0; k < stored_keys; ++k) {
      for (std::uint32_t i = 0; i <= k % 3; ++i) stored.add_posting(key_n(k), id_n(3 * k + i));
    }
    for (std::uint32_t i = 0; i < 150; ++i) stored.add_posting(key_n(0), id_n(100'000 + i));
    const Cid root = persist_ok(stored).root.value();
    const std::uint32_t keys = stored_keys + kNewKeys;
    std::vector<std::uint32_t> every_key(keys);
    std::iota(every_key.begin(), every_key.end(), 0u);
    for (const bool lazy : {false, true}) {
      // The same start, opened anew for each index so that they share nothing.
      const auto start = [&] {
        RhiIndex index = lazy ? open_lazy(root) : open_eager(root);
        if (lazy) {
          for (std::uint32_t k = 0; k < stored_keys; ++k) index.add_posting(key_n(k), id_n(7));
        }
        return index;
      };
      for (const std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(std::to_string(stored_keys) + " stored keys, " + (lazy ? "lazy" : "eager") +
                     ", seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
        RhiIndex plain = start();
        RhiIndex current = start();
        const RhiIndex origin = current;
        std::vector<RhiIndex> kept;
        // An id of the key's list in the unforked index, or (1 in 4, or with no list) any id.
        const auto some_id = [&](std::uint32_t k) {
          const PostingList* list = plain.get_posting_list(key_n(k));
          if (list == nullptr || list->ids.empty() || below(4) == 0) return id_n(below(8192));
          return *std::next(list->ids.begin(), below(static_cast<std::uint32_t>(list->ids.size())));
        };
        for (std::uint32_t g = 0; g < kGenerations; ++g) {
          SCOPED_TRACE("generation " + std::to_string(g));
          RhiIndex fork = current;
          std::vector<std::uint32_t> changed;
          const auto add = [&](std::uint32_t k, const TermId& id) {
            changed.push_back(k);
            fork.add_posting(key_n(k), id);
            plain.add_posting(key_n(k), id);
          };
          const auto remove = [&](std::uint32_t k, const TermId& id) {
            changed.push_back(k);
            ASSERT_EQ(fork.remove_posting(key_n(k), id), plain.remove_posting(key_n(k), id))
                << "key " << k;
          };
          for (std::uint32_t op = below(5) + 1; op > 0; --op) {
            const std::uint32_t k = below(keys);
            switch (below(12)) {
              case 0:
              case 1:
              case 2:
              case 3:
                add(k, id_n(below(8192)));
                break;
              case 4:
              case 5:
              case 6:
                remove(k, some_id(k));
                break;
              case 7: {  // the list replaced by another
                const PostingList* list = plain.get_posting_list(key_n(k));
                const std::vector<TermId> ids = list ? list->ids.vector() : std::vector<TermId>{};
                for (const TermId& id : ids) remove(k, id);
                add(k, id_n(below(8192)));
                break;
              }
              case 8: {  // a batch of removals
                std::vector<std::pair<IndexKey, TermId>> removals;
                for (int i = 0; i < 6; ++i) {
                  const std::uint32_t r = below(keys);
                  removals.emplace_back(key_n(r), some_id(r));
                  changed.push_back(r);
                }
                fork.remove_postings(removals);
                plain.remove_postings(removals);
                break;
              }
              case 9:  // a long list written
                add(0, id_n(below(8192)));
                break;
              default:
                if (below(8) != 0) {
                  add(k, id_n(below(8192)));
                } else if (below(2) == 0) {  // a burst over many keys
                  for (int i = 0; i < 100; ++i) add(below(keys), id_n(below(8192)));
                } else {  // a burst into one list
                  for (int i = 0; i < 300; ++i) add(k, id_n(below(8192)));
                }
            }
            if (HasFatalFailure()) return;
          }
          kept.push_back(std::move(current));
          if (kept.size() > below(4)) kept.erase(kept.begin());
          current = std::move(fork);
          if (below(3) == 0) current.fold_layers();
          ASSERT_NO_FATAL_FAILURE(expect_alike(current, plain, changed));
          if (g % 25 == 24) {
            ASSERT_NO_FATAL_FAILURE(expect_alike(current, plain, every_key));
            const IndexPersistOutput forked_out = persist_ok(current);
            const IndexPersistOutput plain_out = persist_ok(plain);
            ASSERT_EQ(forked_out.root, plain_out.root);
            ASSERT_NO_FATAL_FAILURE(expect_alike(current, plain, every_key));
          }
        }
        const RhiIndex fresh = start();
        ASSERT_NO_FATAL_FAILURE(expect_alike(origin, fresh, every_key));
      }
    }
  }
}

// The ids stored under a key survive when every id added to it in memory is removed again,
// whether the index is persisted directly or completed first.
TEST_F(RhiIndexTest, StoredIdsSurviveAnEmptiedNeedsMergeList) {
  const Cid root = stored_root({{1, ids_of({1, 2})}, {2, ids_of({3})}});
  for (const bool complete_first : {false, true}) {
    SCOPED_TRACE(complete_first ? "completed first" : "persisted directly");
    RhiIndex index = open_lazy(root);
    index.add_posting(key_n(1), id_n(7));
    ASSERT_TRUE(index.remove_posting(key_n(1), id_n(7)));
    if (complete_first) {
      ASSERT_TRUE(run_sync(index.ensure_postings_loaded()).has_value());
      EXPECT_EQ(index.get_posting_list(key_n(1))->ids, ids_of({1, 2}));
    }
    const IndexPersistOutput out = persist_ok(index);
    EXPECT_EQ(stored_ids(out.root, 1), ids_of({1, 2}));
    EXPECT_EQ(stored_ids(out.root, 2), ids_of({3}));
  }
}

// A copy made after a lazy index emptied a list of its own additions inherits the pending
// merge: whatever the copy does to that key, the stored ids survive in what it persists, and
// the original keeps its own view.
TEST_F(RhiIndexTest, CopyKeepsTheStoredIdsOfAListItsOriginalEmptied) {
  const Cid root = stored_root({{1, ids_of({1, 2})}, {2, ids_of({3})}});
  struct Case {
    const char* name;
    bool add_back;
    bool complete_copy;
    PostingIds copy_stored;
  };
  const Case cases[] = {
      {"copy persists as it is", false, false, ids_of({1, 2})},
      {"copy adds to the key", true, false, ids_of({1, 2, 8})},
      {"copy completes, then adds", true, true, ids_of({1, 2, 8})},
      {"copy completes", false, true, ids_of({1, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RhiIndex index = open_lazy(root);
    index.add_posting(key_n(1), id_n(7));
    index.add_posting(key_n(2), id_n(9));
    ASSERT_TRUE(index.remove_posting(key_n(1), id_n(7)));
    RhiIndex copy = index;
    if (c.complete_copy) ASSERT_TRUE(run_sync(copy.ensure_postings_loaded()).has_value());
    if (c.add_back) copy.add_posting(key_n(1), id_n(8));
    const IndexPersistOutput copied = persist_ok(copy);
    EXPECT_EQ(stored_ids(copied.root, 1), c.copy_stored);
    EXPECT_EQ(stored_ids(copied.root, 2), ids_of({3, 9}));
    EXPECT_EQ(index.get_posting_list(key_n(1)), nullptr);
    EXPECT_TRUE(index.awaits_merge(key_n(1)));
    const IndexPersistOutput original = persist_ok(index);
    EXPECT_EQ(stored_ids(original.root, 1), ids_of({1, 2}));
    EXPECT_EQ(stored_ids(original.root, 2), ids_of({3, 9}));
  }
}

// Both sides removed the same key since their ancestor: the merged map holds one entry fewer
// than the ancestor on each side, which a count of "ours + theirs - ancestor" would call
// empty. The merged index must keep its root, and additions to it must keep stored ids.
TEST_F(RhiIndexTest, MergeWhereBothSidesRemovedOneKeyKeepsTheRest) {
  const Cid ancestor_root = stored_root({{1, ids_of({1})}, {2, ids_of({2})}});
  const Cid side_root = stored_root({{1, ids_of({1})}});
  RhiIndex ours = open_lazy(side_root);
  const RhiIndex theirs = open_lazy(side_root);
  const RhiIndex ancestor = open_lazy(ancestor_root);
  ASSERT_TRUE(run_sync(ours.merge_hamt_from(theirs, ancestor)).has_value());
  EXPECT_EQ(ours.hamt().entry_count(), 1u);

  ours.add_posting(key_n(1), id_n(5));
  EXPECT_TRUE(ours.needs_merge().contains(key_n(1)));
  const IndexPersistOutput out = persist_ok(ours);
  ASSERT_TRUE(out.root.has_value());
  EXPECT_EQ(stored_ids(out.root, 1), ids_of({1, 5}));
  EXPECT_EQ(stored_ids(out.root, 2), PostingIds{});
}

TEST_F(RhiIndexTest, MergeUnitesConflictingListsAndPendingLists) {
  const Cid ancestor_root = stored_root({{1, ids_of({1})}, {2, ids_of({2})}});
  const Cid ours_root = stored_root({{1, ids_of({1, 10})}, {2, ids_of({2})}});
  const Cid theirs_root = stored_root({{1, ids_of({1, 20})}, {2, ids_of({2})}, {3, ids_of({3})}});
  RhiIndex ours = open_lazy(ours_root);
  RhiIndex theirs = open_eager(theirs_root);
  theirs.add_posting(key_n(4), id_n(4));  // pending on their side
  const RhiIndex ancestor = open_lazy(ancestor_root);

  telemetry::LogCapture capture;
  ASSERT_TRUE(run_sync(ours.merge_hamt_from(theirs, ancestor)).has_value());
  const auto events = capture.with_message("rhi_index::merge_hamt_from");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, telemetry::LogLevel::Info);

  EXPECT_EQ(ours.get_posting_list(key_n(1))->ids, ids_of({1, 10, 20}));
  EXPECT_TRUE(ours.dirty().contains(key_n(1)));
  EXPECT_TRUE(ours.dirty().contains(key_n(4)));
  // Their clean copies of lists ours already holds add nothing and mark nothing.
  RhiIndex again = open_eager(ours_root);
  const RhiIndex same = open_eager(ours_root);
  ASSERT_TRUE(run_sync(again.merge_hamt_from(same, ancestor)).has_value());
  EXPECT_TRUE(again.dirty().empty());

  const IndexPersistOutput out = persist_ok(ours);
  EXPECT_EQ(stored_ids(out.root, 1), ids_of({1, 10, 20}));
  EXPECT_EQ(stored_ids(out.root, 3), ids_of({3}));
  EXPECT_EQ(stored_ids(out.root, 4), ids_of({4}));
}

// Ours holds clean copies of its stored lists and changed none of them since the ancestor;
// theirs added to key 1 and dropped key 2. The merge takes their stored lists, and ours must
// then answer with them, not with the copies it held; the index it was copied from keeps its
// own lists.
TEST_F(RhiIndexTest, MergeReplacesHeldCleanListsWhoseStoredListTheOtherSideChanged) {
  const Cid ancestor_root = stored_root({{1, ids_of({1})}, {2, ids_of({2})}, {3, ids_of({3})}});
  const Cid theirs_root = stored_root({{1, ids_of({1, 20})}, {3, ids_of({3})}});
  const RhiIndex source = open_eager(ancestor_root);
  RhiIndex ours = source;
  const RhiIndex theirs = open_lazy(theirs_root);
  const RhiIndex ancestor = open_lazy(ancestor_root);
  ASSERT_TRUE(run_sync(ours.merge_hamt_from(theirs, ancestor)).has_value());

  const PostingList* first = ours.get_posting_list(key_n(1));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ids, ids_of({1, 20}));
  const PostingList* second = ours.get_posting_list(key_n(2));
  EXPECT_TRUE(second == nullptr || second->ids.empty());
  EXPECT_EQ(ours.get_posting_list(key_n(3))->ids, ids_of({3}));
  EXPECT_TRUE(ours.dirty().empty()) << "the stored lists are already the merged ones";
  EXPECT_EQ(source.get_posting_list(key_n(1))->ids, ids_of({1}));
  EXPECT_EQ(source.get_posting_list(key_n(2))->ids, ids_of({2}));

  const IndexPersistOutput out = persist_ok(ours);
  EXPECT_EQ(stored_ids(out.root, 1), ids_of({1, 20}));
  EXPECT_EQ(stored_ids(out.root, 2), PostingIds{});
  EXPECT_EQ(stored_ids(out.root, 3), ids_of({3}));
}

// Theirs holds clean copies of its stored lists, unchanged since the ancestor; ours removed
// an id of key 1. Their copies must not bring the id back, in memory or in what ours stores;
// a key only theirs has reaches ours, lazy or not.
TEST_F(RhiIndexTest, MergeKeepsOurRemovalsAgainstTheirHeldCleanLists) {
  const Cid ancestor_root = stored_root({{1, ids_of({1, 2})}});
  const Cid ours_root = stored_root({{1, ids_of({1})}});
  const Cid theirs_root = stored_root({{1, ids_of({1, 2})}, {5, ids_of({5})}});
  for (const bool lazy : {true, false}) {
    SCOPED_TRACE(lazy ? "ours lazy" : "ours loaded whole");
    RhiIndex ours = lazy ? open_lazy(ours_root) : open_eager(ours_root);
    const RhiIndex theirs = open_eager(theirs_root);
    const RhiIndex ancestor = open_lazy(ancestor_root);
    ASSERT_TRUE(run_sync(ours.merge_hamt_from(theirs, ancestor)).has_value());
    if (!lazy) {
      EXPECT_EQ(ours.get_posting_list(key_n(1))->ids, ids_of({1}));
      ASSERT_NE(ours.get_posting_list(key_n(5)), nullptr);
      EXPECT_EQ(ours.get_posting_list(key_n(5))->ids, ids_of({5}));
    }
    const IndexPersistOutput out = persist_ok(ours);
    EXPECT_EQ(stored_ids(out.root, 1), ids_of({1}));
    EXPECT_EQ(stored_ids(out.root, 5), ids_of({5}));
  }
}

// An index loaded whole answers from memory alone, and every list it holds is walked (the
// graph manifest lists its graphs so): after a merge its memory must be the merged state,
// which is what a fresh load of the persisted result holds. Each row merges `theirs` into
// ours (opened whole, then changed in memory by `change`) over `ancestor`, and gives the
// lists the merge must end with.
TEST_F(RhiIndexTest, MergeLeavesAWholeIndexHoldingTheMergedLists) {
  // Keys and ids by their numbers, so that a failure reads.
  using Lists = std::map<std::uint32_t, std::vector<std::uint32_t>>;
  struct Row {
    const char* what;
    Lists ancestor;
    Lists theirs;
    bool theirs_lazy;
    std::function<void(RhiIndex&)> change;
    Lists merged;
  };
  const Lists both = {{1, {1}}, {2, {2}}};
  const auto none = [](RhiIndex&) {};
  const auto empty_key_2 = [](RhiIndex& index) {
    ASSERT_TRUE(index.remove_posting(key_n(2), id_n(2)));
  };
  const std::vector<Row> rows = {
      {"their drop of a key ours holds clean", both, {{1, {1}}}, true, none, {{1, {1}}}},
      {"their drop, theirs whole", both, {{1, {1}}}, false, none, {{1, {1}}}},
      {"our emptying against their unchanged list", both, both, false, empty_key_2, {{1, {1}}}},
      {"our emptying against their unchanged list, theirs lazy", both, both, true, empty_key_2,
       {{1, {1}}}},
      {"our emptying against their addition", both, {{1, {1}}, {2, {2, 7}}}, false, empty_key_2,
       {{1, {1}}, {2, {7}}}},
      {"keys only their stored state added, theirs lazy", {{1, {1}}},
       {{1, {1}}, {5, {5}}, {6, {6, 8}}}, true, none, {{1, {1}}, {5, {5}}, {6, {6, 8}}}},
      {"keys only their stored state added, theirs whole", {{1, {1}}}, {{1, {1}}, {5, {5}}},
       false, none, {{1, {1}}, {5, {5}}}},
  };
  const auto root_of = [&](const Lists& lists) {
    RhiIndex index(store);
    for (const auto& [key, ids] : lists) {
      for (std::uint32_t id : ids) index.add_posting(key_n(key), id_n(id));
    }
    return persist_ok(index).root.value();
  };
  const auto number = [](const TermId& id) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= std::uint32_t{id.bytes[15 - i]} << (8 * i);
    return n;
  };
  const auto numbers = [&](const PostingList& list) {
    std::vector<std::uint32_t> out;
    for (const TermId& id : list.ids) out.push_back(number(id));
    return out;
  };
  const auto lists_of = [&](const RhiIndex& index) {
    Lists out;
    for (const auto& [key, list] : index.postings()) out[number(key)] = numbers(list);
    return out;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Cid ancestor_root = root_of(row.ancestor);
    const Cid theirs_root = root_of(row.theirs);
    RhiIndex ours = open_eager(ancestor_root);
    row.change(ours);
    const RhiIndex theirs = row.theirs_lazy ? open_lazy(theirs_root) : open_eager(theirs_root);
    const RhiIndex ancestor = open_lazy(ancestor_root);
    ASSERT_TRUE(run_sync(ours.merge_hamt_from(theirs, ancestor)).has_value());
    EXPECT_EQ(lists_of(ours), row.merged) << "in memory after the merge";
    for (const auto& [key, ids] : row.merged) {
      const PostingList* list = ours.get_posting_list(key_n(key));
      ASSERT_NE(list, nullptr) << "key " << key;
      EXPECT_EQ(numbers(*list), ids) << "key " << key;
    }
    const IndexPersistOutput out = persist_ok(ours);
    ASSERT_TRUE(out.root.has_value());
    EXPECT_EQ(lists_of(open_eager(*out.root)), row.merged) << "stored";
    EXPECT_EQ(lists_of(ours), row.merged) << "in memory after persist";
  }
}

TEST_F(RhiIndexTest, PersistWritesSmallListsAsOneBlockAndLargeOnesWithChunks) {
  RhiIndex index(store);
  for (std::uint32_t i = 0; i < 256; ++i) index.add_posting(key_n(1), id_n(i));
  for (std::uint32_t i = 0; i < 257; ++i) index.add_posting(key_n(2), id_n(i));
  telemetry::LogCapture capture;
  const IndexPersistOutput out = persist_ok(index);
  // One block for the small list, chunk then "PLST" for the large one, then the HAMT.
  ASSERT_GE(out.blocks_written.size(), 5u);
  EXPECT_EQ(run_sync(index.hamt().get(key_n(1))).value(), out.blocks_written[0]);
  const blockstore::Bytes chunk = stored(out.blocks_written[1]);
  EXPECT_EQ(blockstore::Bytes(chunk.begin(), chunk.begin() + 4),
            (blockstore::Bytes{'P', 'L', 'C', 'K'}));
  EXPECT_EQ(run_sync(index.hamt().get(key_n(2))).value(), out.blocks_written[2]);
  EXPECT_EQ(out.blocks_written.back(), out.root.value());

  const auto events = capture.with_message("rhi_index::persist");
  ASSERT_EQ(events.size(), 1u);
  auto count = [&events](std::string_view name) {
    return std::get<std::uint64_t>(*events[0].field(name));
  };
  EXPECT_EQ(count("batch_count"), 1u);
  EXPECT_EQ(count("large_count"), 1u);
  EXPECT_EQ(count("blocks_written"), out.blocks_written.size());

  // Nothing dirty: no list is written, the stored HAMT is named again.
  const IndexPersistOutput again = persist_ok(index);
  EXPECT_EQ(again.root, out.root);
  EXPECT_TRUE(again.blocks_written.empty());
}

// Many large lists on a runtime of several threads: the writers run beside each other and
// every list arrives whole.
TEST_F(RhiIndexTest, LargeListsPersistOnAMultiThreadedRuntime) {
  RhiIndex index(store);
  for (std::uint32_t key = 0; key < 3 * kMaxParallelListWriters; ++key) {
    for (std::uint32_t i = 0; i < 300 + key; ++i) index.add_posting(key_n(key), id_n(i));
  }
  runtime::Runtime threads(4);
  auto [back, outcome] = threads.block_on(persist(std::move(index))).value();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  RhiIndex loaded = open_eager(*outcome->root);
  ASSERT_EQ(loaded.postings().size(), back.postings().size());
  for (const auto& [key, list] : back.postings()) {
    // Read lists carry their stored bloom filter; the ids are what must agree.
    EXPECT_EQ(loaded.get_posting_list(key)->ids, list.ids);
  }
}

TEST_F(RhiIndexTest, FailedPersistLeavesTheIndexAsItWas) {
  const Cid root = stored_root({{1, ids_of({1})}});
  RhiIndex index = open_lazy(root);
  index.add_posting(key_n(1), id_n(2));  // needs merge
  for (std::uint32_t n = 2; n < 6; ++n) {
    for (std::uint32_t i = 0; i < 300; ++i) index.add_posting(key_n(n), id_n(i));
  }
  const auto postings = index.postings();
  const auto dirty = index.dirty();
  const auto needs_merge = index.needs_merge();

  for (std::size_t successful_puts : {0u, 3u, 9u}) {
    client->fail_puts_after(successful_puts);
    auto [back, outcome] = run_sync(persist(std::move(index)));
    index = std::move(back);
    client->clear_faults();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_string().rfind("block store write error", 0), 0u);
    EXPECT_EQ(index.postings(), postings);
    EXPECT_EQ(index.dirty(), dirty);
    EXPECT_EQ(index.needs_merge(), needs_merge);
    EXPECT_EQ(index.hamt().descriptor_cid(), root);
  }
  const IndexPersistOutput out = persist_ok(index);
  EXPECT_EQ(stored_ids(out.root, 1), ids_of({1, 2}));
  EXPECT_EQ(stored_ids(out.root, 5).size(), 300u);
}

TEST_F(RhiIndexTest, EagerLoadFailsOnAMissingListBlock) {
  RhiIndex index(store);
  index.add_posting(key_n(1), id_n(1));
  const IndexPersistOutput out = persist_ok(index);
  client->remove(out.blocks_written[0]);
  auto loaded = run_sync(load_index_postings(*out.root, store));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().to_string(),
            "block not found: " + blockstore::cid_hex(out.blocks_written[0]));
  // The lazy open reads no list and succeeds; completing it fails the same way.
  RhiIndex lazy = open_lazy(*out.root);
  auto completed = run_sync(lazy.ensure_postings_loaded());
  ASSERT_FALSE(completed.has_value());
  EXPECT_TRUE(lazy.lazy());
}

}  // namespace
}  // namespace zinq::storage
