/*
 * Checks MergeTree, which queues branch heads, hands them out two at a time as pairs to merge, and
 * takes each merged head back as a new entry. The tests drive the calls its users make: register
 * branches, seal, take pairs with next_pair, report them completed or failed, then collect the
 * last head with collapse. A tree collapses only when it is sealed, has no pair in flight and
 * holds one entry. The first four tests run mostly on one thread; the later ones wait on a
 * runtime's threads for changes, failures and the final result.
 */
#include <zinq/merge_tree/merge_tree.hpp>

#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/telemetry/capture.hpp>

namespace zinq::merge_tree {
namespace {

Cid cid_of(std::uint8_t n) {
  Cid cid;
  cid.bytes.fill(n);
  return cid;
}

const Cid kAncestor = cid_of(0xaa);

// The static runtime belongs to one instantiation, so calls with the same T reuse it while another
// T gets its own.
template <class T>
T run_sync(asio::awaitable<T> task) {
  static const auto runtime = runtime::Runtime::current_thread();
  auto result = runtime->block_on(std::move(task));
  if (!result) ADD_FAILURE() << "task ended without a value: " << result.error().to_string();
  return std::move(result).value();
}

// A success also becomes text, so a comparison with an expected error prints "registered" when the
// tree wrongly accepts a branch.
std::string error_text(const MergeTreeResult<std::uint64_t>& r) {
  return r ? "registered" : r.error().to_string();
}

TEST(MergeTree, OneBranchSealedCollapsesAtOnce) {
  MergeTree tree(kAncestor);
  EXPECT_EQ(tree.register_branch("write/a", cid_of(1)).value(), 0u);
  EXPECT_FALSE(tree.is_collapsed());
  // An unsealed tree answers with a successful empty value, not an error: another branch may still
  // arrive.
  EXPECT_EQ(tree.collapse().value(), std::nullopt);
  tree.seal();
  EXPECT_TRUE(tree.is_collapsed());
  EXPECT_FALSE(tree.next_pair());  // nothing to pair
  EXPECT_EQ(tree.collapse().value(), (MergeResult{"write/a", cid_of(1)}));
  EXPECT_EQ(tree.collapse().value(), std::nullopt);  // taken already
  // Taking the result empties the queue, so the condition of one waiting entry no longer holds.
  EXPECT_FALSE(tree.is_collapsed());
}

TEST(MergeTree, TwoBranchesMergeIntoOne) {
  MergeTree tree(kAncestor);
  ASSERT_TRUE(tree.register_branch("a", cid_of(1)));
  ASSERT_TRUE(tree.register_branch("b", cid_of(2)));
  auto pair = tree.next_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->left, (MergeEntry{"a", 0, cid_of(1)}));
  EXPECT_EQ(pair->right, (MergeEntry{"b", 1, cid_of(2)}));
  EXPECT_EQ(pair->pair_id, 0u);
  EXPECT_EQ(pair->ancestor, kAncestor);
  tree.pair_completed(pair->pair_id, "merged", cid_of(3));
  tree.seal();
  // In order: two branches registered, one merge, none in flight, one pending, sealed, not
  // poisoned. After collapse only the pending count drops, from 1 to 0.
  EXPECT_EQ(tree.stats(), (MergeTreeStats{2, 1, 0, 1, true, false}));
  EXPECT_EQ(tree.collapse().value(), (MergeResult{"merged", cid_of(3)}));
  EXPECT_EQ(tree.stats(), (MergeTreeStats{2, 1, 0, 0, true, false}));
}

TEST(MergeTree, PairsFollowArrivalOrderAndIdsShareOneCounter) {
  telemetry::LogCapture capture;
  MergeTree tree(kAncestor);
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(tree.register_branch(name, cid_of(1)));
  auto first = tree.next_pair();
  ASSERT_TRUE(first);
  const auto produced = capture.with_message("merge tree: pair produced");
  ASSERT_EQ(produced.size(), 1u);
  EXPECT_EQ(produced[0].text("pair_id"), "mp-0");
  EXPECT_EQ(produced[0].text("left"), "mb-0");
  EXPECT_EQ(produced[0].text("right"), "mb-1");
  EXPECT_FALSE(tree.next_pair());  // one entry waits
  tree.seal();
  EXPECT_FALSE(tree.is_collapsed());  // a pair in flight and two heads to merge
  tree.pair_completed(first->pair_id, "ab", cid_of(2));
  const auto completed = capture.with_message("merge tree: pair completed");
  ASSERT_EQ(completed.size(), 1u);
  // The branches took ids 0, 1 and 2, so the merged entry gets 3 from the same counter. Pair ids
  // count separately, which is why the next pair is 1.
  EXPECT_EQ(completed[0].text("result"), "mb-3");
  EXPECT_FALSE(tree.is_collapsed());
  auto second = tree.next_pair();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pair_id, 1u);
  EXPECT_EQ(second->left.branch, "c");  // waited longer
  EXPECT_EQ(second->right, (MergeEntry{"ab", 3, cid_of(2)}));
  // The queue is empty here, but the pair in flight will still bring an entry back.
  EXPECT_FALSE(tree.is_collapsed());
  tree.pair_completed(second->pair_id, "abc", cid_of(4));
  EXPECT_TRUE(tree.is_collapsed());
  EXPECT_TRUE(capture.contains(telemetry::LogLevel::Info, "merge tree: sealed"));
  EXPECT_EQ(tree.collapse().value(), (MergeResult{"abc", cid_of(4)}));
}

TEST(MergeTree, RefusalsAndPoisoning) {
  MergeTree tree(kAncestor);
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    ASSERT_TRUE(tree.register_branch(name, cid_of(1)));
  }
  auto p0 = tree.next_pair();
  auto p1 = tree.next_pair();
  ASSERT_TRUE(p0 && p1);
  tree.pair_failed(p0->pair_id, "first failure");
  EXPECT_TRUE(tree.is_poisoned());
  // The failure text given to pair_failed comes back from later calls, and a second failure
  // replaces the first.
  EXPECT_EQ(error_text(tree.register_branch("g", cid_of(1))),
            "block store write error: first failure");
  tree.pair_failed(p1->pair_id, "second failure");
  EXPECT_EQ(error_text(tree.register_branch("g", cid_of(1))),
            "block store write error: second failure");
  // A late completion is still queued and counted, yet no pair is handed out.
  tree.pair_completed(7, "late", cid_of(5));
  // Only 0 and 1 were handed out as pair ids, so 7 is unknown to the tree. Two pairs took four of
  // the six entries; the two left and this late one make three pending. The two failures add
  // nothing to merges.
  EXPECT_EQ(tree.stats().merges, 1u);
  EXPECT_EQ(tree.stats().pending, 3u);
  EXPECT_FALSE(tree.next_pair());  // though three entries wait
  EXPECT_EQ(tree.collapse().error().to_string(), "block store write error: second failure");
  tree.seal();
  // Being sealed is reported ahead of the earlier failure, though the tree is still poisoned.
  EXPECT_EQ(error_text(tree.register_branch("g", cid_of(1))),
            "block store write error: merge tree is sealed");
  EXPECT_EQ(tree.stats(), (MergeTreeStats{6, 1, 0, 3, true, true}));
}

TEST(MergeTree, SealedWithNothingNeverCollapsesAndTheWaitEndsAtOnce) {
  MergeTree tree(kAncestor);
  tree.seal();
  tree.seal();  // allowed
  EXPECT_FALSE(tree.is_collapsed());
  EXPECT_EQ(tree.collapse().value(), std::nullopt);
  EXPECT_EQ(run_sync(tree.wait_collapse()).value(), std::nullopt);
}

TEST(MergeTree, WaitCollapseFollowsWorkersOnOtherThreads) {
  runtime::Runtime rt(2);
  auto tree = std::make_shared<MergeTree>(kAncestor);
  constexpr int kBranches = 9;
  // Two workers take pairs and wait for changes when none is ready.
  auto worker = [tree]() -> asio::awaitable<void> {
    for (;;) {
      // The count must be read before looking for a pair. If a change comes after the look, the
      // count has moved past `seen` and changed_since returns at once; read later, that change
      // would be missed and the worker could sleep on.
      const std::uint64_t seen = tree->change_count();
      if (auto pair = tree->next_pair()) {
        tree->pair_completed(pair->pair_id, pair->left.branch + "+" + pair->right.branch,
                             pair->right.head);
        continue;
      }
      const MergeTreeStats st = tree->stats();
      // All three conditions are needed to stop. With one entry pending and one pair in flight,
      // for example, the completion makes two entries and so another pair.
      if (st.sealed && st.in_flight == 0 && st.pending < 2) co_return;
      co_await tree->changed_since(seen);
    }
  };
  auto waiter = runtime::spawn(rt.executor(), tree->wait_collapse());
  auto w1 = runtime::spawn(rt.executor(), worker());
  auto w2 = runtime::spawn(rt.executor(), worker());
  for (int i = 0; i < kBranches; ++i) {
    ASSERT_TRUE(
        tree->register_branch("b" + std::to_string(i), cid_of(static_cast<std::uint8_t>(i))));
  }
  tree->seal();
  auto result = waiter.blocking_join();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->has_value());
  ASSERT_TRUE(result->value().has_value());
  // A merge turns two entries into one, so nine branches need eight merges. The order depends on
  // timing, so the test counts the '+' signs in the final name instead of comparing it.
  EXPECT_EQ(tree->stats().merges, static_cast<std::uint64_t>(kBranches - 1));
  EXPECT_EQ(std::count(result->value()->branch.begin(), result->value()->branch.end(), '+'),
            kBranches - 1);
  // The worker coroutines reach `tree` through the `worker` closure, so they have to end before it
  // goes out of scope.
  EXPECT_TRUE(w1.blocking_join());
  EXPECT_TRUE(w2.blocking_join());
}

TEST(MergeTree, WaitCollapseEndsWithTheFailureOfAPoisonedTree) {
  runtime::Runtime rt(1);
  auto tree = std::make_shared<MergeTree>(kAncestor);
  ASSERT_TRUE(tree->register_branch("a", cid_of(1)));
  ASSERT_TRUE(tree->register_branch("b", cid_of(2)));
  tree->seal();
  auto pair = tree->next_pair();
  auto waiter = runtime::spawn(rt.executor(), tree->wait_collapse());
  // The waiter may start before or after this call; it must end with the failure in both cases.
  tree->pair_failed(pair->pair_id, "merge failed");
  auto result = waiter.blocking_join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().to_string(), "block store write error: merge failed");
}

TEST(MergeTree, ASignalBetweenLookingAndWaitingIsNotLost) {
  MergeTree tree(kAncestor);
  const std::uint64_t seen = tree.change_count();
  ASSERT_TRUE(tree.register_branch("a", cid_of(1)));  // signals before the wait begins
  // The closure is a temporary that lives until run_sync returns, which keeps its captures valid
  // while the coroutine runs.
  run_sync([&]() -> asio::awaitable<int> {
    co_await tree.changed_since(seen);  // completes at once
    co_return 0;
  }());
  // A plain wait ends at the next signal.
  runtime::Runtime rt(1);
  auto waiter = runtime::spawn(rt.executor(), tree.changed());
  // changed() has no earlier count to compare with, so a signal sent before the waiter starts does
  // not end it. Sealing again and again signals until one arrives during the wait.
  while (!waiter.is_finished()) {
    tree.seal();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(waiter.blocking_join());
}

}  // namespace
}  // namespace zinq::merge_tree
