/*
 * Runs whole merge sessions against a fake executor: each test registers branches on the tree,
 * collapses or shuts down the session, then checks the result, the pairs handed out and the
 * captured log events. The workers' exits show only in the log, so the tests poll it instead of
 * joining workers. MergeSessionTest uses a runtime with threads of its own, where timing varies
 * and a gate in the executor fixes the order that matters. IdleSessionTest drives a single thread
 * by hand, so it can demand exact exit messages.
 */
#include <zinq/merge_pool/merge_session.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/core/error/storage_error.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/telemetry/capture.hpp>

namespace zinq::merge_pool {
namespace {

using merge_tree::MergeResult;
using telemetry::CapturedEvent;
using telemetry::LogCapture;

// Fills the whole id with one byte, so different values of n give different ids.
Cid cid_of(std::uint8_t n) {
  Cid cid;
  cid.bytes.fill(n);
  return cid;
}

const Cid kAncestor = cid_of(0xaa);

// Merges by naming: pair n gives branch "merged-n" and head cid_of(100 + n). Heads listed in
// `unreadable` fail like a head whose blocks are missing; `throwing` heads throw. With
// `gated`, every merge waits for release() first.
class FakeExecutor final : public PairExecutor {
 public:
  // The workers read these three settings without a lock, so a test sets them before it registers
  // branches.
  std::set<Cid> unreadable;
  std::set<Cid> throwing;
  bool gated = false;

  asio::awaitable<std::expected<PairMerged, core::SystemError>> merge_pair(
      const MergePair& pair) const override {
    {
      // The inner block drops the lock before the coroutine may suspend at the gate; holding it
      // there would block pairs() and other merges.
      std::lock_guard lock(mu_);
      pairs_.push_back(pair);
      // A promise can be set only once, and the size is 1 only for the very first merge, counted
      // under the same lock.
      if (pairs_.size() == 1) started_.set_value();
    }
    // A cancellation token serves as a one-way gate: once released it stays open, so later merges
    // pass straight through.
    if (gated) co_await gate_.cancelled();
    const std::array<Cid, 3> heads{pair.left.head, pair.right.head, pair.ancestor};
    for (const Cid& head : heads) {
      // Heads are checked left, right, ancestor, and the first one listed decides how the merge
      // fails.
      if (unreadable.contains(head)) {
        co_return std::unexpected(core::StorageError::BlockNotFound{blockstore::cid_hex(head)});
      }
      if (throwing.contains(head)) throw std::runtime_error("boom");
    }
    // Pair 0 gives cid_of(100) and pair 1 gives cid_of(101); the cast to one byte would wrap from
    // pair 156 on.
    co_return PairMerged{"merged-" + std::to_string(pair.pair_id),
                         cid_of(static_cast<std::uint8_t>(100 + pair.pair_id))};
  }

  void release() const { gate_.cancel(); }
  // Blocks until the first merge has begun.
  bool wait_started() const {
    return started_future_.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }
  std::vector<MergePair> pairs() const {
    std::lock_guard lock(mu_);
    return pairs_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<MergePair> pairs_;  // guarded by mu_
  mutable std::promise<void> started_;    // guarded by mu_
  // Must stay declared after started_, which has to exist before its future is taken. The shared
  // future can be waited on repeatedly.
  std::shared_future<void> started_future_ = started_.get_future().share();
  runtime::CancellationToken gate_;
};

// Waits (for at most 20 s) until `done` holds; the workers run on other threads.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 20000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The condition is evaluated once more here, even after the loop saw it hold, so it should be
  // one that stays true once reached.
  return done();
}

std::vector<CapturedEvent> wait_events(const LogCapture& log, std::string_view message,
                                       std::size_t count) {
  // Waits for at least `count` events and may return more, so a caller that needs an exact number
  // checks the size itself.
  EXPECT_TRUE(eventually([&] { return log.with_message(message).size() >= count; }))
      << "waiting for " << count << " x " << message;
  return log.with_message(message);
}

template <class T>
T field_of(const CapturedEvent& event, std::string_view name) {
  const auto* value = event.field(name);
  EXPECT_NE(value, nullptr) << name;
  // Returning T{} for a missing field or one of another type keeps std::get from throwing, so the
  // test goes on to its other checks.
  if (value == nullptr || !std::holds_alternative<T>(*value)) return T{};
  return std::get<T>(*value);
}

// Each worker exits exactly once; `message` names how every one of them exited.
std::vector<CapturedEvent> all_workers_exited(const LogCapture& log, std::string_view message,
                                              std::uint64_t workers) {
  auto events = wait_events(log, message, workers);
  // Counting distinct workers catches a double exit: four events from workers 0, 1, 1 and 2 give
  // only three entries.
  std::set<std::uint64_t> seen;
  for (const auto& e : events) seen.insert(field_of<std::uint64_t>(e, "worker"));
  EXPECT_EQ(seen.size(), workers);
  return events;
}

class MergeSessionTest : public ::testing::Test {
 protected:
  using Collapsed = std::expected<std::optional<MergeResult>, core::SystemError>;

  MergeSession start(std::string session_id = "s1", std::uint64_t workers = 4) {
    return start_merge_session(rt_.executor(), kAncestor, executor_, workers,
                               std::move(session_id));
  }
  Collapsed collapse(const MergeSession& session) {
    // The outer value() unwraps what block_on adds; the session's own success or error is passed
    // on for the test to judge.
    return rt_.block_on(collapse_merge_session(session)).value();
  }

  // Debug level is needed because the workers log their exits as debug events.
  LogCapture log_{"zinq_merge_pool=debug"};
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
  // Declared last and so destroyed first, while the executor and the log capture still exist.
  runtime::Runtime rt_{4};
};

TEST_F(MergeSessionTest, TwoBranchesMergeIntoOneHead) {
  auto session = start();
  auto tree = session.tree();
  ASSERT_TRUE(tree->register_branch("write/a", cid_of(1)));
  ASSERT_TRUE(tree->register_branch("write/b", cid_of(2)));

  // Two heads make a single pair with id 0, hence merged-0 and cid_of(100).
  EXPECT_EQ(collapse(session).value(), (MergeResult{"merged-0", cid_of(100)}));
  const auto pairs = executor_->pairs();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].left.branch, "write/a");
  EXPECT_EQ(pairs[0].right.branch, "write/b");
  EXPECT_EQ(pairs[0].ancestor, kAncestor);

  // The collapse can return before the workers have noticed it, so their exit events have to be
  // waited for.
  for (const auto& e : all_workers_exited(log_, "merge worker: exiting", 4)) {
    EXPECT_TRUE(field_of<bool>(e, "collapsed"));
    EXPECT_FALSE(field_of<bool>(e, "poisoned"));
  }
  const auto started = log_.with_message("merge session started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].text("ancestor_cid"), blockstore::cid_hex(kAncestor));
  EXPECT_EQ(started[0].text("session_id"), "s1");
  EXPECT_EQ(field_of<std::uint64_t>(started[0], "worker_count"), 4u);
  EXPECT_EQ(log_.with_message("merge worker pool started").size(), 1u);

  const auto executing = log_.with_message("merge worker: executing pair");
  ASSERT_EQ(executing.size(), 1u);
  EXPECT_EQ(executing[0].text("pair_id"), "mp-0");
  EXPECT_EQ(executing[0].text("left"), "write/a");
  EXPECT_EQ(executing[0].text("right"), "write/b");
  const auto completed = log_.with_message("merge worker: pair completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].text("result_branch"), "merged-0");
  EXPECT_EQ(completed[0].text("result_cid"), blockstore::cid_hex(cid_of(100)));
  EXPECT_NE(completed[0].field("elapsed_ms"), nullptr);
  // One worker carries a pair from start to end, so both events name the same worker.
  EXPECT_EQ(field_of<std::uint64_t>(completed[0], "worker"),
            field_of<std::uint64_t>(executing[0], "worker"));
}

TEST_F(MergeSessionTest, OneBranchIsReturnedUnchanged) {
  auto session = start();
  ASSERT_TRUE(session.tree()->register_branch("write/only", cid_of(7)));
  EXPECT_EQ(collapse(session).value(), (MergeResult{"write/only", cid_of(7)}));
  // With the only head taken, the tree is sealed with nothing pending or in flight, which is
  // enough for head_taken to end the workers.
  all_workers_exited(log_, "merge worker: exiting", 4);
  EXPECT_TRUE(executor_->pairs().empty());
  // The head was taken: a second collapse finds nothing.
  EXPECT_EQ(collapse(session).value(), std::nullopt);
}

TEST_F(MergeSessionTest, ThreeBranchesMergeTheFirstResultWithTheThird) {
  executor_->gated = true;  // all three are queued before the first result
  auto session = start();
  auto tree = session.tree();
  for (std::uint8_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(tree->register_branch("write/" + std::to_string(i), cid_of(i)));
  }
  executor_->release();
  // Pair 0 joins heads 1 and 2 into merged-0; pair 1 joins head 3 with that result, giving
  // merged-1 and cid_of(101).
  EXPECT_EQ(collapse(session).value(), (MergeResult{"merged-1", cid_of(101)}));

  const auto pairs = executor_->pairs();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].left.head, cid_of(1));
  EXPECT_EQ(pairs[0].right.head, cid_of(2));
  // The third branch waited longer than the first result, so it is the left side.
  EXPECT_EQ(pairs[1].left.head, cid_of(3));
  EXPECT_EQ(pairs[1].right.branch, "merged-0");
  EXPECT_EQ(pairs[1].right.head, cid_of(100));
  for (const auto& pair : pairs) EXPECT_EQ(pair.ancestor, kAncestor);
  EXPECT_EQ(tree->stats().merges, 2u);
}

TEST_F(MergeSessionTest, FailedPairPoisonsTheSession) {
  struct Case {
    const char* name;
    bool throws;
    std::string err;
  };
  // The thrown "boom" carries a longer text because run_pair wraps an escaping exception in a
  // storage write error, while a returned error reaches the log unchanged.
  const std::vector<Case> cases = {
      {"unreadable right head", false, "block not found: " + blockstore::cid_hex(cid_of(2))},
      {"executor throws", true, "block store write error: pair merge task failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rounds share one log capture, so events of the first would be counted in the second.
    log_.clear();
    // A new executor brings a closed gate and an empty pair list; the gate of the previous round
    // is already open for good.
    executor_ = std::make_shared<FakeExecutor>();
    (c.throws ? executor_->throwing : executor_->unreadable).insert(cid_of(2));
    executor_->gated = true;  // the third head is queued before the pair fails
    auto session = start();
    auto tree = session.tree();
    ASSERT_TRUE(tree->register_branch("write/a", cid_of(1)));
    ASSERT_TRUE(tree->register_branch("write/b", cid_of(2)));
    ASSERT_TRUE(tree->register_branch("write/c", cid_of(3)));
    executor_->release();

    // The worker logs this event just before it tells the tree, so the poisoned state is checked
    // only after the collapse has returned its error.
    const auto failed = wait_events(log_, "merge worker: pair failed", 1);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, telemetry::LogLevel::Error);
    EXPECT_EQ(failed[0].text("pair_id"), "mp-0");
    EXPECT_EQ(failed[0].text("err"), c.err);
    EXPECT_NE(failed[0].field("elapsed_ms"), nullptr);

    const auto collapsed = collapse(session);
    ASSERT_FALSE(collapsed);
    // The tree's error puts its own prefix before the pair's text, so in the throwing case "block
    // store write error: " appears twice.
    EXPECT_EQ(collapsed.error().to_string(), "block store write error: " + c.err);
    EXPECT_TRUE(tree->is_poisoned());
    // Only three of the four workers log this message: the one whose pair failed returns right
    // after reporting it.
    for (const auto& e : all_workers_exited(log_, "merge worker: exiting", 3)) {
      EXPECT_TRUE(field_of<bool>(e, "poisoned"));
    }
    EXPECT_EQ(executor_->pairs().size(), 1u);  // no pair is retried or handed out after it
  }
}

TEST_F(MergeSessionTest, ShutdownWhileMergingHandsTheResultToTheTree) {
  executor_->gated = true;
  auto session = start();
  auto tree = session.tree();
  ASSERT_TRUE(tree->register_branch("write/a", cid_of(1)));
  ASSERT_TRUE(tree->register_branch("write/b", cid_of(2)));
  // From here one worker is surely inside the merge and held at the gate, and its "executing pair"
  // event is already logged.
  ASSERT_TRUE(executor_->wait_started());

  const auto executing = log_.with_message("merge worker: executing pair");
  ASSERT_EQ(executing.size(), 1u);
  const auto busy = field_of<std::uint64_t>(executing[0], "worker");
  // Counts one worker's exits under both cancellation messages, since either may be logged
  // depending on where the cancel finds it.
  const auto exits_of = [&](std::uint64_t worker) {
    std::size_t n = 0;
    for (const auto* message : {"merge worker: cancelled", "merge worker: cancelled while waiting"}) {
      for (const auto& e : log_.with_message(message)) {
        n += field_of<std::uint64_t>(e, "worker") == worker ? 1 : 0;
      }
    }
    return n;
  };

  // Cancelling does not interrupt a merge: the busy worker awaits the executor and looks at the
  // token only at the top of its loop.
  shutdown_merge_session(session);
  EXPECT_FALSE(session.running());
  // The idle workers end now (waiting, or not yet started waiting); the busy one does not.
  EXPECT_TRUE(eventually([&] {
    return log_.with_message("merge worker: cancelled").size() +
               log_.with_message("merge worker: cancelled while waiting").size() ==
           3;
  }));
  EXPECT_EQ(exits_of(busy), 0u);

  executor_->release();
  EXPECT_TRUE(eventually([&] { return exits_of(busy) == 1; }));
  const auto cancelled = log_.with_message("merge worker: cancelled");
  // The busy worker reports its pair first and meets the cancel on its next round, so it must log
  // the plain message, not the waiting one.
  EXPECT_TRUE(std::any_of(cancelled.begin(), cancelled.end(), [&](const auto& e) {
    return field_of<std::uint64_t>(e, "worker") == busy;
  }));
  EXPECT_EQ(log_.with_message("merge worker: pair completed").size(), 1u);
  const auto stats = tree->stats();
  EXPECT_EQ(stats.merges, 1u);
  // The merged head went back into the tree and stays pending, as no collapse came to take it.
  EXPECT_EQ(stats.pending, 1u);
  EXPECT_EQ(stats.in_flight, 0u);
}

TEST_F(MergeSessionTest, ReleasingTheSessionShutsItDown) {
  std::shared_ptr<merge_tree::MergeTree> tree;
  {
    // Leaving this block destroys the session, and its destructor does the shutdown; no explicit
    // call is made.
    auto session = start("s1", 2);
    tree = session.tree();
  }
  // Whether a worker was already waiting or not yet checking is up to the scheduler.
  EXPECT_TRUE(eventually([&] {
    return log_.with_message("merge worker: cancelled").size() +
               log_.with_message("merge worker: cancelled while waiting").size() ==
           2;
  }));
  // The tree outlives the session for whoever still holds it.
  EXPECT_TRUE(tree->register_branch("write/a", cid_of(1)));
}

// Idle workers, driven on one thread so that every worker is surely waiting before the session
// shuts down.
class IdleSessionTest : public ::testing::Test {
 protected:
  void run_until_idle() {
    // Once the context has stopped for lack of work, poll() would return at once without running
    // anything unless it is restarted first.
    rt_->context().restart();
    rt_->context().poll();
  }

  LogCapture log_{"zinq_merge_pool=debug"};
  // No worker runs until the test drives the context itself, through run_until_idle or block_on.
  std::unique_ptr<runtime::Runtime> rt_ = runtime::Runtime::current_thread();
};

TEST_F(IdleSessionTest, ShutdownWakesEveryWaitingWorker) {
  for (const bool sealed_empty : {false, true}) {
    SCOPED_TRACE(sealed_empty ? "sealed with no entry" : "idle");
    log_.clear();
    auto session = start_merge_session(rt_->executor(), kAncestor,
                                       std::make_shared<FakeExecutor>(), 4, "s1");
    // Takes all four workers past their first look at the empty tree and into the wait.
    run_until_idle();
    if (sealed_empty) {
      // Nothing can ever arrive: the collapse gives nothing at once, while the workers go on
      // waiting, since the tree never counts as collapsed.
      auto collapsed = rt_->block_on(collapse_merge_session(session)).value();
      EXPECT_EQ(collapsed.value(), std::nullopt);
      // Lets any worker woken by the seal go round its loop and settle into the wait again.
      run_until_idle();
      EXPECT_FALSE(session.tree()->is_collapsed());
    }
    EXPECT_TRUE(log_.with_message("merge worker: exiting").empty());
    EXPECT_TRUE(log_.with_message("merge worker: cancelled while waiting").empty());

    shutdown_merge_session(session);
    // The first call moved the pool out of the session, so this one finds none and returns.
    shutdown_merge_session(session);  // a second shutdown does nothing
    run_until_idle();
    // All four were suspended in the wait when the cancel came, so none may log the plain message
    // from the top of the loop.
    EXPECT_EQ(log_.with_message("merge worker: cancelled while waiting").size(), 4u);
    EXPECT_TRUE(log_.with_message("merge worker: cancelled").empty());
  }
}

}  // namespace
}  // namespace zinq::merge_pool
