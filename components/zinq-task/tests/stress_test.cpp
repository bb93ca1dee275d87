// Concurrency stress, meant for ThreadSanitizer too (make check-tsan): 10,000 submit,
// transition, cancel, phase, progress and token calls from 8 threads over 32 client keys on
// shared task ids, with the registry's invariants checked on sampled snapshots while the calls
// run and again at the end. A deadlock shows as a hang that the test runner's timeout reports.
#include "zinq/task/registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <random>
#include <set>

#include "support.hpp"
#include "zinq/runtime/spawn.hpp"

namespace zinq::task {
namespace {

using testing::id_n;

// Lets worker coroutines fire random calls at one registry while a sampler checks snapshots of it.
// A successful submission puts its number in a shared pool, from which the other operations draw
// their target, so workers keep meeting on the same tasks. The sampler runs until the count of
// remaining workers reaches zero and then takes one last snapshot. Once all are joined, the test
// reads the journal and replays each task's state changes against the transition table.
constexpr int kWorkers = 8;
constexpr int kOpsPerWorker = 1250;  // 10,000 in all
constexpr int kClients = 32;
constexpr std::size_t kPool = 512;   // shared slots of recently submitted task numbers

struct Shared {
  // Ten times the number of calls, so that the ring keeps the whole run: if early entries dropped
  // out, the numbers would not begin at 0 and the final count would fail.
  TaskRegistry reg{RegistryOptions{.journal_capacity = 100'000}};
  std::array<std::atomic<std::uint64_t>, kPool> pool{};  // 0: empty
  std::atomic<std::uint64_t> next_number{1};
  std::atomic<int> workers_left{kWorkers};
  std::set<std::string> seen_finished;  // touched by the sampler only
  std::vector<std::string> failures;    // touched by the sampler only
  int samples = 0;
};

TaskId pick(Shared& s, std::mt19937& rng) {
  // At most 10,000 numbers are handed out, so 999,999 never belongs to a task. Relaxed order is
  // enough, as the number is only an id and no other data is read through it.
  std::uint64_t n = s.pool[rng() % kPool].load(std::memory_order_relaxed);
  return id_n(n == 0 ? 999'999 : n);  // an empty slot names an unknown task
}

asio::awaitable<void> one_op(Shared& s, std::mt19937& rng) {
  // The thresholds are cumulative: 30 of 100 rolls submit, 35 move, 10 cancel, 10 set a phase, 8
  // progress, 4 an error and 3 fetch a token. Results are discarded outside submission, because
  // refusals are expected.
  const unsigned roll = rng() % 100;
  if (roll < 30) {
    std::uint64_t n = s.next_number.fetch_add(1);
    TaskOrigin origin;
    origin.caller = "did:key:client" + std::to_string(rng() % kClients);
    origin.entrypoint = "stress";
    auto r = co_await s.reg.submit_task(id_n(n), std::move(origin), std::nullopt, TaskKind::Query);
    // Number 513 overwrites number 1, since both map to slot 1, so targets stay recent; a refused
    // number is never stored.
    if (r) s.pool[n % kPool].store(n, std::memory_order_relaxed);
  } else if (roll < 65) {
    static constexpr TaskState targets[] = {TaskState::Queued, TaskState::Running,
                                            TaskState::Running, TaskState::Done,
                                            TaskState::Failed, TaskState::Admitted};
    (void)co_await s.reg.transition_task_state(pick(s, rng), targets[rng() % 6]);
  } else if (roll < 75) {
    (void)co_await s.reg.cancel_task(pick(s, rng));
  } else if (roll < 85) {
    (void)co_await s.reg.set_task_phase(pick(s, rng), "phase" + std::to_string(rng() % 4));
  } else if (roll < 93) {
    (void)co_await s.reg.update_task_progress(pick(s, rng), rng() % 100, std::nullopt);
  } else if (roll < 97) {
    (void)co_await s.reg.set_task_error(pick(s, rng), "error");
  } else {
    (void)co_await s.reg.task_cancel_token(pick(s, rng));
  }
}

asio::awaitable<void> worker(Shared& s, unsigned seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < kOpsPerWorker; ++i) co_await one_op(s, rng);
  s.workers_left.fetch_sub(1);
}

void check(Shared& s, const RegistrySnapshot& snap, const AdmissionLimits& limits) {
  auto fail = [&](std::string what) {
    if (s.failures.size() < 20) s.failures.push_back(std::move(what));
  };
  if (snap.running > limits.max_running) fail("running " + std::to_string(snap.running));
  std::map<std::string, std::uint32_t> recount;
  std::uint32_t held = 0;
  std::set<std::string> queued;
  for (const auto& e : snap.tasks) {
    const TaskInfo& t = e.info;
    if (e.holds_slot) {
      ++held;
      ++recount[task_client_key(t.origin)];
      // The reverse is not demanded: a task moved from Queued straight to Running runs without a
      // slot.
      if (t.status != TaskState::Admitted && t.status != TaskState::Running) {
        fail(t.id + " holds a slot while " + std::string(task_state_name(t.status)));
      }
    }
    if (t.status == TaskState::Queued) queued.insert(t.id);
    if (is_end_state(t.status)) {
      s.seen_finished.insert(t.id);
    } else if (s.seen_finished.count(t.id) != 0) {
      fail(t.id + " came back as " + std::string(task_state_name(t.status)));
    }
  }
  if (held != snap.running) fail("running " + std::to_string(snap.running) + " but " +
                                 std::to_string(held) + " slots held");
  // The recount holds no zero entries, so a client left in the registry's map with a count of 0 is
  // caught as well.
  if (recount != snap.client_counts) fail("client counts differ from the recount");
  for (const auto& [client, n] : snap.client_counts) {
    if (n > limits.max_per_client) fail(client + " counts " + std::to_string(n));
  }
  std::set<std::string> in_queue(snap.waiting_queue.begin(), snap.waiting_queue.end());
  // The set drops duplicates, so a smaller size means an id stood in the queue more than once.
  if (in_queue.size() != snap.waiting_queue.size()) fail("an id is queued twice");
  if (in_queue != queued) fail("the queue differs from the queued records");
}

asio::awaitable<void> sample_once(Shared& s) {
  RegistrySnapshot snap = co_await s.reg.snapshot();
  check(s, snap, s.reg.limits());
  ++s.samples;
}

asio::awaitable<void> sampler(Shared& s) {
  while (s.workers_left.load() > 0) co_await sample_once(s);
  co_await sample_once(s);
}

// A task's state changes, in sequence order, follow the transition table from its submission
// (admitted or queued; promotion from queued to admitted is not journalled).
bool replays(const std::vector<TaskState>& moves) {
  TaskState at = TaskState::Queued;
  for (TaskState to : moves) {
    // A silent promotion may lie between two entries, so a move from Queued also passes if
    // Admitted would allow it. Failed followed by Running returns false, because the table has no
    // such move.
    if (!transition_allowed(at, to) &&
        !(at == TaskState::Queued && transition_allowed(TaskState::Admitted, to))) {
      return false;
    }
    at = to;
  }
  return true;
}

TEST(Stress, ConcurrentCallsKeepTheRegistryConsistent) {
  runtime::Runtime rt(kWorkers);
  auto shared = std::make_unique<Shared>();
  Shared& s = *shared;
  auto sampling = runtime::spawn(rt.executor(), sampler(s));
  std::vector<runtime::JoinHandle<void>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(runtime::spawn(rt.executor(), worker(s, 1000 + w)));
  }
  // The joins come before reading `failures` and `samples`, which have no lock of their own.
  for (auto& w : workers) ASSERT_TRUE(w.blocking_join());
  ASSERT_TRUE(sampling.blocking_join());
  EXPECT_GE(s.samples, 1);
  for (const auto& f : s.failures) ADD_FAILURE() << f;

  auto journal = testing::run(rt, s.reg.read_task_journal({.limit = 1'000'000}));
  std::set<std::uint64_t> seqs;
  std::map<std::string, std::vector<std::pair<std::uint64_t, TaskState>>> moves;
  std::set<std::string> created;
  for (const auto& r : journal) {
    EXPECT_TRUE(seqs.insert(r.seq).second) << "seq " << r.seq << " twice";
    if (std::holds_alternative<ActivityEvent::Created>(r.event.value)) created.insert(r.task_id);
    if (const auto* c = std::get_if<ActivityEvent::StateChange>(&r.event.value)) {
      moves[r.task_id].push_back({r.seq, c->new_status});
    }
  }
  EXPECT_EQ(seqs.size(), journal.size());
  // The numbers are distinct, so a highest one of n - 1 among n leaves no gap: three numbers up to
  // 2 must be 0, 1 and 2.
  EXPECT_EQ(*seqs.rbegin() + 1, journal.size());  // 0 .. n-1, nothing lost
  std::size_t finished = 0;
  for (auto& [id, list] : moves) {
    EXPECT_EQ(created.count(id), 1u) << id;
    std::sort(list.begin(), list.end());
    std::vector<TaskState> states;
    for (const auto& m : list) states.push_back(m.second);
    EXPECT_TRUE(replays(states)) << id;
    if (is_end_state(states.back())) ++finished;
  }
  EXPECT_GT(finished, 100u);  // the mix did drive many tasks to their end
}

}  // namespace
}  // namespace zinq::task
