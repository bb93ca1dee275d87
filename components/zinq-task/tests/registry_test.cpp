// The registry's admission, transitions, cancellation, journal and record eviction, with the
// node's limits (16 running, 4 per client, 64 waiting).
#include "zinq/task/registry.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <set>

#include "support.hpp"

namespace zinq::task {
namespace {

using testing::id_n;
using testing::origin_of;

// Drives a TaskRegistry through a synchronous wrapper on a current-thread runtime, so that a test
// makes one call at a time and then reads records, snapshot and journal back. Each test gets a new
// registry and a clock it sets by hand. The members are built in order of need: the registry takes
// its time function from the clock, and the wrapper takes the runtime and the registry. The queue
// and promotion cases first fill all sixteen slots, since tasks wait only once these are taken.
class RegistryTest : public ::testing::Test {
 protected:
  std::unique_ptr<runtime::Runtime> rt = runtime::Runtime::current_thread();
  testing::ManualClock clock;
  TaskRegistry reg{RegistryOptions{.clock = clock.fn()}};
  testing::SyncRegistry r{*rt, reg};

  // `n` running slots taken by distinct clients c0, c1, ...
  void fill_running(int n, int first = 0) {
    // `first` shifts ids and client names together, so a second group cannot clash with earlier
    // tasks: fill_running(12, 10) submits numbers 10 to 21 for c10 to c21. One client per task
    // keeps the per-client limit out of play. A failed ASSERT leaves only this helper, not the
    // calling test.
    for (int i = first; i < first + n; ++i) {
      ASSERT_TRUE(r.submit(id_n(i), origin_of("c" + std::to_string(i))));
    }
  }
  std::vector<std::string> events_of(const std::vector<ActivityRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& rec : rs) {
      // The name comes from the static wire() of the event's type, not from its value, so no
      // branch per alternative is needed, but every alternative must provide wire().
      std::visit([&](const auto& e) { out.push_back(std::string(std::decay_t<decltype(e)>::wire().name)); },
                 rec.event.value);
    }
    return out;
  }
};

TEST_F(RegistryTest, SixteenthRunsSeventeenthWaits) {
  fill_running(15);
  auto sixteenth = r.submit(id_n(100), origin_of("a"));
  ASSERT_TRUE(sixteenth);
  EXPECT_EQ(sixteenth->status, TaskState::Admitted);
  EXPECT_EQ(r.snapshot().running, 16u);
  // A full set of slots makes a task wait instead of refusing it: the submission succeeds, and
  // only the returned status tells the two outcomes apart.
  auto next = r.submit(id_n(101), origin_of("b"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, TaskState::Queued);
  auto snap = r.snapshot();
  EXPECT_EQ(snap.running, 16u);
  EXPECT_EQ(snap.waiting_queue, std::vector<std::string>{id_n(101).str()});
}

TEST_F(RegistryTest, RefusalsCarryTheirFieldsAndLeaveNoTrace) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.submit(id_n(i), origin_of("did:key:zA")));
  std::size_t journal_before = r.journal().size();
  // Only 4 of 16 slots are taken, so it is the client's own limit that refuses this one; nor is it
  // put in the queue.
  auto fifth = r.submit(id_n(50), origin_of("did:key:zA"));
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(), TaskError(TaskError::PerClientLimitExceeded{4, 4, "did:key:zA"}));
  EXPECT_EQ(fifth.error().to_string(),
            "per-client task limit exceeded (4/4) for client did:key:zA");
  EXPECT_FALSE(r.get(id_n(50)));
  EXPECT_FALSE(r.token(id_n(50)));
  EXPECT_EQ(r.journal().size(), journal_before);
  EXPECT_EQ(r.move(id_n(50), TaskState::Running).error().to_string(),
            "task not found: " + id_n(50).str());

  // 16 counted and 64 waiting: the next is refused with QueueFull.
  fill_running(12, 10);
  // The 4 tasks of did:key:zA and the 12 just added make 16, so these 64, each from its own
  // client, all go to the queue and fill it.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(r.submit(id_n(1000 + i), origin_of("q" + std::to_string(i))));
  auto full = r.submit(id_n(2000), origin_of("late"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "task admission queue is full (64/64)");
  // The per-client test comes first: a client at its limit is refused, not queued.
  EXPECT_EQ(r.submit(id_n(2001), origin_of("did:key:zA")).error().to_string(),
            "per-client task limit exceeded (4/4) for client did:key:zA");
}

TEST_F(RegistryTest, AnonymousTasksOfOneEntryPointShareAClientKey) {
  // With an empty caller the entry point serves as client key, so these four use up the limit of
  // graph-store, while sparql has its own.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.submit(id_n(i), origin_of("", "graph-store")));
  auto refused = r.submit(id_n(9), origin_of("", "graph-store"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "per-client task limit exceeded (4/4) for client graph-store");
  EXPECT_TRUE(r.submit(id_n(10), origin_of("", "sparql")));
}

TEST_F(RegistryTest, EndOfARunningTaskPromotesTheOldestWaiting) {
  fill_running(16);
  ASSERT_TRUE(r.submit(id_n(100), origin_of("w1")));
  ASSERT_TRUE(r.submit(id_n(101), origin_of("w2")));
  ASSERT_TRUE(r.move(id_n(0), TaskState::Running));
  clock.now->store(5'000);
  ASSERT_TRUE(r.move(id_n(0), TaskState::Done));
  auto done = r.get(id_n(0));
  EXPECT_EQ(done->status, TaskState::Done);
  EXPECT_EQ(done->timestamps.completed_at, 5'000u);
  EXPECT_FALSE(r.token(id_n(0)));
  // The call that ended task 0 also handed its slot on, so `running` reads 16 again and no second
  // call is needed to promote.
  EXPECT_EQ(r.get(id_n(100))->status, TaskState::Admitted);
  EXPECT_EQ(r.get(id_n(101))->status, TaskState::Queued);
  auto snap = r.snapshot();
  EXPECT_EQ(snap.running, 16u);
  // A client's entry is erased when its count falls to zero, so c0 must be absent rather than
  // present with 0.
  EXPECT_EQ(snap.client_counts.count("c0"), 0u);
  EXPECT_EQ(snap.client_counts.at("w1"), 1u);
  EXPECT_EQ(snap.waiting_queue, std::vector<std::string>{id_n(101).str()});
  // Task 100 was promoted in the same call, yet the newest entry is the move to Done: promotion
  // journals no state change after it.
  auto last = r.journal().back();
  EXPECT_EQ(last.event, (ActivityEvent{ActivityEvent::StateChange{TaskState::Done, std::nullopt}}));
}

// A queued task that leaves "queued" by a transition leaves the queue, holds no slot and gives
// none back; promotion never revives a finished task.
TEST_F(RegistryTest, SlotsAreGivenBackOnlyByTheirHolders) {
  fill_running(16);
  ASSERT_TRUE(r.submit(id_n(100), origin_of("w1")));
  ASSERT_TRUE(r.submit(id_n(101), origin_of("w2")));
  ASSERT_TRUE(r.submit(id_n(102), origin_of("w3")));
  ASSERT_TRUE(r.move(id_n(100), TaskState::Running));  // straight from the queue
  ASSERT_TRUE(r.cancel(id_n(101)));
  auto snap = r.snapshot();
  // `running` counts slots held, not tasks in the Running state: task 100 now runs besides the 16
  // holders.
  EXPECT_EQ(snap.running, 16u);
  EXPECT_EQ(snap.waiting_queue, std::vector<std::string>{id_n(102).str()});
  ASSERT_TRUE(r.move(id_n(100), TaskState::Done));  // held no slot: nothing given back
  EXPECT_EQ(r.snapshot().running, 16u);
  EXPECT_EQ(r.get(id_n(102))->status, TaskState::Queued);
  ASSERT_TRUE(r.cancel(id_n(3)));  // a holder ends: the oldest still queued is promoted
  snap = r.snapshot();
  EXPECT_EQ(snap.running, 16u);
  EXPECT_TRUE(snap.waiting_queue.empty());
  EXPECT_EQ(r.get(id_n(102))->status, TaskState::Admitted);
  EXPECT_EQ(r.get(id_n(101))->status, TaskState::Cancelled);
  EXPECT_EQ(r.get(id_n(100))->status, TaskState::Done);
}

// An admitted task sent back to "queued" gives its slot to the oldest waiting task and waits
// behind it.
TEST_F(RegistryTest, BackToQueuedGivesTheSlotToTheOldestWaiting) {
  fill_running(16);
  ASSERT_TRUE(r.submit(id_n(100), origin_of("w1")));
  // If task 5 went back in at the front, it would be promoted at once into the slot it just left.
  ASSERT_TRUE(r.move(id_n(5), TaskState::Queued));
  EXPECT_EQ(r.get(id_n(100))->status, TaskState::Admitted);
  EXPECT_EQ(r.get(id_n(5))->status, TaskState::Queued);
  auto snap = r.snapshot();
  EXPECT_EQ(snap.running, 16u);
  EXPECT_EQ(snap.client_counts.count("c5"), 0u);
  EXPECT_EQ(snap.waiting_queue, std::vector<std::string>{id_n(5).str()});
  ASSERT_TRUE(r.move(id_n(6), TaskState::Cancelled));
  EXPECT_EQ(r.get(id_n(5))->status, TaskState::Admitted);
  EXPECT_EQ(r.snapshot().client_counts.at("c5"), 1u);
}

// Promotion passes over a task whose client already holds its four slots; it keeps its place.
TEST_F(RegistryTest, PromotionKeepsThePerClientLimit) {
  // Three tasks of busy and thirteen others fill the 16 slots. Waiting tasks do not count towards
  // the client's limit, so busy can queue two more although only one could be admitted.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.submit(id_n(i), origin_of("busy")));
  fill_running(13, 10);
  ASSERT_TRUE(r.submit(id_n(100), origin_of("busy")));   // queued, busy has 3 counted
  ASSERT_TRUE(r.submit(id_n(101), origin_of("busy")));   // queued
  ASSERT_TRUE(r.submit(id_n(102), origin_of("other")));  // queued
  ASSERT_TRUE(r.cancel(id_n(10)));  // busy's first waiting task takes the slot: 4 counted
  EXPECT_EQ(r.get(id_n(100))->status, TaskState::Admitted);
  ASSERT_TRUE(r.cancel(id_n(11)));  // busy is at 4: "other" goes first
  EXPECT_EQ(r.get(id_n(101))->status, TaskState::Queued);
  EXPECT_EQ(r.get(id_n(102))->status, TaskState::Admitted);
  auto snap = r.snapshot();
  EXPECT_EQ(snap.client_counts.at("busy"), 4u);
  EXPECT_EQ(snap.waiting_queue, std::vector<std::string>{id_n(101).str()});
  ASSERT_TRUE(r.move(id_n(0), TaskState::Cancelled));  // busy frees one: its own waiter runs
  EXPECT_EQ(r.get(id_n(101))->status, TaskState::Admitted);
  EXPECT_EQ(r.snapshot().client_counts.at("busy"), 4u);
}

TEST_F(RegistryTest, ErrorTextTravelsWithTheNextStateChangeOnly) {
  ASSERT_TRUE(r.submit(id_n(1), origin_of("a")));
  ASSERT_TRUE(r.move(id_n(1), TaskState::Running));
  std::size_t before = r.journal().size();
  // The text is only stored here, which journals nothing; the move to Failed then carries it, so
  // the error has to be set first.
  ASSERT_TRUE(r.error(id_n(1), "boom"));
  EXPECT_EQ(r.journal().size(), before);
  ASSERT_TRUE(r.move(id_n(1), TaskState::Failed));
  auto j = r.journal();
  ASSERT_EQ(j.size(), before + 1);
  EXPECT_EQ(j.back().event, (ActivityEvent{ActivityEvent::StateChange{TaskState::Failed, "boom"}}));
  auto again = r.move(id_n(1), TaskState::Running);
  EXPECT_EQ(again.error().to_string(), "invalid task transition from failed to running");
  EXPECT_EQ(r.journal().size(), before + 1);
  EXPECT_EQ(r.error(id_n(7), "x").error().to_string(), "task not found: " + id_n(7).str());
}

TEST_F(RegistryTest, CancelWakesTheHolderOfTheToken) {
  ASSERT_TRUE(r.submit(id_n(1), origin_of("a")));
  ASSERT_TRUE(r.move(id_n(1), TaskState::Running));
  auto token = r.token(id_n(1));
  ASSERT_TRUE(token);
  bool woke = false;
  // Token and flag are parameters, not captures: parameters are kept in the coroutine's frame,
  // while captures live in the lambda object, a temporary gone before the waiter resumes. The flag
  // itself is a local of the test, so the waiter must finish before the test returns.
  asio::co_spawn(rt->executor(), [](runtime::CancellationToken t, bool& woke) -> asio::awaitable<void> {
    co_await t.cancelled();
    woke = true;
  }(*token, woke), asio::detached);
  ASSERT_TRUE(r.cancel(id_n(1)));
  EXPECT_TRUE(token->is_cancelled());
  testing::run(*rt, []() -> asio::awaitable<void> { co_return; }());  // lets the waiter run
  EXPECT_TRUE(woke);
  EXPECT_EQ(r.get(id_n(1))->status, TaskState::Cancelled);
  EXPECT_EQ(r.cancel(id_n(1)).error().to_string(),
            "invalid task transition from cancelled to cancelled");
  EXPECT_EQ(r.cancel(id_n(99)).error().to_string(), "task not found: " + id_n(99).str());
  auto j = r.journal();
  EXPECT_EQ(events_of(j), (std::vector<std::string>{"created", "state_change", "state_change"}));
}

TEST_F(RegistryTest, ProgressIsCreatedWithUnitItems) {
  ASSERT_TRUE(r.submit(id_n(1), origin_of("a")));
  ASSERT_TRUE(r.progress(id_n(1), 5, std::nullopt));
  EXPECT_EQ(r.get(id_n(1))->progress, (TaskProgress{5, std::nullopt, ProgressUnit::Items}));
  ASSERT_TRUE(r.progress(id_n(1), 7, 10));
  EXPECT_EQ(r.get(id_n(1))->progress, (TaskProgress{7, 10, ProgressUnit::Items}));
  ASSERT_TRUE(r.phase(id_n(1), "executing"));
  EXPECT_EQ(r.get(id_n(1))->phase, "executing");
  auto j = r.journal();
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[1].event, (ActivityEvent{ActivityEvent::Progress{5, std::nullopt, "items"}}));
  EXPECT_EQ(j[2].event, (ActivityEvent{ActivityEvent::Progress{7, 10, "items"}}));
  EXPECT_EQ(j[3].event, ActivityEvent{ActivityEvent::PhaseChange{"executing"}});
  EXPECT_FALSE(r.phase(id_n(2), "x"));
  EXPECT_FALSE(r.progress(id_n(2), 1, std::nullopt));
}

TEST_F(RegistryTest, JournalRingAndReadEdges) {
  for (int i = 0; i < 10; ++i) r.record(id_n(1), ActivityEvent{ActivityEvent::PhaseChange{"p"}});
  // Numbers start at 0, so the ten entries are 0 to 9. since_seq itself is left out and the limit
  // keeps the newest: 6 to 9 qualify, and 8 and 9 remain.
  auto two = r.journal({.since_seq = 5, .limit = 2});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].seq, 8u);
  EXPECT_EQ(two[1].seq, 9u);
  EXPECT_TRUE(r.journal({.since_seq = 9}).empty());
  EXPECT_TRUE(r.journal({.limit = 0}).empty());
  EXPECT_EQ(r.journal().size(), 10u);
  // This makes 10,001 entries, one more than the ring holds: entry 0 drops out and the others keep
  // their numbers. A read without a limit gives the newest 500, so 9,501 to 10,000.
  for (int i = 10; i < 10'001; ++i) r.record(id_n(1), ActivityEvent{ActivityEvent::PhaseChange{"p"}});
  auto all = r.journal({.limit = 20'000});
  ASSERT_EQ(all.size(), 10'000u);
  EXPECT_EQ(all.front().seq, 1u);
  EXPECT_EQ(all.back().seq, 10'000u);
  EXPECT_EQ(r.journal().size(), 500u);
  EXPECT_EQ(r.journal().front().seq, 9'501u);
}

TEST_F(RegistryTest, JournalWorkspaceFilterNeedsATaskWithThatWorkspace) {
  ASSERT_TRUE(r.submit(id_n(1), origin_of("a"), "urn:zinq:workspace:w"));
  ASSERT_TRUE(r.submit(id_n(2), origin_of("b")));
  ASSERT_TRUE(r.submit(id_n(3), origin_of("c"), "urn:zinq:workspace:v"));
  // An entry is accepted for an id without a task, but it has no workspace to match and must not
  // pass the filter.
  r.record(id_n(9), ActivityEvent{ActivityEvent::PhaseChange{"unknown task"}});
  auto j = r.journal({.workspace_id = "urn:zinq:workspace:w"});
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].task_id, id_n(1).str());
  EXPECT_EQ(j[0].event, (ActivityEvent{ActivityEvent::Created{TaskKind::Query, TaskVisibility::User,
                                                              "a", "urn:zinq:workspace:w"}}));
}

TEST_F(RegistryTest, FinishedRecordsAreEvictedByCountAndAge) {
  TaskRegistry small{RegistryOptions{.max_finished_tasks = 3, .clock = clock.fn()}};
  testing::SyncRegistry s{*rt, small};
  // Each task ends before the next begins, so client a stays under its limit. The clock stands
  // still, so only the count evicts: of five finished records the last three, 2 to 4, stay.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(s.submit(id_n(i), origin_of("a")));
    ASSERT_TRUE(s.move(id_n(i), TaskState::Running));
    ASSERT_TRUE(s.move(id_n(i), TaskState::Done));
  }
  ASSERT_TRUE(s.submit(id_n(10), origin_of("a")));  // never ends: never evicted
  EXPECT_FALSE(s.get(id_n(0)));
  EXPECT_FALSE(s.get(id_n(1)));
  EXPECT_TRUE(s.get(id_n(2)));
  EXPECT_EQ(s.list().size(), 4u);
  // Exactly an hour already counts as old, so 2 to 4 go while 10 and 11 remain.
  clock.now->fetch_add(3'600'000);
  ASSERT_TRUE(s.submit(id_n(11), origin_of("b")));  // any write evicts what is an hour old
  auto left = s.list();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_FALSE(s.get(id_n(4)));
  EXPECT_TRUE(s.get(id_n(10)));
}

TEST_F(RegistryTest, ListFilters) {
  ASSERT_TRUE(r.submit(id_n(1), origin_of("did:key:zA"), "w", TaskKind::Query));
  ASSERT_TRUE(r.submit(id_n(2), origin_of(""), std::nullopt, TaskKind::Update));
  ASSERT_TRUE(r.submit(id_n(3), origin_of("did:key:zB"), "w", TaskKind::Query));
  ASSERT_TRUE(r.move(id_n(3), TaskState::Running));
  auto ids = [](const std::vector<TaskInfo>& v) {
    std::set<std::string> s;
    for (const auto& t : v) s.insert(t.id);
    return s;
  };
  EXPECT_EQ(r.list().size(), 3u);
  EXPECT_EQ(ids(r.list({.status = TaskState::Running})), std::set<std::string>{id_n(3).str()});
  EXPECT_EQ(ids(r.list({.caller_did = "did:key:zA"})), std::set<std::string>{id_n(1).str()});
  EXPECT_EQ(ids(r.list({.workspace_id = "w"})), (std::set<std::string>{id_n(1).str(), id_n(3).str()}));
  EXPECT_TRUE(r.list({.kind = TaskKind::Import}).empty());
  // Both fields must match; matching either would also return task 1, a Query that is not running.
  EXPECT_EQ(ids(r.list({.status = TaskState::Running, .kind = TaskKind::Query})),
            std::set<std::string>{id_n(3).str()});
}

}  // namespace
}  // namespace zinq::task
