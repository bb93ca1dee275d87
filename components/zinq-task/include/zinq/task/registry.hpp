// TaskRegistry: the node's in-memory book of tasks. Handlers submit a task per request, move it
// through its states and read its cancellation token; the task service lists, reads and
// cancels tasks and reads the activity journal; the task layer sets phases and progress.
//
// The registry only records: admission answers "run now" (admitted, counted against the
// limits), "wait" (queued) or refuses, and nobody is woken when a queued task is promoted.
// Each task remembers whether it holds one of the counted slots, so a slot is given back only
// by the task that took it; a task leaving "queued" leaves the waiting queue too, and
// promotion admits the oldest queued task whose client is below its own limit, so the counts
// always equal a recount of the records. An admitted task moved back to "queued" gives its
// slot back and waits at the end of the queue. Finished records are evicted beyond a count or after
// a retention time, so the map stays bounded.
//
// Locks (all asynchronous): the admission mutex first, then either the task map's or the
// cancellation map's lock, never both; the journal's write lock only with no other lock held;
// a journal read takes the journal's then the task map's read lock. Sequence numbers come
// from an atomic counter, so each is unique; a task's own records are numbered in the order
// its changes happened, while records of different tasks may reach the ring slightly out of
// sequence order.
// Every operation is safe to call from any thread; arguments are taken by value.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zinq/core/error/task_error.hpp"
#include "zinq/runtime/broadcast.hpp"
#include "zinq/runtime/cancellation.hpp"
#include "zinq/runtime/mutex.hpp"
#include "zinq/runtime/rwlock.hpp"
#include "zinq/task/task_id.hpp"

namespace zinq::task {

using core::TaskError;

struct AdmissionLimits {
  std::uint32_t max_running = 16;     // slots counted at once; beyond it new tasks wait
  std::uint32_t max_per_client = 4;   // slots of one client key; beyond it its tasks are refused
  std::uint32_t max_queue_depth = 64; // waiting ids; at it new tasks that would wait are refused
};

struct RegistryOptions {
  AdmissionLimits limits;
  // Activity records kept in the journal ring (allocated once).
  std::size_t journal_capacity = 10'000;
  // Finished records kept in the task map; the oldest finished are evicted beyond it.
  std::size_t max_finished_tasks = 10'000;
  // A finished record is evicted this long after it ended (checked at every write).
  std::uint64_t finished_retention_ms = 3'600'000;
  // Capacity of the activity broadcast.
  std::size_t broadcast_capacity = 256;
  // The clock of timestamps and retention; now_millis when empty.
  std::function<std::uint64_t()> clock;
};

// Filters of list_tasks; an absent filter matches every record.
struct TaskFilter {
  std::optional<std::string> caller_did;  // the origin's caller, byte for byte
  std::optional<std::string> workspace_id;
  std::optional<TaskState> status;
  std::optional<TaskKind> kind;
};

struct JournalQuery {
  std::optional<std::uint64_t> since_seq;    // only records with a greater seq
  std::optional<std::string> workspace_id;   // only records of tasks in the map with it
  std::optional<std::string> caller;         // only records of tasks in the map with this caller
  std::uint64_t limit = 500;                 // the newest matches, at most this many
};

// A consistent view of the admission state and the records, for checks and tests.
struct RegistrySnapshot {
  struct Entry {
    TaskInfo info;
    bool holds_slot = false;
  };
  std::uint32_t running = 0;
  std::map<std::string, std::uint32_t> client_counts;
  std::vector<std::string> waiting_queue;  // ids, oldest first
  std::vector<Entry> tasks;
};

class TaskRegistry {
 public:
  explicit TaskRegistry(AdmissionLimits limits = {});
  explicit TaskRegistry(RegistryOptions options);
  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;

  [[nodiscard]] const AdmissionLimits& limits() const noexcept { return options_.limits; }

  // Admits, queues or refuses (NodeShuttingDown, PerClientLimitExceeded, QueueFull); returns a
  // copy of the stored record. A refused task leaves no trace.
  [[nodiscard]] asio::awaitable<std::expected<TaskInfo, TaskError>> submit_task(
      TaskId id, TaskOrigin origin, std::optional<std::string> workspace_id, TaskKind kind);
  // Moves a task under the transition table (NotFound, InvalidTransition). An end state gives
  // back the task's slot if it holds one, promotes waiting tasks into free slots, drops the
  // task's cancellation token; every move journals one StateChange.
  [[nodiscard]] asio::awaitable<std::expected<void, TaskError>> transition_task_state(
      TaskId id, TaskState target);
  // Cancels the task's token (every copy sees it), then moves it to cancelled.
  [[nodiscard]] asio::awaitable<std::expected<void, TaskError>> cancel_task(TaskId id);
  // A copy of the task's token; none once it ended or for an unknown id.
  [[nodiscard]] asio::awaitable<std::optional<runtime::CancellationToken>> task_cancel_token(
      TaskId id);
  // The error text carried by the task's next StateChange; journals nothing itself.
  [[nodiscard]] asio::awaitable<std::expected<void, TaskError>> set_task_error(
      TaskId id, std::string message);
  [[nodiscard]] asio::awaitable<std::expected<void, TaskError>> set_task_phase(
      TaskId id, std::string phase);
  // Sets processed and total, creating the progress value (unit "items") when there is none;
  // journals a Progress record with the unit's name.
  [[nodiscard]] asio::awaitable<std::expected<void, TaskError>> update_task_progress(
      TaskId id, std::uint64_t processed, std::optional<std::uint64_t> total);
  // Numbers, stamps, keeps and broadcasts one record; never fails.
  asio::awaitable<void> record_task_event(TaskId id, ActivityEvent event);
  // Oldest first: the newest `limit` records that match.
  [[nodiscard]] asio::awaitable<std::vector<ActivityRecord>> read_task_journal(JournalQuery query);

  [[nodiscard]] asio::awaitable<std::vector<TaskInfo>> list_tasks(TaskFilter filter);
  [[nodiscard]] asio::awaitable<std::optional<TaskInfo>> get_task(TaskId id);

  // A receiver of every activity record journalled from now on (capacity 256, lagging).
  [[nodiscard]] runtime::BroadcastReceiver<ActivityRecord> subscribe() const {
    return events_.subscribe();
  }

  [[nodiscard]] asio::awaitable<RegistrySnapshot> snapshot();

 private:
  struct Entry {
    TaskInfo info;
    std::string client_key;
    bool holds_slot = false;
  };
  struct AdmissionState {
    std::deque<TaskId> waiting_queue;
    std::unordered_map<std::string, std::uint32_t> client_counts;
    std::uint32_t running = 0;
    bool shutting_down = false;
  };
  using TaskMap = std::unordered_map<TaskId, Entry>;
  enum class Decision : std::uint8_t { RunNow, Queue };

  [[nodiscard]] std::uint64_t now() const { return options_.clock ? options_.clock() : now_millis(); }
  [[nodiscard]] std::expected<Decision, TaskError> admission_decision(
      const std::string& client_key) const;
  void count_slot(const std::string& client_key);
  void release_slot(const std::string& client_key);
  void remove_from_queue(const TaskId& id);
  void promote_queued_tasks();
  void evict_finished(std::uint64_t now_ms);
  // A record with the next sequence number and the time. Changes of a task draw it while they
  // still hold the lock they changed the task under, so one task's records are numbered in
  // the order its changes happened.
  ActivityRecord numbered(const TaskId& id, ActivityEvent event);
  // Keeps a numbered record in the ring and publishes it; takes the journal's write lock only.
  asio::awaitable<void> append_record(ActivityRecord record);

  RegistryOptions options_;
  runtime::BroadcastSender<ActivityRecord> events_;

  runtime::AsyncMutex admission_mu_;
  AdmissionState admission_;  // guarded by admission_mu_

  runtime::AsyncRwLock tasks_lock_;
  TaskMap tasks_;                                          // guarded by tasks_lock_
  std::deque<std::pair<TaskId, std::uint64_t>> finished_;  // guarded by tasks_lock_; end order

  runtime::AsyncRwLock tokens_lock_;
  std::unordered_map<TaskId, runtime::CancellationToken> tokens_;  // guarded by tokens_lock_

  runtime::AsyncRwLock journal_lock_;
  std::vector<ActivityRecord> journal_;  // guarded by journal_lock_; a ring
  std::size_t journal_head_ = 0;         // guarded by journal_lock_; the oldest record
  std::size_t journal_size_ = 0;         // guarded by journal_lock_

  std::atomic<std::uint64_t> next_seq_{0};
};

}  // namespace zinq::task
