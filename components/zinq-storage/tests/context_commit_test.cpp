/*
 * Drives context_commit and commit_merge over an in-memory store and checks what a commit writes,
 * what it announces and what it leaves in the context. The tests fill a StorageContext by hand,
 * run the commit to its end with run_sync, then read records back from the store by cid and follow
 * their parent links. Notices are collected by subscribing before the commit under test, since a
 * subscriber does not get what was sent earlier. The failure tests arm the client to refuse puts
 * and compare the context with its state before. Two suites need no store: one for the size
 * arithmetic of a record, one for the notice channel's count of unread notices.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/storage/commit_record.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/load_state.hpp>

#include "memory_store.hpp"

namespace zinq::storage::context_commit_test {
namespace {

using blockstore::Cid;
using blockstore::TermId;
using testing::run_sync;

// The id depends on the text alone, so a check can rebuild a key that write_some used: the page
// stored under tag "b" is found again with id_of("gb").
TermId id_of(const std::string& text) { return blockstore::iri_id128(text); }

class ContextCommitTest : public testing::MemoryStoreTest {
 protected:
  // The context has no head, so its first commit gets no parent and depth 0.
  StorageContext fresh() { return new_storage_context(store, hamt::Hamt(store), Dictionary{}); }

  Commit stored_commit(const Cid& cid) {
    auto bytes = stored(cid);
    return read_commit_json(bytes).value();
  }

  // Keeps the order of the record and drops the optional first half of each pair. Checks on the
  // front, the back and the whole chain depend on that order.
  static std::vector<Cid> listed(const Commit& commit) {
    std::vector<Cid> out;
    for (const auto& [first, cid] : commit.changed_blocks) out.push_back(cid);
    return out;
  }

  // A little of everything: a page, a term, an entry in each index.
  static void write_some(StorageContext& context, const std::string& tag, const Cid& page) {
    // A fatal assertion needs a void function and returns from this helper alone, so after a
    // failure here the calling test still runs on.
    ASSERT_TRUE(run_sync(context.page_table.insert(id_of("g" + tag), page)));
    ASSERT_TRUE(context.mutable_dictionary().intern_term_id("http://e/" + tag));
    // The page table insert does not list the page by itself, so its cid is added here.
    // AFailedCommitPutLeavesTheHeadAndPoisons counts exactly this one entry.
    context.changed_blocks.push_back(page);
    TermId s = id_of("http://e/s" + tag);
    // The graph, predicate and object texts are the same for all tags, so a second tag adds a
    // subject to the existing posting lists instead of starting new ones.
    context.graph_manifest.add_posting(id_of("http://e/g"), s);
    context.predicate_index.add_posting(id_of("http://e/p"), s);
    context.object_index.add_posting(id_of("http://e/o"), s);
    context.po_index.add_posting(blockstore::pair_id128(id_of("http://e/p"), id_of("http://e/o")),
                                 s);
  }
};

TEST_F(ContextCommitTest, EmptyContextCommitsAtDepthZeroWithoutIndexRoots) {
  StorageContext context = fresh();
  auto events = context.commit_events.subscribe();
  // Cached before the commit so that the lookup further down can show that a successful commit
  // drops the entry.
  ASSERT_TRUE(context.page_cache_insert(id_of("g"), {}));
  Cid cid = run_sync(context_commit(context, "first")).value();

  Commit commit = stored_commit(cid);
  EXPECT_EQ(commit.parent, std::nullopt);
  EXPECT_EQ(commit.depth, 0u);
  EXPECT_EQ(commit.message, "first");
  EXPECT_TRUE(commit.timestamp.ends_with("s"));
  // An empty dictionary still gets a block and a root, unlike an index without postings, whose
  // root stays empty.
  EXPECT_TRUE(commit.root.dictionary.has_value());
  EXPECT_EQ(commit.root.graph_manifest, std::nullopt);
  EXPECT_EQ(commit.root.predicate_index, std::nullopt);
  EXPECT_EQ(commit.root.object_index, std::nullopt);
  EXPECT_EQ(commit.root.po_index, std::nullopt);
  // The page table's descriptor and the dictionary block, nothing of its own.
  std::vector<Cid> blocks = listed(commit);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.back(), *commit.root.dictionary);
  EXPECT_NE(std::find(blocks.begin(), blocks.end(), commit.root.page_table), blocks.end());
  EXPECT_EQ(std::find(blocks.begin(), blocks.end(), cid), blocks.end());

  EXPECT_EQ(context.head, cid);
  EXPECT_EQ(context.head_depth, 0u);
  EXPECT_TRUE(context.changed_blocks.empty());
  EXPECT_EQ(context.page_cache_get(id_of("g")).value(), std::nullopt);

  auto notice = events.try_recv();
  // The outer optional tells whether a notice was waiting, the inner value whether it is a notice
  // or a report of missed ones. Hence the two checks here and the double dereference below.
  ASSERT_TRUE(notice.has_value() && notice->has_value());
  // The notice lists the record's blocks followed by the record itself, which cannot be in its own
  // list because its cid comes from its bytes.
  blocks.push_back(cid);
  EXPECT_EQ(**notice, (CommitNotice{blocks, cid, std::nullopt}));
}

TEST_F(ContextCommitTest, CommitsChainAndAnUnchangedStateStoresNothingAgain) {
  StorageContext context = fresh();
  auto events = context.commit_events.subscribe();
  Cid page = put({1, 2, 3});
  write_some(context, "a", page);
  Cid first = run_sync(context_commit(context, "one")).value();
  Commit one = stored_commit(first);
  EXPECT_TRUE(one.root.graph_manifest && one.root.predicate_index && one.root.object_index &&
              one.root.po_index);
  // Blocks already in changed_blocks come ahead of those the commit stores itself.
  EXPECT_EQ(listed(one).front(), page);

  Cid second = run_sync(context_commit(context, "two")).value();
  Commit two = stored_commit(second);
  EXPECT_EQ(two.parent, first);
  EXPECT_EQ(two.depth, 1u);
  EXPECT_EQ(two.root, one.root);
  EXPECT_TRUE(two.changed_blocks.empty());
  EXPECT_EQ(context.head_depth, 1u);

  // Takes the notice of the first commit out of the way, so that the next one read belongs to the
  // second.
  ASSERT_TRUE(events.try_recv().has_value());
  auto notice = events.try_recv();
  ASSERT_TRUE(notice.has_value() && notice->has_value());
  EXPECT_EQ(**notice, (CommitNotice{{second}, second, first}));
}

// A write of many pages lists more blocks than one record of kMaxCommitRecordBytes holds (a
// 10,000-line update gave a record of 551,058 bytes): the commit becomes a chain of records of
// the one state, each within the limit, the last the head and the only one with a merge's
// second parent; walking the parents gives every block in the order stored.
TEST_F(ContextCommitTest, AListTooLongForOneRecordIsWrittenAsAChainOfRecords) {
  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "commit");
    StorageContext context = fresh();
    write_some(context, "a", put({1}));
    // This commit has depth 0, so the records of the chain under test start at depth 1. It also
    // empties changed_blocks, so the assignment below loses nothing.
    const Cid before = run_sync(context_commit(context, "before")).value();
    const Cid other = put({2});
    auto events = context.commit_events.subscribe();
    std::vector<Cid> pages;
    // The low two bytes of i keep all 16000 pages distinct: i = 300 gives {44, 1, 3}. The third
    // byte makes them differ from the one-byte pages above.
    for (std::uint32_t i = 0; i < 16000; ++i) {
      pages.push_back(put({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 3}));
    }
    context.changed_blocks = pages;
    write_some(context, "b", pages.back());
    const Cid head = merge ? run_sync(commit_merge(context, before, other, "merge")).value()
                           : run_sync(context_commit(context, "many")).value();

    // From the head back to the commit before: every record within the limit, one state.
    std::vector<Commit> chain;
    std::vector<Cid> cids;
    // Runs from the newest record to the oldest and stops at the earlier commit. The assertion
    // inside ends the test if the parents run out before that commit is met.
    for (std::optional<Cid> at = head; at != before;) {
      ASSERT_TRUE(at.has_value());
      const blockstore::Bytes bytes = stored(*at);
      EXPECT_LE(bytes.size(), kMaxCommitRecordBytes);
      chain.push_back(read_commit_json(bytes).value());
      cids.push_back(*at);
      at = chain.back().parent;
    }
    // Notices arrive oldest first, so the walk is turned round before the two are compared.
    std::reverse(chain.begin(), chain.end());
    std::reverse(cids.begin(), cids.end());
    // With three records at least one is neither first nor last, so the checks on parents and the
    // merge parent also cover a middle record.
    ASSERT_GE(chain.size(), 3u);
    std::vector<Cid> all;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i].root, chain.back().root);
      // Depth counts records, not calls to commit: one call that writes three records on top of
      // depth 0 gives 1, 2 and 3, and leaves head_depth at 3.
      EXPECT_EQ(chain[i].depth, 1 + i);
      EXPECT_EQ(chain[i].merge_parent,
                merge && i + 1 == chain.size() ? std::optional<Cid>(other) : std::nullopt);
      EXPECT_FALSE(chain[i].changed_blocks.empty());
      for (const Cid& cid : listed(chain[i])) all.push_back(cid);
      // One notice per record: its blocks, then itself.
      auto notice = events.try_recv();
      ASSERT_TRUE(notice.has_value() && notice->has_value());
      std::vector<Cid> expect = listed(chain[i]);
      expect.push_back(cids[i]);
      EXPECT_EQ(**notice, (CommitNotice{expect, cids[i], i == 0 ? before : cids[i - 1]}));
    }
    EXPECT_FALSE(events.try_recv().has_value());
    // Must come before std::equal, which reads as many elements of `all` as there are pages
    // without checking its end.
    ASSERT_GT(all.size(), pages.size());
    EXPECT_TRUE(std::equal(pages.begin(), pages.end(), all.begin()));
    for (const Cid& cid : all) EXPECT_FALSE(stored(cid).empty());
    EXPECT_EQ(context.head, head);
    EXPECT_EQ(context.head_depth, chain.size());

    // The head reads back as the state written, and commits on top of the chain.
    StorageContext loaded = run_sync(load_state_root(store, head, false)).value();
    EXPECT_EQ(loaded.head_depth, chain.size());
    EXPECT_EQ(run_sync(loaded.page_table.get(id_of("gb"))).value(), pages.back());
    const Cid next = run_sync(context_commit(loaded, "next")).value();
    EXPECT_EQ(stored_commit(next).parent, head);
    EXPECT_EQ(stored_commit(next).depth, chain.size() + 1);
  }
}

// The count per record is exact: that many pairs reach the limit at most, one more passes it,
// whatever the parents and depth.
TEST(CommitRecordSizeTest, BlocksPerRecordIsTheMostThatFits) {
  Commit commit;
  commit.timestamp = "1700000000s";
  commit.message = "SPARQL INSERT DATA";
  for (const std::size_t limit : {std::size_t{4096}, kMaxCommitRecordBytes}) {
    const std::size_t k = commit_blocks_per_record(commit, limit).value();
    // The count was asked for a commit without parents and at depth 0, yet it has to hold for the
    // widest record: both parents set and a depth of 20 digits.
    Commit full = commit;
    full.parent = Cid{};
    full.merge_parent = Cid{};
    full.depth = std::numeric_limits<std::uint64_t>::max();
    full.changed_blocks.assign(k, {std::nullopt, Cid{}});
    EXPECT_LE(write_commit_json(full).value().size(), limit);
    full.changed_blocks.emplace_back(std::nullopt, Cid{});
    EXPECT_GT(write_commit_json(full).value().size(), limit);
  }
  // The message alone is longer than 10 bytes, so nothing fits, but the answer is still 1 and not
  // 0: a split into records always has a block to place.
  EXPECT_EQ(commit_blocks_per_record(commit, 10).value(), 1u);
}

TEST_F(ContextCommitTest, AnIndexLeftOutByTheProfileKeepsItsPlaceAndHasNoRoot) {
  StorageContext context = fresh();
  context.profile.object_index = false;
  write_some(context, "a", put({1}));
  Cid cid = run_sync(context_commit(context, "m")).value();
  Commit commit = stored_commit(cid);
  EXPECT_EQ(commit.root.object_index, std::nullopt);
  EXPECT_TRUE(commit.root.predicate_index.has_value());
  // The switched-off index is neither stored nor cleared: its posting remains in memory and still
  // counts as dirty after the commit.
  EXPECT_FALSE(context.object_index.dirty().empty());
  EXPECT_NE(context.object_index.get_posting_list(id_of("http://e/o")), nullptr);
}

TEST_F(ContextCommitTest, AFailedIndexPersistPoisonsTheContextAndKeepsItsIndexes) {
  StorageContext context = fresh();
  write_some(context, "a", put({1}));
  Cid first = run_sync(context_commit(context, "one")).value();

  // Only the indexes change, so the first put of this commit is an index block.
  Cid page = put({2});
  context.changed_blocks.push_back(page);
  context.graph_manifest.add_posting(id_of("http://e/g"), id_of("http://e/s-new"));
  context.predicate_index.add_posting(id_of("http://e/p"), id_of("http://e/s-new"));
  // Armed after the page was put, since with 0 the very next put fails. The faults are cleared
  // before the checks so that the later refusal cannot be blamed on the store.
  client->fail_puts_after(0);
  auto failed = run_sync(context_commit(context, "two"));
  client->clear_faults();
  ASSERT_FALSE(failed.has_value());

  EXPECT_TRUE(context.poisoned());
  EXPECT_EQ(context.head, first);
  EXPECT_EQ(context.head_depth, 0u);
  EXPECT_EQ(context.changed_blocks, std::vector<Cid>{page});
  for (const RhiIndex* index : {&context.graph_manifest, &context.predicate_index,
                                &context.object_index, &context.po_index}) {
    EXPECT_FALSE(index->postings().empty());
  }
  // One id is from the first commit, the other is s-new: the failed commit lost neither the stored
  // posting nor the added one.
  EXPECT_EQ(context.graph_manifest.get_posting_list(id_of("http://e/g"))->ids.size(), 2u);

  // Refused even with the store healthy again, before anything is stored.
  auto puts_before = client->put_calls();
  auto refused = run_sync(context_commit(context, "three"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find(kPoisonedContextText), std::string::npos);
  EXPECT_EQ(client->put_calls(), puts_before);
  EXPECT_EQ(context.head, first);
}

TEST_F(ContextCommitTest, AFailedCommitPutLeavesTheHeadAndPoisons) {
  StorageContext context = fresh();
  write_some(context, "a", put({1}));
  // Page table, dictionary and the four indexes store their blocks; the record does not.
  StorageContext probe = fork_storage_context(context);
  // The fork holds the same state, so its commit shows how many puts the real one takes. The last
  // is the record, hence the minus one: of 8 puts, 7 would be let through and the eighth refused.
  auto before = client->put_calls();
  ASSERT_TRUE(run_sync(context_commit(probe, "probe")));
  auto needed = client->put_calls() - before - 1;

  auto events = context.commit_events.subscribe();
  client->fail_puts_after(needed);
  auto failed = run_sync(context_commit(context, "one"));
  client->clear_faults();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(context.poisoned());
  EXPECT_EQ(context.head, std::nullopt);
  // Still the page alone: blocks that were stored before the failure are not added to the
  // context's list.
  EXPECT_EQ(context.changed_blocks.size(), 1u);
  EXPECT_FALSE(events.try_recv().has_value());
}

}  // namespace
}  // namespace zinq::storage::context_commit_test

namespace zinq::storage::context_commit_test {
namespace {

class CommitBackpressureTest : public testing::MemoryStoreTest,
                               public ::testing::WithParamInterface<std::size_t> {};

// With `pending` notices unread by one subscriber (another keeps up), the next commit runs
// below the high-water mark and is refused, untouched, at it.
TEST_P(CommitBackpressureTest, CommitIsRefusedAtTheHighWaterMark) {
  const std::size_t pending = GetParam();
  StorageContext context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
  auto slow = context.commit_events.subscribe();
  // Drained after each commit, so the pending count below comes from `slow`, the subscriber
  // furthest behind.
  auto fast = context.commit_events.subscribe();
  for (std::size_t i = 0; i < pending; ++i) {
    ASSERT_TRUE(run_sync(context_commit(context, "c")));
    ASSERT_TRUE(fast.try_recv().has_value());
  }
  EXPECT_EQ(context.commit_events.pending(), pending);
  auto head = context.head;
  auto depth = context.head_depth;
  Cid page = put({7});
  context.changed_blocks.push_back(page);
  ASSERT_TRUE(context.page_cache_insert(id_of("g"), {}));
  auto puts = client->put_calls();

  auto result = run_sync(context_commit(context, "next"));
  if (pending < kCommitNoticeHighWater) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(context.head, *result);
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "replication backpressure: commit queue has 48/48 entries and is at high-water mark");
  // The refusal comes before any put, so the context is not poisoned and the same commit can be
  // tried again, unlike after a failed put.
  EXPECT_EQ(client->put_calls(), puts);
  EXPECT_EQ(context.head, head);
  EXPECT_EQ(context.head_depth, depth);
  EXPECT_EQ(context.changed_blocks, std::vector<Cid>{page});
  EXPECT_TRUE(context.page_cache_get(id_of("g")).value().has_value());
  EXPECT_FALSE(context.poisoned());

  // Once the subscriber catches up, commits go on.
  for (std::size_t i = 0; i < pending; ++i) ASSERT_TRUE(slow.try_recv().has_value());
  EXPECT_EQ(context.commit_events.pending(), 0u);
  EXPECT_TRUE(run_sync(context_commit(context, "next")).has_value());
}

// The values lie on either side of kCommitNoticeHighWater and must move with it, as must the 48/48
// in the expected text. With a higher mark both cases would take the early return and the refusal
// would go untested.
INSTANTIATE_TEST_SUITE_P(PendingNotices, CommitBackpressureTest, ::testing::Values(47, 48));

TEST(CommitNoticeChannelTest, PendingCountsTheSlowestLiveSubscriberAndCapsAtCapacity) {
  NoticeSender<int> sender(4);
  // Without a subscriber the value reaches nobody and does not count as pending. `a` joins later
  // and never sees it.
  EXPECT_EQ(sender.send(1), 0u);
  EXPECT_EQ(sender.pending(), 0u);
  auto a = sender.subscribe();
  {
    auto b = sender.subscribe();
    // Six values in a channel of four: 0 and 1 are pushed out, 2 to 5 remain. A receiver's first
    // read then reports the gap of 6 - 4 = 2 instead of a value, and that report uses up none of
    // the four.
    for (int i = 0; i < 6; ++i) sender.send(i);
    EXPECT_EQ(sender.pending(), 4u);
    auto lagged = b.try_recv();
    ASSERT_TRUE(lagged.has_value());
    EXPECT_FALSE(lagged->has_value());
    auto missed = a.try_recv();
    ASSERT_TRUE(missed.has_value());
    EXPECT_EQ(missed->error().missed, 2u);
  }
  // b is gone; a has lost two of six and holds four unread.
  EXPECT_EQ(sender.pending(), 4u);
  ASSERT_TRUE(a.try_recv().value().has_value());
  // Falls to 3 because `b` no longer counts: with its four unread values it would have held the
  // figure at 4.
  EXPECT_EQ(sender.pending(), 3u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.try_recv().value().has_value());
  EXPECT_EQ(sender.pending(), 0u);
}

}  // namespace
}  // namespace zinq::storage::context_commit_test
