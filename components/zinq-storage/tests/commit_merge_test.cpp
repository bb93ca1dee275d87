#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/storage/commit_record.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/load_state.hpp>

#include "memory_store.hpp"

namespace zinq::storage {
namespace {

using blockstore::Cid;
using blockstore::TermId;
using testing::run_sync;

TermId id_of(const std::string& text) { return blockstore::iri_id128(text); }

class CommitMergeTest : public testing::MemoryStoreTest {
 protected:
  // A committed state with a page, a term and an entry in each index, loaded back.
  StorageContext loaded() {
    StorageContext context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
    const Cid page = put({1, 2, 3});
    EXPECT_TRUE(run_sync(context.page_table.insert(id_of("urn:s"), page)).has_value());
    EXPECT_TRUE(context.mutable_dictionary().intern_term_id("urn:s").has_value());
    context.graph_manifest.add_posting(id_of("urn:g"), id_of("urn:s"));
    context.predicate_index.add_posting(id_of("urn:p"), id_of("urn:s"));
    const Cid head = run_sync(context_commit(context, "start")).value();
    return std::move(run_sync(load_state_root(store, head, false)).value());
  }

  Commit stored_commit(const Cid& cid) { return read_commit_json(stored(cid)).value(); }

  static std::vector<Cid> listed(const Commit& commit) {
    std::vector<Cid> out;
    for (const auto& [first, cid] : commit.changed_blocks) {
      EXPECT_EQ(first, std::nullopt);
      out.push_back(cid);
    }
    return out;
  }

  const Cid other_head = put({9, 9});
};

// Loaded and unchanged, the state still gets a commit of two parents whose dictionary is stored
// and listed again; the record and the notice carry what a merge commit carries.
TEST_F(CommitMergeTest, UnchangedContextCommitsWithBothParents) {
  StorageContext context = loaded();
  const Cid parent = *context.head;
  auto events = context.commit_events.subscribe();
  const Cid written = put({4, 4});
  context.changed_blocks.push_back(written);
  ASSERT_TRUE(context.page_cache_insert(id_of("urn:s"), {}).has_value());

  const Cid cid = run_sync(commit_merge(context, parent, other_head, "merge-tree")).value();
  const Commit commit = stored_commit(cid);
  EXPECT_EQ(commit.parent, parent);
  EXPECT_EQ(commit.merge_parent, other_head);
  EXPECT_EQ(commit.message, "merge-tree");
  EXPECT_EQ(commit.author_did, std::nullopt);
  EXPECT_EQ(commit.signature, std::nullopt);
  EXPECT_EQ(commit.delta, std::nullopt);
  EXPECT_EQ(commit.depth, 1u);
  ASSERT_TRUE(commit.root.dictionary.has_value());
  EXPECT_EQ(commit.root.dictionary, context.dictionary_root());
  EXPECT_TRUE(commit.root.graph_manifest.has_value());
  EXPECT_TRUE(commit.root.predicate_index.has_value());

  const std::vector<Cid> blocks = listed(commit);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.front(), written);
  EXPECT_NE(std::find(blocks.begin(), blocks.end(), *commit.root.dictionary), blocks.end());
  EXPECT_EQ(std::find(blocks.begin(), blocks.end(), cid), blocks.end());

  EXPECT_EQ(context.head, cid);
  EXPECT_EQ(context.head_depth, 1u);
  EXPECT_TRUE(context.changed_blocks.empty());
  EXPECT_EQ(context.page_cache_get(id_of("urn:s")).value(), std::nullopt);

  auto notice = events.try_recv();
  ASSERT_TRUE(notice.has_value() && notice->has_value());
  std::vector<Cid> expected = blocks;
  expected.push_back(cid);
  EXPECT_EQ(**notice, (CommitNotice{expected, cid, parent}));

  // The state reads back as committed.
  auto reloaded = run_sync(load_state_root(store, cid, false));
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(run_sync(reloaded->page_table.get(id_of("urn:s"))).value(), put({1, 2, 3}));
  EXPECT_EQ(reloaded->head_depth, 1u);
}

// The depth follows the head only; the parents are taken as given, even when equal and
// unrelated to the head; no receiver is no failure.
TEST_F(CommitMergeTest, DepthIsTheHeadsPlusOneAndParentsAreNotChecked) {
  StorageContext context = loaded();
  context.head_depth = 7;
  const Cid parent = put({5});
  const Cid cid = run_sync(commit_merge(context, parent, parent, "API merge")).value();
  const Commit commit = stored_commit(cid);
  EXPECT_EQ(commit.depth, 8u);
  EXPECT_EQ(commit.parent, parent);
  EXPECT_EQ(commit.merge_parent, parent);
  EXPECT_EQ(commit.message, "API merge");
  EXPECT_EQ(context.head_depth, 8u);

  // A context without a head merges at head_depth + 1 too.
  StorageContext empty = new_storage_context(store, hamt::Hamt(store), Dictionary{});
  const Cid first = run_sync(commit_merge(empty, parent, other_head, "GSP merge")).value();
  EXPECT_EQ(stored_commit(first).depth, 1u);
}

class CommitMergeBackpressureTest : public CommitMergeTest,
                                    public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CommitMergeBackpressureTest, RefusedUntouchedAtTheHighWaterMark) {
  const std::size_t pending = GetParam();
  StorageContext context = loaded();
  auto slow = context.commit_events.subscribe();
  for (std::size_t i = 0; i < pending; ++i) context.commit_events.send(CommitNotice{});
  const auto head = context.head;
  const Cid written = put({4});
  context.changed_blocks.push_back(written);
  const auto puts = client->put_calls();

  auto result = run_sync(commit_merge(context, *head, other_head, "merge-tree"));
  if (pending < kCommitNoticeHighWater) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(context.head, *result);
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "replication backpressure: commit queue has 48/48 entries and is at high-water mark");
  EXPECT_EQ(client->put_calls(), puts);
  EXPECT_EQ(context.head, head);
  EXPECT_EQ(context.head_depth, 0u);
  EXPECT_EQ(context.changed_blocks, std::vector<Cid>{written});
  EXPECT_FALSE(context.poisoned());
}

INSTANTIATE_TEST_SUITE_P(PendingNotices, CommitMergeBackpressureTest, ::testing::Values(47, 48));

// The commit block cannot be stored: head and depth stay, no notice goes out, and the context
// is poisoned: it keeps its changed blocks and refuses every further commit.
TEST_F(CommitMergeTest, FailedCommitPutPoisonsTheContext) {
  // The same merge on a copy counts the puts the commit makes; the last is the commit block.
  std::size_t puts_per_merge = 0;
  {
    StorageContext probe = loaded();
    const auto before = client->put_calls();
    ASSERT_TRUE(run_sync(commit_merge(probe, *probe.head, other_head, "m")).has_value());
    puts_per_merge = client->put_calls() - before;
  }
  StorageContext context = loaded();
  auto events = context.commit_events.subscribe();
  const auto head = context.head;
  const auto depth = context.head_depth;
  const Cid written = put({4});
  context.changed_blocks.push_back(written);
  // Content-addressed: the blocks before the record are the probe's again; the record differs
  // only in its timestamp, and it is the last put either way.
  client->fail_puts_after(puts_per_merge - 1);

  auto result = run_sync(commit_merge(context, *head, other_head, "m"));
  client->clear_faults();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().to_string().starts_with("block store write error: "))
      << result.error().to_string();
  EXPECT_EQ(context.head, head);
  EXPECT_EQ(context.head_depth, depth);
  EXPECT_TRUE(context.poisoned());
  EXPECT_EQ(context.changed_blocks, std::vector<Cid>{written});
  auto notice = events.try_recv();
  EXPECT_FALSE(notice.has_value() && notice->has_value());

  for (auto again : {run_sync(commit_merge(context, *head, other_head, "m")),
                     run_sync(context_commit(context, "m"))}) {
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(),
              "block store write error: " + std::string(kPoisonedContextText));
  }
  EXPECT_EQ(context.head, head);
}

}  // namespace
}  // namespace zinq::storage
