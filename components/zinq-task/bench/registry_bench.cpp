// Submit -> running -> done cycles per second through the task registry, with 1, 8 and 64
// tasks cycling at once on an 8-thread runtime, beside a baseline doing the same bookkeeping
// under one plain mutex with hash maps (limits and slot counting, the record, a token, the
// 10,000-record journal ring, eviction of finished records) in the same run. Each concurrent
// task has its own client key, so nothing is refused; beyond 16 running the others queue.
//
// Goals: at 8 tasks our cost per cycle at most 3 times the baseline's; at 64 tasks at least
// 0.7 times our rate at 8.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <unordered_map>

#include "zinq/runtime/runtime.hpp"
#include "zinq/task/registry.hpp"

namespace zinq::task {
namespace {

constexpr int kCyclesPerRound = 6400;
constexpr std::size_t kThreads = 8;

TaskOrigin origin_for(int client) {
  TaskOrigin o;
  o.caller = "did:key:client" + std::to_string(client);
  o.entrypoint = "bench";
  return o;
}

// The baseline: the same bookkeeping, synchronous, under one std::mutex.
class Baseline {
 public:
  TaskInfo submit(const TaskId& id, TaskOrigin origin, TaskKind kind) {
    std::lock_guard lock(mu_);
    const std::string key = task_client_key(origin);
    const std::uint64_t now = now_millis();
    Entry e{task_record_new(id, kind, std::move(origin), now), key, false};
    if (running_ < limits_.max_running) {
      ++running_;
      ++counts_[key];
      e.slot = true;
    } else {
      e.info.status = TaskState::Queued;
      queue_.push_back(id);
    }
    tokens_.insert_or_assign(id, runtime::CancellationToken());
    TaskInfo copy = e.info;
    tasks_.insert_or_assign(id, std::move(e));
    append(id, ActivityEvent{ActivityEvent::Created{kind, copy.visibility, key, std::nullopt}});
    return copy;
  }

  bool move(const TaskId& id, TaskState to) {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end() || !transition_allowed(it->second.info.status, to)) return false;
    Entry& e = it->second;
    const std::uint64_t now = now_millis();
    if (e.info.status == TaskState::Queued) std::erase(queue_, id);
    e.info.status = to;
    if (to == TaskState::Running) e.info.timestamps.started_at = now;
    if (is_end_state(to)) {
      e.info.timestamps.completed_at = now;
      if (e.slot) {
        e.slot = false;
        --running_;
        if (--counts_[e.key] == 0) counts_.erase(e.key);
      }
      while (running_ < limits_.max_running && !queue_.empty()) {
        auto q = tasks_.find(queue_.front());
        queue_.pop_front();
        if (q == tasks_.end() || q->second.info.status != TaskState::Queued) continue;
        q->second.info.status = TaskState::Admitted;
        q->second.slot = true;
        ++running_;
        ++counts_[q->second.key];
      }
      tokens_.erase(id);
      finished_.push_back(id);
      if (finished_.size() > 10'000) {
        tasks_.erase(finished_.front());
        finished_.pop_front();
      }
    }
    append(id, ActivityEvent{ActivityEvent::StateChange{to, e.info.error}});
    return true;
  }

 private:
  struct Entry {
    TaskInfo info;
    std::string key;
    bool slot;
  };
  void append(const TaskId& id, ActivityEvent event) {
    ActivityRecord r{id.str(), std::move(event), now_millis(), seq_++};
    if (ring_.size() < 10'000) {
      ring_.push_back(std::move(r));
    } else {
      ring_[head_] = std::move(r);
      head_ = (head_ + 1) % ring_.size();
    }
  }

  std::mutex mu_;
  AdmissionLimits limits_;
  std::unordered_map<TaskId, Entry> tasks_;
  std::unordered_map<TaskId, runtime::CancellationToken> tokens_;
  std::unordered_map<std::string, std::uint32_t> counts_;
  std::deque<TaskId> queue_;
  std::deque<TaskId> finished_;
  std::vector<ActivityRecord> ring_;
  std::size_t head_ = 0;
  std::uint64_t seq_ = 0;
  std::uint32_t running_ = 0;
};

asio::awaitable<void> registry_cycle(TaskRegistry& reg, int client) {
  TaskId id = new_task_id();
  (void)co_await reg.submit_task(id, origin_for(client), std::nullopt, TaskKind::Query);
  (void)co_await reg.transition_task_state(id, TaskState::Running);
  (void)co_await reg.transition_task_state(id, TaskState::Done);
}

// (The cycle is a coroutine of its own: g++ 12 mishandles locals of a loop body that spans a
// co_await.)
asio::awaitable<void> registry_cycles(TaskRegistry& reg, int client, int cycles) {
  for (int i = 0; i < cycles; ++i) co_await registry_cycle(reg, client);
}

asio::awaitable<void> baseline_cycles(Baseline& base, int client, int cycles) {
  for (int i = 0; i < cycles; ++i) {
    TaskId id = new_task_id();
    base.submit(id, origin_for(client), TaskKind::Query);
    base.move(id, TaskState::Running);
    base.move(id, TaskState::Done);
  }
  co_return;
}

template <class Make>
void run_round(runtime::Runtime& rt, int concurrent, Make make) {
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int c = 0; c < concurrent; ++c) {
    tasks.push_back(runtime::spawn(rt.executor(), make(c, kCyclesPerRound / concurrent)));
  }
  for (auto& t : tasks) (void)t.blocking_join();
}

void BM_RegistryCycles(benchmark::State& state) {
  const int concurrent = static_cast<int>(state.range(0));
  runtime::Runtime rt(kThreads);
  TaskRegistry reg;
  for (auto _ : state) {
    run_round(rt, concurrent, [&](int c, int n) { return registry_cycles(reg, c, n); });
  }
  state.SetItemsProcessed(state.iterations() * kCyclesPerRound);
  state.counters["cycles/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kCyclesPerRound),
                         benchmark::Counter::kIsRate);
}

void BM_BaselineCycles(benchmark::State& state) {
  const int concurrent = static_cast<int>(state.range(0));
  runtime::Runtime rt(kThreads);
  Baseline base;
  for (auto _ : state) {
    run_round(rt, concurrent, [&](int c, int n) { return baseline_cycles(base, c, n); });
  }
  state.SetItemsProcessed(state.iterations() * kCyclesPerRound);
  state.counters["cycles/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kCyclesPerRound),
                         benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BaselineCycles)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RegistryCycles)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace zinq::task

BENCHMARK_MAIN();
