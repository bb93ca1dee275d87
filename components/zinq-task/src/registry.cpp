/*
 * Admits tasks under limits, tracks them to an end state and journals what happens to them.
 * submit_task gives a task a slot or a place in the queue; transition_task_state moves it on, and
 * a freed slot goes to a waiting task. Changes to a record are numbered under a lock, and
 * append_record stores and broadcasts them once that lock is released. Locks nest in a fixed
 * order: admission before tokens or tasks, and journal before tasks. The admission counts, the
 * queue and the finished list change only under the admission mutex.
 */
#include "zinq/task/registry.hpp"

#include <algorithm>

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::task {

namespace {

// Takes an asynchronous lock without suspending when it is free.
#define ZINQ_TASK_LOCK(guard, expr_try, expr_wait) \
  auto guard = (expr_try);                         \
  if (!guard) guard.emplace(co_await (expr_wait))

TaskError not_found(const TaskId& id) { return TaskError::NotFound{id.str()}; }

}  // namespace

TaskRegistry::TaskRegistry(AdmissionLimits limits)
    : TaskRegistry(RegistryOptions{.limits = limits}) {}

// events_ reads options_, not the moved-from parameter, so options_ has to be declared before
// events_ in the class.
TaskRegistry::TaskRegistry(RegistryOptions options)
    : options_(std::move(options)), events_(options_.broadcast_capacity) {
  // At least one slot, because the ring positions are taken modulo this size.
  journal_.resize(std::max<std::size_t>(options_.journal_capacity, 1));
}

// Changes nothing itself; the caller must hold the admission mutex until it has acted on the
// answer, or two submissions could both take the last slot. The client count covers held slots,
// not queued tasks: with max_per_client 2, a client holding two slots is refused even when the
// queue has room.
std::expected<TaskRegistry::Decision, TaskError> TaskRegistry::admission_decision(
    const std::string& client_key) const {
  const AdmissionLimits& limits = options_.limits;
  if (admission_.shutting_down) return std::unexpected(TaskError::NodeShuttingDown{});
  auto it = admission_.client_counts.find(client_key);
  std::uint32_t active = it == admission_.client_counts.end() ? 0 : it->second;
  if (active >= limits.max_per_client) {
    return std::unexpected(
        TaskError::PerClientLimitExceeded{active, limits.max_per_client, client_key});
  }
  // Tasks may still be waiting when a slot is free, held back by their own client's limit, so a
  // newcomer can start ahead of them.
  if (admission_.running < limits.max_running) return Decision::RunNow;
  auto depth = static_cast<std::uint32_t>(admission_.waiting_queue.size());
  // With max_queue_depth 3, a third waiting task is accepted (depth 2) and a fourth is refused
  // (depth 3).
  if (depth >= limits.max_queue_depth) {
    return std::unexpected(TaskError::QueueFull{depth, limits.max_queue_depth});
  }
  return Decision::Queue;
}

void TaskRegistry::count_slot(const std::string& client_key) {
  ++admission_.running;
  ++admission_.client_counts[client_key];
}

// Undoes count_slot. Callers test holds_slot first, so that a slot is given back once. A client's
// entry goes with its last slot, which keeps idle clients out of the map.
void TaskRegistry::release_slot(const std::string& client_key) {
  if (admission_.running > 0) --admission_.running;
  auto it = admission_.client_counts.find(client_key);
  if (it == admission_.client_counts.end()) return;
  if (it->second <= 1) {
    admission_.client_counts.erase(it);
  } else {
    --it->second;
  }
}

void TaskRegistry::remove_from_queue(const TaskId& id) {
  auto& q = admission_.waiting_queue;
  auto it = std::find(q.begin(), q.end(), id);
  if (it != q.end()) q.erase(it);
}

// Fills free slots from the queue, oldest first, passing over ids that are no longer queued
// (dropped) and tasks whose client is at its own limit (they keep their place).
void TaskRegistry::promote_queued_tasks() {
  // Needs the admission mutex and the task map's write lock, as it changes both. With max_running
  // 3, two slots held and A, B waiting, where A's client is at its limit, B is admitted and A
  // stays at the front.
  auto& q = admission_.waiting_queue;
  auto it = q.begin();
  while (admission_.running < options_.limits.max_running && it != q.end()) {
    auto found = tasks_.find(*it);
    if (found == tasks_.end() || found->second.info.status != TaskState::Queued) {
      it = q.erase(it);
      continue;
    }
    Entry& entry = found->second;
    auto count = admission_.client_counts.find(entry.client_key);
    if (count != admission_.client_counts.end() &&
        count->second >= options_.limits.max_per_client) {
      ++it;
      continue;
    }
    // Promotion only reserves the slot; a later transition to Running sets the start time.
    entry.info.status = TaskState::Admitted;
    entry.holds_slot = true;
    count_slot(entry.client_key);
    it = q.erase(it);
  }
}

// finished_ is in order of completion, so the loop can stop at the first entry that is neither
// over the count nor expired. With max_finished_tasks 100 and 101 entries, the oldest goes even if
// it ended a moment ago.
void TaskRegistry::evict_finished(std::uint64_t now_ms) {
  while (!finished_.empty()) {
    const auto& [id, completed_at] = finished_.front();
    // The first comparison keeps the unsigned subtraction from wrapping when the clock has moved
    // back. With a retention of 60000, a task completed at 1000000 expires at 1060000.
    bool expired = now_ms >= completed_at && now_ms - completed_at >= options_.finished_retention_ms;
    if (finished_.size() <= options_.max_finished_tasks && !expired) break;
    auto it = tasks_.find(id);
    if (it != tasks_.end() && is_end_state(it->second.info.status)) tasks_.erase(it);
    // Comes last because id refers into this front element.
    finished_.pop_front();
  }
}

asio::awaitable<std::expected<TaskInfo, TaskError>> TaskRegistry::submit_task(
    TaskId id, TaskOrigin origin, std::optional<std::string> workspace_id, TaskKind kind) {
  // Everything that does not depend on the admission decision is built before the lock, so
  // the admission mutex is held only for the decision and the bookkeeping.
  const std::uint64_t now_ms = now();
  std::string client_key = task_client_key(origin);
  TaskInfo record = task_record_new(id, kind, std::move(origin), now_ms);
  record.workspace_id = std::move(workspace_id);
  Entry entry{record, client_key, false};
  ActivityRecord created;
  created.task_id = id.str();
  created.event = ActivityEvent{
      ActivityEvent::Created{kind, record.visibility, client_key, record.workspace_id}};
  runtime::CancellationToken token;
  {
    ZINQ_TASK_LOCK(admission, admission_mu_.try_lock(), admission_mu_.lock());
    auto decision = admission_decision(client_key);
    if (!decision) co_return std::unexpected(std::move(decision.error()));
    // Both copies change: entry goes into the map and record is returned to the caller.
    if (*decision == Decision::Queue) entry.info.status = record.status = TaskState::Queued;
    {
      // The token is stored before the task appears in the map, so a cancel that finds a new task
      // also finds its token. A refused submission has already returned and leaves none behind.
      ZINQ_TASK_LOCK(tokens, tokens_lock_.try_write(), tokens_lock_.write());
      tokens_.insert_or_assign(id, std::move(token));
    }
    {
      ZINQ_TASK_LOCK(tasks, tasks_lock_.try_write(), tasks_lock_.write());
      auto [it, inserted] = tasks_.try_emplace(id);
      if (!inserted) {
        // A record under the same id is replaced: its bookkeeping goes with it.
        const Entry& old = it->second;
        // The old record's slot, queue place and finished entry must go before it is overwritten.
        // A finished entry left behind would count against the new task under the same id.
        if (old.holds_slot) release_slot(old.client_key);
        if (old.info.status == TaskState::Queued) remove_from_queue(id);
        if (is_end_state(old.info.status)) {
          std::erase_if(finished_, [&](const auto& f) { return f.first == id; });
        }
      }
      if (*decision == Decision::Queue) {
        admission_.waiting_queue.push_back(id);
      } else {
        count_slot(client_key);
        entry.holds_slot = true;
      }
      // Stored before promotion, which reads the status from the map; with the old record still
      // there, a newly queued id could be dropped from the queue.
      it->second = std::move(entry);
      if (!inserted) promote_queued_tasks();  // the replaced record may have freed a slot
      evict_finished(now_ms);
    }
    created.seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
    created.timestamp = now();
  }
  co_await append_record(std::move(created));
  co_return record;
}

asio::awaitable<std::expected<void, TaskError>> TaskRegistry::transition_task_state(
    TaskId id, TaskState target) {
  ActivityRecord change;
  // Starting an admitted task touches no admission state (it keeps its slot and is in no
  // queue), so that most common move needs only the task map's lock; any other case, or a
  // task that is no longer admitted by the time the lock is held, takes the full path.
  bool started = false;
  if (target == TaskState::Running) {
    ZINQ_TASK_LOCK(tasks, tasks_lock_.try_write(), tasks_lock_.write());
    auto it = tasks_.find(id);
    if (it != tasks_.end() && it->second.info.status == TaskState::Admitted) {
      TaskInfo& info = it->second.info;
      info.status = TaskState::Running;
      info.timestamps.started_at = now();
      // Numbered while the map is still locked, so the numbers of a task's state changes follow
      // the order in which they took effect.
      change = numbered(id, ActivityEvent{ActivityEvent::StateChange{target, info.error}});
      started = true;
    }
  }
  if (!started) {
    // The shortcut's lock on the map is already released here. Waiting for the admission mutex
    // while holding it would reverse the order used by submit_task and snapshot and could
    // deadlock.
    ZINQ_TASK_LOCK(admission, admission_mu_.try_lock(), admission_mu_.lock());
    ZINQ_TASK_LOCK(tasks, tasks_lock_.try_write(), tasks_lock_.write());
    auto it = tasks_.find(id);
    if (it == tasks_.end()) co_return std::unexpected(not_found(id));
    Entry& entry = it->second;
    const TaskState from = entry.info.status;
    // Refused before anything is changed: cancelling a finished task, for example, reports
    // InvalidTransition from "done" to "cancelled".
    if (!transition_allowed(from, target)) {
      co_return std::unexpected(TaskError::InvalidTransition{
          std::string(task_state_name(from)), std::string(task_state_name(target))});
    }
    const std::uint64_t now_ms = now();
    // Set before any promotion below, which drops queue entries whose status is not Queued.
    entry.info.status = target;
    if (from == TaskState::Queued) remove_from_queue(id);
    if (target == TaskState::Running) entry.info.timestamps.started_at = now_ms;
    if (target == TaskState::Queued) {
      // Back to waiting: the slot goes to the oldest waiting task, which may be this one.
      if (entry.holds_slot) {
        // Cleared before promote_queued_tasks runs, since that may hand a slot straight back to
        // this same entry and set the flag again.
        entry.holds_slot = false;
        release_slot(entry.client_key);
      }
      admission_.waiting_queue.push_back(id);
      promote_queued_tasks();
    }
    if (is_end_state(target)) {
      entry.info.timestamps.completed_at = now_ms;
      if (entry.holds_slot) {
        entry.holds_slot = false;
        release_slot(entry.client_key);
      }
      promote_queued_tasks();
      finished_.emplace_back(id, now_ms);
    }
    change = numbered(id, ActivityEvent{ActivityEvent::StateChange{target, entry.info.error}});
    // Comes after the last use of entry: with max_finished_tasks 0 the task that just ended is
    // itself evicted, and the reference would dangle.
    if (is_end_state(target)) evict_finished(now_ms);
  }
  // Only tasks that can still be cancelled keep a token; once it is erased, task_cancel_token
  // returns nullopt.
  if (is_end_state(target)) {
    ZINQ_TASK_LOCK(tokens, tokens_lock_.try_write(), tokens_lock_.write());
    tokens_.erase(id);
  }
  co_await append_record(std::move(change));
  co_return std::expected<void, TaskError>{};
}

// Signals the token first, so the work can begin to stop while the transition still waits for its
// locks. The tokens guard must end with its block, because transition_task_state takes the same
// lock for writing and would otherwise wait on it forever.
asio::awaitable<std::expected<void, TaskError>> TaskRegistry::cancel_task(TaskId id) {
  {
    ZINQ_TASK_LOCK(tokens, tokens_lock_.try_read(), tokens_lock_.read());
    auto it = tokens_.find(id);
    if (it != tokens_.end()) it->second.cancel();
  }
  co_return co_await transition_task_state(id, TaskState::Cancelled);
}

asio::awaitable<std::optional<runtime::CancellationToken>> TaskRegistry::task_cancel_token(
    TaskId id) {
  ZINQ_TASK_LOCK(tokens, tokens_lock_.try_read(), tokens_lock_.read());
  auto it = tokens_.find(id);
  if (it == tokens_.end()) co_return std::nullopt;
  co_return it->second;
}

// Writes no journal record. The message travels in the next StateChange, so it has to be set
// before the task is moved to Failed for that record to carry it.
asio::awaitable<std::expected<void, TaskError>> TaskRegistry::set_task_error(
    TaskId id, std::string message) {
  ZINQ_TASK_LOCK(tasks, tasks_lock_.try_write(), tasks_lock_.write());
  auto it = tasks_.find(id);
  if (it == tasks_.end()) co_return std::unexpected(not_found(id));
  it->second.info.error = std::move(message);
  co_return std::expected<void, TaskError>{};
}

asio::awaitable<std::expected<void, TaskError>> TaskRegistry::set_task_phase(
    TaskId id, std::string phase) {
  ActivityRecord change;
  {
    ZINQ_TASK_LOCK(tasks, tasks_lock_.try_write(), tasks_lock_.write());
    auto it = tasks_.find(id);
    if (it == tasks_.end()) co_return std::unexpected(not_found(id));
    it->second.info.phase = phase;
    change = numbered(id, ActivityEvent{ActivityEvent::PhaseChange{std::move(phase)}});
  }
  co_await append_record(std::move(change));
  co_return std::expected<void, TaskError>{};
}

asio::awaitable<std::expected<void, TaskError>> TaskRegistry::update_task_progress(
    TaskId id, std::uint64_t processed, std::optional<std::uint64_t> total) {
  ActivityRecord change;
  {
    ZINQ_TASK_LOCK(tasks, tasks_lock_.try_write(), tasks_lock_.write());
    auto it = tasks_.find(id);
    if (it == tasks_.end()) co_return std::unexpected(not_found(id));
    auto& progress = it->second.info.progress;
    // The unit is set to Items only when there was no progress yet; an existing unit is kept.
    if (!progress) progress.emplace(TaskProgress{0, std::nullopt, ProgressUnit::Items});
    // Both values replace the old ones and are not added up. A report of 40 of 100 followed by 55
    // without a total leaves 55 and no total.
    progress->processed = processed;
    progress->total = total;
    change = numbered(id, ActivityEvent{ActivityEvent::Progress{
                              processed, total, std::string(progress_unit_name(progress->unit))}});
  }
  co_await append_record(std::move(change));
  co_return std::expected<void, TaskError>{};
}

// Relaxed order is enough for the counter, as the numbers only have to be unique and rising. Order
// among changes to one task comes from calling this under the map's lock.
ActivityRecord TaskRegistry::numbered(const TaskId& id, ActivityEvent event) {
  ActivityRecord record;
  record.seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  record.timestamp = now();
  record.task_id = id.str();
  record.event = std::move(event);
  return record;
}

// Journals the event without looking up the task or changing its record, so an unknown id is
// accepted too.
asio::awaitable<void> TaskRegistry::record_task_event(TaskId id, ActivityEvent event) {
  co_await append_record(numbered(id, std::move(event)));
}

// Must be called without the task map's lock: read_task_journal takes the journal lock first and
// then the map's, so the reverse order could deadlock.
asio::awaitable<void> TaskRegistry::append_record(ActivityRecord record) {
  // Only pay for the broadcast's copy when someone listens.
  std::optional<ActivityRecord> published;
  // Copied here because the record is moved into the journal below.
  if (events_.receiver_count() > 0) published = record;
  {
    ZINQ_TASK_LOCK(journal, journal_lock_.try_write(), journal_lock_.write());
    const std::size_t capacity = journal_.size();
    // When full, the oldest record is overwritten and the head moves on: with capacity 4 and head
    // 1, slot 1 is replaced and head becomes 2. Before that, head 0 and size 3 put the record in
    // slot 3.
    if (journal_size_ == capacity) {
      journal_[journal_head_] = std::move(record);
      journal_head_ = (journal_head_ + 1) % capacity;
    } else {
      journal_[(journal_head_ + journal_size_) % capacity] = std::move(record);
      ++journal_size_;
    }
  }
  // Sent after the journal lock is released, so listeners hear of a record only once it has been
  // stored.
  if (published) events_.send(std::move(*published));
}

// Walks from the newest record back until limit records are kept, then reverses them, so the
// caller gets the latest matches with the oldest first.
asio::awaitable<std::vector<ActivityRecord>> TaskRegistry::read_task_journal(JournalQuery query) {
  std::vector<ActivityRecord> kept;
  if (query.limit == 0) co_return kept;
  ZINQ_TASK_LOCK(journal, journal_lock_.try_read(), journal_lock_.read());
  std::optional<runtime::RwLockGuard> tasks;
  // Records carry only a task id, so workspace and caller must be looked up in the task map; a
  // query without them needs no second lock.
  if (query.workspace_id || query.caller) {
    tasks = tasks_lock_.try_read();
    if (!tasks) tasks.emplace(co_await tasks_lock_.read());
  }
  const std::size_t capacity = journal_.size();
  for (std::size_t n = journal_size_; n > 0 && kept.size() < query.limit; --n) {
    // The newest record is at n equal to the size: with capacity 4, head 1 and a full ring, that
    // is (1 + 4 - 1) % 4 = slot 0.
    const ActivityRecord& r = journal_[(journal_head_ + n - 1) % capacity];
    // Skips instead of stopping, because records are numbered before they are appended and two
    // writers may append in either order.
    if (query.since_seq && r.seq <= *query.since_seq) continue;
    if (tasks) {
      auto id = parse_task_urn(r.task_id);
      if (!id) continue;
      auto it = tasks_.find(*id);
      // Records of a task evicted from the map can no longer be matched, so only queries without
      // workspace and caller still return them.
      if (it == tasks_.end()) continue;
      const TaskInfo& info = it->second.info;
      if (query.workspace_id && info.workspace_id != query.workspace_id) continue;
      if (query.caller && info.origin.caller != query.caller) continue;
    }
    kept.push_back(r);
  }
  std::reverse(kept.begin(), kept.end());
  co_return kept;
}

asio::awaitable<std::vector<TaskInfo>> TaskRegistry::list_tasks(TaskFilter filter) {
  std::vector<TaskInfo> out;
  ZINQ_TASK_LOCK(tasks, tasks_lock_.try_read(), tasks_lock_.read());
  for (const auto& [id, entry] : tasks_) {
    const TaskInfo& info = entry.info;
    if (filter.status && info.status != *filter.status) continue;
    // Compares optionals, so a task without a caller fails a filter that names one; the workspace
    // test works the same way.
    if (filter.caller_did && info.origin.caller != filter.caller_did) continue;
    if (filter.workspace_id && info.workspace_id != filter.workspace_id) continue;
    if (filter.kind && info.kind != *filter.kind) continue;
    out.push_back(info);
  }
  co_return out;
}

asio::awaitable<std::optional<TaskInfo>> TaskRegistry::get_task(TaskId id) {
  ZINQ_TASK_LOCK(tasks, tasks_lock_.try_read(), tasks_lock_.read());
  auto it = tasks_.find(id);
  if (it == tasks_.end()) co_return std::nullopt;
  co_return it->second.info;
}

asio::awaitable<RegistrySnapshot> TaskRegistry::snapshot() {
  RegistrySnapshot snap;
  // Both locks are held together so that the counts, the queue and the task list describe one
  // moment.
  ZINQ_TASK_LOCK(admission, admission_mu_.try_lock(), admission_mu_.lock());
  ZINQ_TASK_LOCK(tasks, tasks_lock_.try_read(), tasks_lock_.read());
  snap.running = admission_.running;
  snap.client_counts.insert(admission_.client_counts.begin(), admission_.client_counts.end());
  for (const TaskId& id : admission_.waiting_queue) snap.waiting_queue.push_back(id.str());
  for (const auto& [id, entry] : tasks_) snap.tasks.push_back({entry.info, entry.holds_slot});
  co_return snap;
}

}  // namespace zinq::task
