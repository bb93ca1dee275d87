// The registry against a small reference registry: both run the same random operation
// sequences (single-threaded, on one hand-moved clock, with small limits so that every limit,
// the ring, eviction and id reuse are met often), and every answer, every record, the
// admission counts, the queue, the tokens and the journal must be equal after each step.
#include "zinq/task/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>

#include "support.hpp"

namespace zinq::task {
namespace {

using testing::id_n;

// The reference: plain containers, the rules written out once more, nothing shared with the
// registry but the record types, the transition table and the error type.
class Reference {
 public:
  Reference(AdmissionLimits limits, std::size_t journal_capacity, std::size_t max_finished,
            std::uint64_t retention)
      : lim_(limits), cap_(journal_capacity), max_finished_(max_finished), retention_(retention) {}

  // The test sets this and the registry's clock to the same value before each operation.
  std::uint64_t now = 1'000;

  // Both limits are checked before anything changes, so a refused submission leaves no trace, not
  // even a journal entry. The client limit comes first and decides the error when both are
  // exceeded.
  std::expected<TaskInfo, TaskError> submit(const std::string& id, const TaskOrigin& origin,
                                            const std::optional<std::string>& ws, TaskKind kind) {
    const std::string key = origin.caller ? *origin.caller : origin.entrypoint;
    // Asks count() first because operator[] would insert a zero entry, and the snapshot would then
    // differ from the registry's.
    std::uint32_t active = counts_.count(key) ? counts_[key] : 0;
    if (active >= lim_.max_per_client) {
      return std::unexpected(TaskError::PerClientLimitExceeded{active, lim_.max_per_client, key});
    }
    // Decided before a task with the same id gives back its slot, so a resubmission can be queued
    // although the old task is about to free a place.
    bool run_now = running_ < lim_.max_running;
    if (!run_now && queue_.size() >= lim_.max_queue_depth) {
      return std::unexpected(TaskError::QueueFull{queue_.size(), lim_.max_queue_depth});
    }
    // Reusing an id removes what the old task left behind. Were its entry in finished_ kept,
    // eviction would later erase the new task under the same id.
    if (auto old = tasks_.find(id); old != tasks_.end()) {
      if (old->second.slot) release(old->second.key);
      std::erase(queue_, id);
      std::erase_if(finished_, [&](const auto& f) { return f.first == id; });
    }
    Task t;
    t.info.id = id;
    t.info.kind = kind;
    t.info.status = run_now ? TaskState::Admitted : TaskState::Queued;
    t.info.timestamps.created_at = now;
    t.info.origin = origin;
    t.info.workspace_id = ws;
    t.key = key;
    t.slot = run_now;
    t.token = true;
    if (run_now) {
      ++running_;
      ++counts_[key];
    } else {
      queue_.push_back(id);
    }
    bool replaced = tasks_.count(id) != 0;
    tasks_[id] = t;
    // The replaced task may have freed a slot, which goes to the first eligible task in the queue,
    // possibly the new one.
    if (replaced) promote();
    evict();
    log(id, ActivityEvent::Created{kind, TaskVisibility::User, key, ws});
    // The local copy still has the status decided above, even if promote() has since admitted the
    // stored task.
    return t.info;
  }

  std::expected<void, TaskError> move(const std::string& id, TaskState to) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::unexpected(TaskError::NotFound{id});
    Task& t = it->second;
    TaskState from = t.info.status;
    if (!transition_allowed(from, to)) {
      return std::unexpected(TaskError::InvalidTransition{std::string(task_state_name(from)),
                                                          std::string(task_state_name(to))});
    }
    t.info.status = to;
    // Covers cancelling a waiting task as well as running it directly. Neither touches a slot,
    // because a queued task holds none.
    if (from == TaskState::Queued) std::erase(queue_, id);
    if (to == TaskState::Running) t.info.timestamps.started_at = now;
    // An admitted task gives up its slot and joins the back of the queue. If no one ahead can use
    // the slot, promote() may admit it again at once; the journal still records the move to
    // Queued.
    if (to == TaskState::Queued) {
      if (t.slot) release(t.key);
      t.slot = false;
      queue_.push_back(id);
      promote();
    }
    if (is_end_state(to)) {
      t.info.timestamps.completed_at = now;
      // The slot is released before promote() runs, so a waiting task can take it in the same
      // step.
      if (t.slot) release(t.key);
      t.slot = false;
      t.token = false;
      promote();
      finished_.push_back({id, now});
    }
    // Must come before evict(), which may erase the task that t refers to.
    log(id, ActivityEvent::StateChange{to, t.info.error});
    if (is_end_state(to)) evict();
    return {};
  }

  std::expected<void, TaskError> set_error(const std::string& id, const std::string& text) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::unexpected(TaskError::NotFound{id});
    // Writes no journal entry; the text reaches the journal with the next state change.
    it->second.info.error = text;
    return {};
  }

  std::expected<void, TaskError> phase(const std::string& id, const std::string& text) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::unexpected(TaskError::NotFound{id});
    it->second.info.phase = text;
    log(id, ActivityEvent::PhaseChange{text});
    return {};
  }

  std::expected<void, TaskError> progress(const std::string& id, std::uint64_t p,
                                          std::optional<std::uint64_t> total) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::unexpected(TaskError::NotFound{id});
    it->second.info.progress = TaskProgress{p, total, ProgressUnit::Items};
    log(id, ActivityEvent::Progress{p, total, "items"});
    return {};
  }

  // The token goes when the task ends, and an evicted or unknown task has none either.
  bool has_token(const std::string& id) const {
    auto it = tasks_.find(id);
    return it != tasks_.end() && it->second.token;
  }

  std::optional<TaskInfo> get(const std::string& id) const {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    return it->second.info;
  }

  // The filters add up, so a task must pass each one that is set. A task without a caller does not
  // match a caller filter.
  std::vector<TaskInfo> list(const TaskFilter& f) const {
    std::vector<TaskInfo> out;
    for (const auto& [id, t] : tasks_) {
      if (f.status && t.info.status != *f.status) continue;
      if (f.caller_did && t.info.origin.caller != f.caller_did) continue;
      if (f.workspace_id && t.info.workspace_id != f.workspace_id) continue;
      if (f.kind && t.info.kind != *f.kind) continue;
      out.push_back(t.info);
    }
    return out;
  }

  // Walks from the newest entry back, so a limit keeps the latest ones, then reverses to answer
  // oldest first. With entries 1 to 5 and a limit of 2 the answer is 4, 5.
  std::vector<ActivityRecord> journal(const JournalQuery& q) const {
    std::vector<ActivityRecord> out;
    for (auto it = journal_.rbegin(); it != journal_.rend() && out.size() < q.limit; ++it) {
      // The bound is exclusive: since 5 starts at 6.
      if (q.since_seq && it->seq <= *q.since_seq) continue;
      auto t = tasks_.find(it->task_id);
      // The owner is looked up in the task table, so entries of an evicted task vanish from
      // filtered answers but stay in unfiltered ones.
      if ((q.workspace_id || q.caller) && t == tasks_.end()) continue;
      if (q.workspace_id && t->second.info.workspace_id != q.workspace_id) continue;
      if (q.caller && t->second.info.origin.caller != q.caller) continue;
      out.push_back(*it);
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  RegistrySnapshot snapshot() const {
    RegistrySnapshot s;
    s.running = running_;
    s.client_counts = counts_;
    s.waiting_queue.assign(queue_.begin(), queue_.end());
    for (const auto& [id, t] : tasks_) s.tasks.push_back({t.info, t.slot});
    return s;
  }

 private:
  // key is fixed at submission so that a release is charged to the client that was counted. slot
  // says whether the task is part of running_ and counts_.
  struct Task {
    TaskInfo info;
    std::string key;
    bool slot = false;
    bool token = false;
  };

  // Call it only for a task that holds a slot, or the unsigned counts would wrap. Counts that
  // reach zero are erased so that the map lists active clients alone.
  void release(const std::string& key) {
    --running_;
    if (--counts_[key] == 0) counts_.erase(key);
  }

  // Scans from the front and passes over clients at their limit instead of stopping. With A1 and
  // B1 waiting, one free slot and client A at its limit, A1 keeps its place and B1 is admitted.
  // Promotions write no journal entry.
  void promote() {
    for (auto it = queue_.begin(); it != queue_.end() && running_ < lim_.max_running;) {
      auto t = tasks_.find(*it);
      if (t == tasks_.end() || t->second.info.status != TaskState::Queued) {
        it = queue_.erase(it);
      } else if (counts_.count(t->second.key) && counts_[t->second.key] >= lim_.max_per_client) {
        ++it;
      } else {
        t->second.info.status = TaskState::Admitted;
        t->second.slot = true;
        ++running_;
        ++counts_[t->second.key];
        it = queue_.erase(it);
      }
    }
  }

  void evict() {
    // Entries are in order of completion, so the scan can stop at the first one that stays. With a
    // retention of 200, a task finished at 1000 is still there at 1199 and gone at 1200.
    while (!finished_.empty() &&
           (finished_.size() > max_finished_ || now - finished_.front().second >= retention_)) {
      tasks_.erase(finished_.front().first);
      finished_.pop_front();
    }
  }

  template <class E>
  void log(const std::string& id, E event) {
    // Numbers keep rising when the ring drops entries: with room for 40, the 41st record has
    // number 40 and the oldest left is 1.
    journal_.push_back(ActivityRecord{id, ActivityEvent{std::move(event)}, now, seq_++});
    if (journal_.size() > cap_) journal_.pop_front();
  }

  AdmissionLimits lim_;
  std::size_t cap_, max_finished_;
  std::uint64_t retention_;
  std::map<std::string, Task> tasks_;
  std::deque<std::string> queue_;
  std::map<std::string, std::uint32_t> counts_;
  // Counts tasks that hold a slot, which they get on admission, not tasks in the state Running.
  std::uint32_t running_ = 0;
  std::deque<std::pair<std::string, std::uint64_t>> finished_;
  std::deque<ActivityRecord> journal_;
  std::uint64_t seq_ = 0;
};

std::vector<TaskInfo> sorted(std::vector<TaskInfo> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return v;
}

// Tasks are sorted before comparing because their order carries no meaning, while the waiting
// queue is compared as it stands, since its order decides who is admitted next.
void expect_same(RegistrySnapshot ours, RegistrySnapshot theirs, const std::string& where) {
  auto by_id = [](const auto& a, const auto& b) { return a.info.id < b.info.id; };
  std::sort(ours.tasks.begin(), ours.tasks.end(), by_id);
  std::sort(theirs.tasks.begin(), theirs.tasks.end(), by_id);
  EXPECT_EQ(ours.running, theirs.running) << where;
  EXPECT_EQ(ours.client_counts, theirs.client_counts) << where;
  EXPECT_EQ(ours.waiting_queue, theirs.waiting_queue) << where;
  // Ends the function on a mismatch, so the loop below cannot index past the shorter list.
  ASSERT_EQ(ours.tasks.size(), theirs.tasks.size()) << where;
  for (std::size_t i = 0; i < ours.tasks.size(); ++i) {
    EXPECT_EQ(ours.tasks[i].info, theirs.tasks[i].info) << where << ", " << ours.tasks[i].info.id;
    EXPECT_EQ(ours.tasks[i].holds_slot, theirs.tasks[i].holds_slot) << where;
  }
}

TEST(Model, RandomSequencesAgreeWithTheReference) {
  constexpr AdmissionLimits kLimits{3, 2, 4};
  constexpr std::size_t kJournal = 40, kMaxFinished = 6;
  constexpr std::uint64_t kRetention = 200;
  constexpr int kIds = 24, kSteps = 1500;
  // The two empty entries stand for submissions without a caller, about a third of them, which are
  // then counted under their entrypoint.
  const char* callers[] = {"did:key:zA", "did:key:zB", "did:key:zC", "did:key:zD", "", ""};
  const char* entrypoints[] = {"sparql", "graph-store"};
  const std::optional<std::string> workspaces[] = {std::nullopt, "w1", "w2"};
  const TaskKind kinds[] = {TaskKind::Query, TaskKind::Update, TaskKind::Import};
  const TaskState states[] = {TaskState::Admitted, TaskState::Queued, TaskState::Running,
                              TaskState::Done, TaskState::Failed, TaskState::Cancelled};
  auto rt = runtime::Runtime::current_thread();

  // The seeds are fixed and mt19937 yields the same numbers everywhere, so a failing step can be
  // reproduced.
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing::ManualClock clock;
    TaskRegistry reg{RegistryOptions{.limits = kLimits, .journal_capacity = kJournal,
                                     .max_finished_tasks = kMaxFinished,
                                     .finished_retention_ms = kRetention, .clock = clock.fn()}};
    testing::SyncRegistry ours{*rt, reg};
    Reference ref(kLimits, kJournal, kMaxFinished, kRetention);
    std::mt19937 rng(seed);
    for (int step = 0; step < kSteps; ++step) {
      const std::string where = "step " + std::to_string(step);
      // Advances 0 to 24 ms, about 12 on average, so a retention of 200 runs out after some 17
      // steps.
      ref.now += rng() % 25;
      clock.now->store(ref.now);
      const TaskId id = id_n(1 + rng() % kIds);
      const std::string text = id.str();
      // Of ten equally likely values, three submit, two move to a random state, one each cancels,
      // sets an error, a phase or progress, and the last one queries.
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {
          TaskOrigin o;
          if (const char* c = callers[rng() % 6]; *c) o.caller = c;
          o.entrypoint = entrypoints[rng() % 2];
          auto ws = workspaces[rng() % 3];
          TaskKind kind = kinds[rng() % 3];
          EXPECT_EQ(ours.submit(id, o, ws, kind), ref.submit(text, o, ws, kind)) << where;
          break;
        }
        case 3:
        case 4: {
          // Picks from all six states without regard to the current one, so refused transitions
          // are compared too.
          TaskState to = states[rng() % 6];
          EXPECT_EQ(ours.move(id, to), ref.move(text, to)) << where;
          break;
        }
        case 5:
          // The reference has no cancel of its own: cancelling must equal a plain move to
          // Cancelled, errors included.
          EXPECT_EQ(ours.cancel(id), ref.move(text, TaskState::Cancelled)) << where;
          break;
        case 6: {
          std::string t = "e" + std::to_string(rng() % 3);
          EXPECT_EQ(ours.error(id, t), ref.set_error(text, t)) << where;
          break;
        }
        case 7: {
          std::string p = "p" + std::to_string(rng() % 3);
          EXPECT_EQ(ours.phase(id, p), ref.phase(text, p)) << where;
          break;
        }
        case 8: {
          std::optional<std::uint64_t> total;
          if (rng() % 2) total = rng() % 50;
          std::uint64_t p = rng() % 50;
          EXPECT_EQ(ours.progress(id, p, total), ref.progress(text, p, total)) << where;
          break;
        }
        default: {
          TaskFilter f;
          if (rng() % 2) f.status = states[rng() % 6];
          if (rng() % 3 == 0) f.caller_did = callers[rng() % 4];
          if (rng() % 3 == 0) f.workspace_id = workspaces[1 + rng() % 2];
          if (rng() % 3 == 0) f.kind = kinds[rng() % 3];
          // Sorted on both sides, since the order of a listing is not part of the comparison.
          EXPECT_EQ(sorted(ours.list(f)), sorted(ref.list(f))) << where;
          JournalQuery q;
          if (rng() % 2) q.since_seq = rng() % 200;
          if (rng() % 3 == 0) q.workspace_id = workspaces[1 + rng() % 2];
          if (rng() % 3 == 0) q.caller = callers[rng() % 4];
          // Can be 0, which must give an empty answer, and stays below the 40 entries the ring
          // holds.
          q.limit = rng() % 30;
          EXPECT_EQ(ours.journal(q), ref.journal(q)) << where;
          EXPECT_EQ(ours.get(id), ref.get(text)) << where;
        }
      }
      EXPECT_EQ(ours.token(id).has_value(), ref.has_token(text)) << where;
      expect_same(ours.snapshot(), ref.snapshot(), where);
      // The limit lies far above the journal's capacity of 40, so the whole ring is compared.
      EXPECT_EQ(ours.journal({.limit = 1000}), ref.journal({.limit = 1000})) << where;
      // Also ends the remaining seeds, because later differences would mostly follow from the
      // first.
      if (::testing::Test::HasFailure()) return;  // the first difference says enough
    }
  }
}

}  // namespace
}  // namespace zinq::task
