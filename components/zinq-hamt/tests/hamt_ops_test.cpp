#include <zinq/hamt/hamt.hpp>

#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <zinq/hamt/node_block.hpp>
#include <zinq/telemetry/capture.hpp>

#include "hamt_test_support.hpp"

namespace zinq::hamt {
namespace {

using testing::error_of;
using testing::key_of;
using testing::ok;
using testing::value_of;

class HamtOps : public testing::HamtFixture {
 protected:
  // Stores 2000 keys over two levels: key i has bytes 0 and 1 from i, the rest 3, and value i.
  Cid store_two_levels(Hamt& map) {
    for (std::uint32_t i = 0; i < 2000; ++i) {
      ok(map.insert(key_of({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}, 3),
                    value_of(i)));
    }
    return ok(map.persist()).descriptor;
  }

  // A stored map of keys {1,1} and {1,2}, under one child node, and of the one-byte keys
  // `top` (value k each), reopened after the child's block (`child`) is gone.
  Hamt reopen_without_child(std::initializer_list<std::uint8_t> top, Cid& child) {
    Hamt map(store);
    for (std::uint8_t k : top) ok(map.insert(key_of({k}), value_of(k)));
    ok(map.insert(key_of({1, 1}), value_of(1)));
    ok(map.insert(key_of({1, 2}), value_of(2)));
    const PersistResult stored = ok(map.persist());
    child = *std::get<HamtChild>(*map.root().slot_at(1)).node->cid;
    client->remove(child);
    return reopen(stored.descriptor);
  }

  // A map changed by a batch against the same map changed one key at a time: the same
  // entries and count, and persisting them stores the same blocks under the same descriptor.
  static void expect_same_map(Hamt& many, Hamt& one) {
    EXPECT_EQ(many.entry_count(), one.entry_count());
    EXPECT_EQ(ok(many.entries()), ok(one.entries()));
    const PersistResult a = ok(one.persist());
    const PersistResult b = ok(many.persist());
    EXPECT_EQ(b.descriptor, a.descriptor);
    EXPECT_EQ(b.stored, a.stored);
  }
};

// The number of nodes from the root down to the key's entry, loaded ones only.
int entry_depth(const HamtNode& root, const HamtKey& key) {
  const HamtNode* node = &root;
  for (int d = 0; d <= kMaxDepth; ++d) {
    const HamtSlot* slot = node->slot_at(key.bytes[static_cast<std::size_t>(d)]);
    if (slot == nullptr) return -1;
    if (std::holds_alternative<HamtEntry>(*slot)) return d;
    node = std::get<HamtChild>(*slot).node.get();
  }
  return -1;
}

TEST_F(HamtOps, NewMapPersistsOneEmptyNodeAndADescriptor) {
  Hamt map(store);
  EXPECT_EQ(ok(map.get(key_of({1}))), std::nullopt);
  EXPECT_TRUE(ok(map.entries()).empty());
  EXPECT_TRUE(ok(map.is_empty()));

  const PersistResult first = ok(map.persist());
  ASSERT_EQ(first.stored.size(), 2u);
  // Outside oracle: b3sum of the 37-byte empty node, and of "HAMR", count 0 and that Cid.
  EXPECT_EQ(blockstore::cid_hex(first.stored[0]),
            "2714e8ba6f36b836448161e985eebee0c8aa7a644cfd212c45893f4cde30ca12");
  EXPECT_EQ(blockstore::cid_hex(first.descriptor),
            "f468f14b7685a90abf7656ef52d371f49c0aab4a657dd9c5ca606d614d1e32c4");
  EXPECT_EQ(first.stored[1], first.descriptor);

  const std::size_t puts = client->put_calls();
  const PersistResult second = ok(map.persist());
  EXPECT_EQ(second.descriptor, first.descriptor);
  EXPECT_TRUE(second.stored.empty());
  EXPECT_EQ(client->put_calls(), puts);
}

TEST_F(HamtOps, InsertReplacesAndCountsOnlyNewKeys) {
  Hamt map(store);
  EXPECT_TRUE(ok(map.insert(key_of({5}), value_of(1))));
  EXPECT_FALSE(ok(map.insert(key_of({5}), value_of(2))));
  EXPECT_EQ(map.entry_count(), 1u);
  EXPECT_EQ(ok(map.get(key_of({5}))), value_of(2));

  // The same value again still marks the path changed: the next persist stores it anew.
  ok(map.persist());
  EXPECT_FALSE(ok(map.insert(key_of({5}), value_of(2))));
  EXPECT_FALSE(map.descriptor_cid());
  EXPECT_EQ(ok(map.persist()).stored.size(), 2u);
}

TEST_F(HamtOps, SharedPrefixSplitsDownAndCollapsesBackUp) {
  // Equal in bytes 0 to 9, different in byte 10.
  const HamtKey a = key_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x20});
  const HamtKey b = key_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x30});
  Hamt map(store);
  ok(map.insert(a, value_of(1)));
  ok(map.insert(b, value_of(2)));
  EXPECT_EQ(entry_depth(map.root(), a), 10);
  EXPECT_EQ(entry_depth(map.root(), b), 10);
  EXPECT_EQ(map.root().slots.size(), 1u);
  EXPECT_TRUE(ok(map.remove(a)));
  EXPECT_EQ(entry_depth(map.root(), b), 0);
  EXPECT_EQ(ok(map.get(b)), value_of(2));

  // Keys differing only in their last byte share a node at depth 15.
  const HamtKey c = key_of({}, 0x44);
  HamtKey d = c;
  d.bytes[15] = 0x45;
  ok(map.insert(c, value_of(3)));
  ok(map.insert(d, value_of(4)));
  EXPECT_EQ(entry_depth(map.root(), c), 15);
  EXPECT_EQ(entry_depth(map.root(), d), 15);
  const auto pairs = ok(map.entries());
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, b);
  EXPECT_EQ(pairs[1].first, c);
  EXPECT_EQ(pairs[2].first, d);

  for (const HamtKey& k : {b, c, d}) EXPECT_TRUE(ok(map.remove(k)));
  EXPECT_EQ(map.entry_count(), 0u);
  EXPECT_TRUE(map.root().slots.empty());
}

// Thousands of nodes of one height are encoded in parts side by side: every node is stored as
// itself, as reopening the map from its blocks shows, before and after a change to half of them.
TEST_F(HamtOps, ALevelOfThousandsOfNodesReopensAsItWasStored) {
  Hamt map(store);
  // Two keys under each of 256 x 8 two-byte prefixes: 2048 nodes of two entries, under 256.
  auto key = [](std::uint32_t b0, std::uint32_t b1, std::uint8_t last) {
    return key_of({static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1), last}, 3);
  };
  std::uint32_t n = 0;
  for (std::uint32_t b0 = 0; b0 < 256; ++b0) {
    for (std::uint32_t b1 = 0; b1 < 8; ++b1) {
      for (std::uint8_t last : {1, 2}) ok(map.insert(key(b0, b1, last), value_of(n++)));
    }
  }
  const PersistResult first = ok(map.persist());
  EXPECT_EQ(first.stored.size(), 2048u + 256u + 1u + 1u);
  EXPECT_EQ(ok(reopen(first.descriptor).entries()), ok(map.entries()));
  for (std::uint32_t b0 = 0; b0 < 256; b0 += 2) {
    for (std::uint32_t b1 = 0; b1 < 8; ++b1) ok(map.insert(key(b0, b1, 2), value_of(n++)));
  }
  const PersistResult second = ok(map.persist());
  EXPECT_EQ(second.stored.size(), 1024u + 128u + 1u + 1u);
  EXPECT_EQ(ok(reopen(second.descriptor).entries()), ok(map.entries()));
}

TEST_F(HamtOps, RemovingAnAbsentKeyAfterPersistStoresOnlyADescriptor) {
  Hamt map(store);
  ok(map.insert(key_of({1}), value_of(1)));
  ok(map.persist());
  EXPECT_FALSE(ok(map.remove(key_of({2}))));
  EXPECT_EQ(map.entry_count(), 1u);
  EXPECT_FALSE(map.descriptor_cid());
  EXPECT_EQ(ok(map.persist()).stored.size(), 1u);
}

TEST_F(HamtOps, CopiesChangeIndependently) {
  Hamt original(store);
  for (std::uint8_t i = 0; i < 40; ++i) ok(original.insert(key_of({1, i}), value_of(i)));
  Hamt copy = original;
  ok(copy.insert(key_of({1, 200}), value_of(200)));
  ok(copy.insert(key_of({1, 3}), value_of(999)));
  ok(copy.remove(key_of({1, 4})));
  EXPECT_EQ(ok(original.get(key_of({1, 200}))), std::nullopt);
  EXPECT_EQ(ok(original.get(key_of({1, 3}))), value_of(3));
  EXPECT_EQ(ok(original.get(key_of({1, 4}))), value_of(4));
  EXPECT_NE(ok(original.persist()).descriptor, ok(copy.persist()).descriptor);
  EXPECT_EQ(original.entry_count(), 40u);
  EXPECT_EQ(copy.entry_count(), 40u);
}

TEST_F(HamtOps, LoadOpensDescriptorsAndTheOlderRootForm) {
  Hamt map(store);
  for (std::uint8_t i = 0; i < 30; ++i) ok(map.insert(key_of({i, 7}, i), value_of(i)));
  for (std::uint8_t i = 0; i < 30; ++i) ok(map.insert(key_of({i, 8}, i), value_of(i + 100)));
  const PersistResult stored = ok(map.persist());

  telemetry::LogCapture capture;
  Hamt opened = reopen(stored.descriptor);
  EXPECT_EQ(opened.entry_count(), 60u);
  EXPECT_EQ(opened.descriptor_cid(), stored.descriptor);
  EXPECT_EQ(ok(opened.entries()), ok(map.entries()));
  EXPECT_EQ(ok(opened.get(key_of({29, 8}, 29))), value_of(129));
  ASSERT_EQ(capture.with_message("hamt::load").size(), 1u);
  EXPECT_EQ(capture.with_message("hamt::load")[0].text("format"), "descriptor");

  // The older form names the root node block itself and is counted by traversal.
  const Cid root_node = *map.root().cid;
  Hamt legacy = reopen(root_node);
  EXPECT_EQ(legacy.entry_count(), 60u);
  EXPECT_FALSE(legacy.descriptor_cid());
  EXPECT_TRUE(capture.contains(telemetry::LogLevel::Warn,
                               "hamt::load using legacy format (full traversal)"));
  const PersistResult again = ok(legacy.persist());
  ASSERT_EQ(again.stored.size(), 1u);
  EXPECT_EQ(again.descriptor, stored.descriptor);
}

TEST_F(HamtOps, LoadFailuresNameWhatIsMissing) {
  const std::string missing(64, '0');
  EXPECT_EQ(error_of(Hamt::load(store, Cid{})),
            "block store read error: HAMT root block not found: " + missing);
  std::vector<std::uint8_t> short_descriptor = encode_root_descriptor({1, Cid{}});
  short_descriptor.pop_back();
  const Cid short_cid = ok(store.put(short_descriptor));
  EXPECT_EQ(error_of(Hamt::load(store, short_cid)),
            "block store read error: HAMT root descriptor too short");
  const Cid dangling = ok(store.put(encode_root_descriptor({1, Cid{}})));
  EXPECT_EQ(error_of(Hamt::load(store, dangling)),
            "block store read error: HAMT root node block not found: " + missing);
  const std::vector<std::uint8_t> tiny = {1, 2, 3};
  EXPECT_EQ(error_of(Hamt::load(store, ok(store.put(tiny)))),
            "block store read error: HAMT node block too short for header");
  client->fail_gets();
  EXPECT_EQ(error_of(Hamt::load(store, dangling)),
            "block store read error: injected get failure: " + blockstore::cid_hex(dangling));
}

TEST_F(HamtOps, AMissingNodeBelowTheRootFailsEveryOperationThatReachesIt) {
  Hamt map(store);
  ok(map.insert(key_of({1, 1}), value_of(1)));
  ok(map.insert(key_of({1, 2}), value_of(2)));
  ok(map.insert(key_of({2}), value_of(3)));
  const PersistResult stored = ok(map.persist());
  const HamtNode& root = map.root();
  const Cid child = *std::get<HamtChild>(*root.slot_at(1)).node->cid;
  client->remove(child);
  const std::string text =
      "block store read error: HAMT node block not found: " + blockstore::cid_hex(child);

  Hamt opened = reopen(stored.descriptor);
  EXPECT_EQ(error_of(opened.get(key_of({1, 1}))), text);
  EXPECT_EQ(error_of(opened.entries()), text);
  EXPECT_EQ(error_of(opened.insert(key_of({1, 3}), value_of(9))), text);
  EXPECT_EQ(error_of(opened.remove(key_of({1, 1}))), text);
  EXPECT_EQ(opened.entry_count(), 3u);
  EXPECT_EQ(ok(opened.get(key_of({2}))), value_of(3));  // other paths still read
}

TEST_F(HamtOps, PersistAfterAFailedPutStoresWhatIsLeft) {
  Hamt map(store);
  for (std::uint8_t i = 0; i < 4; ++i) {
    ok(map.insert(key_of({i, 1}), value_of(i)));
    ok(map.insert(key_of({i, 2}), value_of(i)));
  }
  client->fail_puts_after(2);
  EXPECT_EQ(error_of(map.persist()), "block store write error: injected put failure");
  EXPECT_FALSE(map.descriptor_cid());
  client->clear_faults();
  const PersistResult rest = ok(map.persist());
  // The children go as one batch, which failed as a whole: all four again, the root, the
  // descriptor.
  EXPECT_EQ(rest.stored.size(), 6u);
  EXPECT_EQ(ok(reopen(rest.descriptor).entries()), ok(map.entries()));
}

TEST_F(HamtOps, TheNodeCacheSavesRepeatedFetches) {
  Hamt map(store);
  const Cid descriptor = store_two_levels(map);
  auto cache = std::make_shared<NodeCache>();
  Hamt opened = reopen(descriptor, cache);
  const HamtKey key = key_of({7, 3}, 3);
  ASSERT_EQ(ok(opened.get(key)), value_of(7 + 3 * 256));
  const std::size_t gets = client->get_calls();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ok(opened.get(key)), value_of(7 + 3 * 256));
  EXPECT_EQ(client->get_calls(), gets);
  EXPECT_GE(cache->stats().hits, 5u);

  // A change below a cached node copies it: the cache and other readers keep the old content.
  Hamt other = reopen(descriptor, cache);
  ok(opened.insert(key, value_of(1)));
  EXPECT_EQ(ok(other.get(key)), value_of(7 + 3 * 256));
  EXPECT_EQ(ok(opened.get(key)), value_of(1));

  // A tiny budget keeps nothing, and reads still work.
  auto tiny = std::make_shared<NodeCache>(NodeCacheOptions{.max_bytes = 0});
  Hamt uncached = reopen(descriptor, tiny);
  EXPECT_EQ(ok(uncached.get(key)), value_of(7 + 3 * 256));
  EXPECT_EQ(tiny->stats().nodes, 0u);
}

// get_and_keep answers as get does, keeps what it fetched (a later change on the path fetches
// nothing), changes nothing stored, and leaves the shared cache's nodes as they were.
TEST_F(HamtOps, GetAndKeepAnswersLikeGetAndKeepsThePathLoaded) {
  Hamt map(store);
  const Cid descriptor = store_two_levels(map);
  auto cache = std::make_shared<NodeCache>();
  Hamt kept = reopen(descriptor, cache);
  const Hamt plain = reopen(descriptor, cache);
  const HamtKey keys[] = {key_of({7, 3}, 3), key_of({7, 3}, 4), key_of({7, 9}, 3),
                          key_of({200, 0}, 3), key_of({200, 0}, 3)};
  for (const HamtKey& key : keys) EXPECT_EQ(ok(kept.get_and_keep(key)), ok(plain.get(key)));
  EXPECT_EQ(ok(kept.persist()).stored, std::vector<Cid>{});
  EXPECT_EQ(kept.descriptor_cid(), descriptor);

  const std::size_t gets = client->get_calls();
  ok(kept.insert(key_of({7, 3}, 5), value_of(1)));
  EXPECT_EQ(ok(kept.get_and_keep(key_of({200, 0}, 3))), value_of(200));
  EXPECT_EQ(client->get_calls(), gets);
  EXPECT_EQ(ok(plain.get(key_of({7, 3}, 5))), std::nullopt);  // cached nodes were not changed

  Hamt direct = reopen(descriptor);
  ok(direct.insert(key_of({7, 3}, 5), value_of(1)));
  EXPECT_EQ(ok(kept.persist()).descriptor, ok(direct.persist()).descriptor);

  const Cid child = *std::get<HamtChild>(*map.root().slot_at(9)).node->cid;
  client->remove(child);
  Hamt opened = reopen(descriptor);
  EXPECT_EQ(error_of(opened.get_and_keep(key_of({9, 0}, 3))),
            "block store read error: HAMT node block not found: " + blockstore::cid_hex(child));
  EXPECT_EQ(opened.entry_count(), 2000u);
}

TEST_F(HamtOps, CopiesAndOneCacheMayBeUsedOnThreadsAtOnce) {
  Hamt map(store);
  for (std::uint32_t i = 0; i < 3000; ++i) {
    ok(map.insert(key_of({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}, 5),
                  value_of(i)));
  }
  ok(map.persist());
  auto cache = std::make_shared<NodeCache>(NodeCacheOptions{.max_bytes = 64 * 1024});
  const Hamt shared_base = reopen(*map.descriptor_cid(), cache);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context ctx;
      asio::co_spawn(
          ctx,
          [&, t]() -> asio::awaitable<void> {
            Hamt mine = shared_base;  // copies share the base's nodes and the cache
            for (std::uint32_t i = 0; i < 3000; i += 7) {
              const HamtKey key =
                  key_of({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}, 5);
              if (i % 3 == static_cast<std::uint32_t>(t % 3)) {
                (void)co_await mine.insert(key, value_of(100000 + t));
              }
              auto base_value = co_await shared_base.get(key);
              if (!base_value || *base_value != value_of(i)) ++mismatches[t];
            }
          },
          asio::detached);
      ctx.run();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  EXPECT_EQ(ok(shared_base.entries()), ok(map.entries()));
}

TEST_F(HamtOps, AStoredTreeDeeperThanTheKeyEndsOperationsWithAnError) {
  // Links at byte 0 on all sixteen levels: the last one would address a seventeenth key byte.
  Cid below = ok(store.put(encode_node_block(HamtNode{})));
  for (int level = 0; level < 16; ++level) {
    HamtNode node;
    node.set_slot(0, HamtSlot{HamtStub{below}});
    below = ok(store.put(encode_node_block(node)));
  }
  Hamt map = reopen(ok(store.put(encode_root_descriptor({1, below}))));
  const std::string text = "block store read error: HAMT tree deeper than 16 levels";
  const HamtKey zero = key_of({});
  EXPECT_EQ(error_of(map.get(zero)), text);
  EXPECT_EQ(error_of(map.entries()), text);
  EXPECT_EQ(error_of(map.is_empty()), text);
  EXPECT_EQ(error_of(map.insert(zero, value_of(1))), text);
  EXPECT_EQ(error_of(map.remove(zero)), text);
  EXPECT_EQ(map.entry_count(), 1u);
}

// A batch gives the map that one insert after another gives: the same entries, count and
// stored blocks, from an empty map and from a stored one whose nodes are not loaded yet.
TEST_F(HamtOps, InsertManyMatchesInsertingOneByOne) {
  Hamt stored_base(store);
  const Cid descriptor = store_two_levels(stored_base);
  std::vector<HamtPair> batch;
  for (std::uint32_t i = 0; i < 600; ++i) {
    // Ascending new keys beside and below stored ones, then a run of replaced stored keys.
    batch.emplace_back(key_of({static_cast<std::uint8_t>(i / 3), static_cast<std::uint8_t>(i % 3), 7}),
                       value_of(10'000 + i));
  }
  for (std::uint32_t i = 0; i < 40; ++i) {
    batch.emplace_back(key_of({static_cast<std::uint8_t>(i), 0}, 3), value_of(20'000 + i));
  }
  batch.emplace_back(key_of({5, 1, 7}), value_of(30'000));  // the same key again, last wins

  struct Case {
    const char* name;
    bool from_stored;
  };
  for (const Case& c : {Case{"empty map", false}, Case{"stored map", true}}) {
    SCOPED_TRACE(c.name);
    Hamt one = c.from_stored ? reopen(descriptor) : Hamt(store);
    Hamt many = c.from_stored ? reopen(descriptor) : Hamt(store);
    std::uint64_t added = 0;
    for (const auto& [key, value] : batch) added += ok(one.insert(key, value)) ? 1 : 0;
    EXPECT_EQ(ok(many.insert_many(batch)), added);
    expect_same_map(many, one);
  }
}

TEST_F(HamtOps, InsertManyStopsAtAMissingNodeWithThePairsBeforeItIn) {
  Cid child;
  Hamt opened = reopen_without_child({}, child);
  const std::vector<HamtPair> batch{{key_of({0}), value_of(7)},
                                    {key_of({1, 3}), value_of(8)},
                                    {key_of({2}), value_of(9)}};
  EXPECT_EQ(error_of(opened.insert_many(batch)),
            "block store read error: HAMT node block not found: " + blockstore::cid_hex(child));
  EXPECT_EQ(opened.entry_count(), 3u);
  EXPECT_EQ(ok(opened.get(key_of({0}))), value_of(7));
  EXPECT_EQ(ok(opened.get(key_of({2}))), std::nullopt);
}

// A batch of removals leaves what one remove after another leaves: absent keys, keys whose
// removal lifts a lone neighbour up a level, keys under nodes not loaded yet, a key twice.
TEST_F(HamtOps, RemoveManyMatchesRemovingOneByOne) {
  Hamt base(store);
  for (std::uint32_t i = 0; i < 600; ++i) {
    ok(base.insert(key_of({static_cast<std::uint8_t>(i / 3), static_cast<std::uint8_t>(i % 3), 7}),
                   value_of(i)));
  }
  const Cid descriptor = ok(base.persist()).descriptor;
  std::vector<HamtKey> batch;
  for (std::uint32_t i = 0; i < 600; i += 2) {
    batch.push_back(key_of({static_cast<std::uint8_t>(i / 3), static_cast<std::uint8_t>(i % 3), 7}));
  }
  batch.push_back(key_of({9, 9, 9}));  // absent
  batch.push_back(batch.front());      // gone already
  for (std::uint8_t b = 0; b < 3; ++b) batch.push_back(key_of({201, b, 7}));  // the whole node

  for (const bool loaded : {true, false}) {
    SCOPED_TRACE(loaded ? "loaded map" : "reopened map");
    Hamt one = loaded ? base : reopen(descriptor);
    Hamt many = loaded ? base : reopen(descriptor);
    std::uint64_t removed = 0;
    for (const HamtKey& key : batch) removed += ok(one.remove(key)) ? 1 : 0;
    EXPECT_EQ(ok(many.remove_many(batch)), removed);
    expect_same_map(many, one);
  }
}

TEST_F(HamtOps, RemoveManyStopsAtAMissingNodeWithTheKeysBeforeItGone) {
  Cid child;
  Hamt opened = reopen_without_child({0, 2}, child);
  const std::vector<HamtKey> batch{key_of({0}), key_of({1, 1}), key_of({2})};
  EXPECT_EQ(error_of(opened.remove_many(batch)),
            "block store read error: HAMT node block not found: " + blockstore::cid_hex(child));
  EXPECT_EQ(opened.entry_count(), 3u);
  EXPECT_EQ(ok(opened.get(key_of({0}))), std::nullopt);
  EXPECT_EQ(ok(opened.get(key_of({2}))), value_of(2));
}

}  // namespace
}  // namespace zinq::hamt
