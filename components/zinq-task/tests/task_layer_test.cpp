// The task context layer: which task a logged phase or progress event updates, and that
// formatted values and events logged before a registry is installed change nothing.
#include "zinq/task/task_layer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support.hpp"
#include "zinq/runtime/task_context.hpp"
#include "zinq/telemetry/capture.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::task {
namespace {

using telemetry::LogLevel;
using testing::id_n;
using testing::origin_of;

// Member order matters. The SyncRegistry refers to the runtime and the registry, and the layer is
// built on the slot, so these come first. Destruction runs in reverse: the task layer leaves the
// logging stack before the slot, the registry and the runtime go away.
class TaskLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs with the layer already active but no registry installed; each test decides when to
    // install one. A failed submission here keeps the test body from running.
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(r.submit(id_n(i), origin_of("c" + std::to_string(i))));
  }
  // Waits until every update job started so far has finished.
  void settle() {
    // Gives up after 5000 sleeps of at least 1 ms, about five seconds or more. The wait is only
    // meaningful if a job counts as started by the time the log call returns; otherwise the two
    // counts could match too early.
    for (int i = 0; i < 5000 && slot.jobs_finished() < slot.jobs_started(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(slot.jobs_finished(), slot.jobs_started());
  }
  // Dereferences the lookup without a check, so n must be one of the submitted tasks, 1 to 3.
  std::optional<std::string> phase_of(int n) { return r.get(id_n(n))->phase; }

  runtime::Runtime rt{2};
  std::shared_ptr<TaskRegistry> reg = std::make_shared<TaskRegistry>();
  testing::SyncRegistry r{rt, *reg};
  InstalledRegistry slot;
  telemetry::LogCapture capture{"trace"};  // a filtered layer, so events reach the task layer
  telemetry::ScopedLayer layer{std::make_shared<TaskLayer>(slot)};
};

TEST_F(TaskLayerTest, NothingChangesBeforeARegistryIsInstalled) {
  const std::string id = id_n(1).str();
  ZINQ_INFO("zinq_task", "phase", field("task.id", id), field("task.phase", "early"));
  // Checked without waiting: an event that finds no registry must not start a job at all.
  EXPECT_EQ(slot.jobs_started(), 0u);
  ASSERT_TRUE(slot.install(reg, rt.executor()));
  EXPECT_FALSE(slot.install(std::make_shared<TaskRegistry>(), rt.executor()));  // first stays
  EXPECT_EQ(slot.registry(), reg);
  settle();
  // The early event is dropped, not kept and replayed once a registry arrives.
  EXPECT_EQ(phase_of(1), std::nullopt);
  EXPECT_EQ(r.journal().size(), 3u);  // the three submissions only
  ZINQ_INFO("zinq_task", "phase", field("task.id", id), field("task.phase", "late"));
  settle();
  EXPECT_EQ(phase_of(1), "late");
  // A phase update both changes the task and appends a journal record, which is the newest and so
  // comes last.
  EXPECT_EQ(r.journal().back().event, (ActivityEvent{ActivityEvent::PhaseChange{"late"}}));
}

TEST_F(TaskLayerTest, TheTaskComesFromTheEventTheInnermostSpanOrTheScope) {
  ASSERT_TRUE(slot.install(reg, rt.executor()));
  const std::string one = id_n(1).str(), two = id_n(2).str(), three = id_n(3).str();
  struct Case {
    const char* name;
    std::function<void(const std::string& phase)> log;
    int updated;  // the task whose phase changes; 0: none
  };
  const Case cases[] = {
      {"own id",
       [&](const std::string& p) {
         // No span or scope is open here, so the event's own id is the only source.
         ZINQ_INFO("zinq_task", "p", field("task.id", two), field("task.phase", p));
       },
       2},
      {"span id",
       [&](const std::string& p) {
         auto s = ZINQ_SPAN(LogLevel::Info, "zinq_task", "work", field("task.id", one));
         // The guard needs a name: the span is current only while it lives, and a discarded
         // temporary would leave the span before the event is logged.
         auto e = s.enter();
         ZINQ_INFO("zinq_task", "p", field("task.phase", p));
       },
       1},
      {"inner span wins",
       [&](const std::string& p) {
         auto outer = ZINQ_SPAN(LogLevel::Info, "zinq_task", "outer", field("task.id", one));
         auto eo = outer.enter();
         auto inner = ZINQ_SPAN(LogLevel::Info, "zinq_task", "inner", field("task.id", three));
         auto ei = inner.enter();
         ZINQ_INFO("zinq_task", "p", field("task.phase", p));
       },
       3},
      {"span without id passes to its parent",
       [&](const std::string& p) {
         auto outer = ZINQ_SPAN(LogLevel::Info, "zinq_task", "outer", field("task.id", two));
         auto eo = outer.enter();
         // This span has a field, but not task.id, so the search goes on to the outer span and
         // finds task 2.
         auto inner = ZINQ_SPAN(LogLevel::Info, "zinq_task", "inner", field("other", 1));
         auto ei = inner.enter();
         ZINQ_INFO("zinq_task", "p", field("task.phase", p));
       },
       2},
      {"invalid own id falls back to the span",
       [&](const std::string& p) {
         auto s = ZINQ_SPAN(LogLevel::Info, "zinq_task", "work", field("task.id", three));
         auto e = s.enter();
         // XYZ is not 16 lowercase hex digits, so the id does not parse and counts as absent
         // instead of stopping the search.
         ZINQ_INFO("zinq_task", "p", field("task.id", "urn:zinq:task:XYZ"), field("task.phase", p));
       },
       3},
      {"current_task_id scope",
       [&](const std::string& p) {
         // Sets the current task id without any span, the last source tried.
         runtime::TaskIdScope scope(one);
         ZINQ_INFO("zinq_task", "p", field("task.phase", p));
       },
       1},
      {"span beats the scope",
       [&](const std::string& p) {
         runtime::TaskIdScope scope(one);
         auto s = ZINQ_SPAN(LogLevel::Info, "zinq_task", "work", field("task.id", two));
         auto e = s.enter();
         ZINQ_INFO("zinq_task", "p", field("task.phase", p));
       },
       2},
      {"formatted id is not read",
       [&](const std::string& p) {
         // debug() records a formatted value instead of a string field, and the layer takes ids
         // and phases from string fields only, even when the text is a valid id.
         ZINQ_INFO("zinq_task", "p", debug("task.id", two), field("task.phase", p));
       },
       0},
      {"formatted phase is not read",
       [&](const std::string& p) {
         ZINQ_INFO("zinq_task", "p", field("task.id", two), debug("task.phase", p));
       },
       0},
      {"span id as a formatted value is not read",
       [&](const std::string& p) {
         auto s = ZINQ_SPAN(LogLevel::Info, "zinq_task", "work", debug("task.id", one));
         auto e = s.enter();
         ZINQ_INFO("zinq_task", "p", field("task.phase", p));
       },
       0},
      {"no id anywhere",
       [&](const std::string& p) { ZINQ_INFO("zinq_task", "p", field("task.phase", p)); }, 0},
  };
  int round = 0;
  for (const Case& c : cases) {
    // A fresh phase each round, so a value left by an earlier case cannot pass for this one's
    // update.
    const std::string phase = "phase-" + std::to_string(++round);
    // Tasks keep their phases between rounds, so the untouched ones are compared with this
    // snapshot, not with nullopt. After round 1 task 2 holds phase-1; round 2 must set task 1 to
    // phase-2 and leave task 2 as it was.
    std::optional<std::string> before[3] = {phase_of(1), phase_of(2), phase_of(3)};
    c.log(phase);
    settle();
    for (int n = 1; n <= 3; ++n) {
      EXPECT_EQ(phase_of(n), n == c.updated ? std::optional(phase) : before[n - 1])
          << c.name << ", task " << n;
    }
  }
}

TEST_F(TaskLayerTest, ProgressAndEventsThatDoNothing) {
  ASSERT_TRUE(slot.install(reg, rt.executor()));
  const std::string one = id_n(1).str();
  // A total alone is no progress: the processed count is what triggers an update, and it must be
  // an integer, so 1.5 below is ignored too.
  ZINQ_INFO("zinq_task", "total only", field("task.id", one), field("task.progress.total", 10));
  ZINQ_INFO("zinq_task", "id only", field("task.id", one));
  ZINQ_INFO("zinq_task", "float", field("task.id", one), field("task.progress.processed", 1.5));
  EXPECT_EQ(slot.jobs_started(), 0u);  // no job, no span walk for these

  // A signed 3 and an unsigned 10 are both accepted as counts.
  ZINQ_INFO("zinq_task", "both", field("task.id", one), field("task.progress.processed", 3),
            field("task.progress.total", std::uint64_t{10}));
  settle();
  EXPECT_EQ(r.get(id_n(1))->progress, (TaskProgress{3, 10, ProgressUnit::Items}));
  EXPECT_EQ(r.journal().back().event, (ActivityEvent{ActivityEvent::Progress{3, 10, "items"}}));

  // Phase first, then progress, within one event's job; a negative count is taken bit for bit.
  ZINQ_INFO("zinq_task", "phase and count", field("task.id", one), field("task.phase", "load"),
            field("task.progress.processed", std::int64_t{-1}));
  settle();
  // The limit keeps the newest records, returned oldest first, so tail[0] was written before
  // tail[1].
  auto tail = r.journal({.limit = 2});
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].event, (ActivityEvent{ActivityEvent::PhaseChange{"load"}}));
  // -1 becomes 18446744073709551615. The total is absent because this event carries none; the 10
  // of the earlier event is not carried over.
  EXPECT_EQ(tail[1].event,
            (ActivityEvent{ActivityEvent::Progress{~std::uint64_t{0}, std::nullopt, "items"}}));

  // A task the registry does not hold: the job runs and changes nothing.
  std::size_t journal_size = r.journal({.limit = 100}).size();
  // The id is well formed, so the layer cannot reject it; only the registry finds that task 77
  // does not exist.
  ZINQ_INFO("zinq_task", "unknown", field("task.id", id_n(77).str()), field("task.phase", "x"));
  settle();
  // Six records exist by now, three submissions and three updates, far below the limit of 100, so
  // an extra one would show in the count.
  EXPECT_EQ(r.journal({.limit = 100}).size(), journal_size);
  EXPECT_FALSE(r.get(id_n(77)));
}

}  // namespace
}  // namespace zinq::task
