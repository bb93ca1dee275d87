// The listings' renderers: 100,000 workspace JSON rows, a task table of 10,000 tasks, and
// journal lines, each per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "listing_rows.hpp"
#include "zinq/cli/journal_command.hpp"
#include "zinq/cli/task_command.hpp"
#include "zinq/cli/workspace_list.hpp"

namespace {

namespace rows = zinq::cli::bench_rows;

// Each benchmark builds its input from the row makers before the timed loop, so that only
// rendering is measured. The rate counters hold items per iteration times iterations, which
// kIsRate divides by the measured time: 3 iterations over 100,000 rows count 300,000 rows. Every
// result goes through DoNotOptimize to keep the compiler from dropping the work.
void BM_WorkspaceRowSerialize(benchmark::State& state) {
  constexpr std::size_t kRows = 100'000;
  std::vector<zinq::protocol::WorkspaceProfile> profiles;
  profiles.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i) profiles.push_back(rows::workspace_profile(i));
  std::string out;
  for (auto _ : state) {
    // Emptying the string rather than making a new one normally keeps its capacity, so later
    // iterations append without growing the buffer again.
    out.clear();
    for (const auto& p : profiles) {
      zinq::cli::append_workspace_row(out, p);
      out += '\n';
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(kRows) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WorkspaceRowSerialize)->Unit(benchmark::kMillisecond);

void BM_RenderTaskTable(benchmark::State& state) {
  constexpr std::size_t kTasks = 10'000;
  std::vector<zinq::protocol::TaskInfo> tasks;
  tasks.reserve(kTasks);
  for (std::size_t i = 0; i < kTasks; ++i) tasks.push_back(rows::task_info(i));
  // A constant instead of the clock keeps the table the same on every run. It lies after all times
  // in these tasks: the latest possible completion is 99,999 + 5 + 9,999 = 110,003 past
  // 1'700'000'000'000, and this is 200,000 past it.
  const zinq::cli::TaskTableLook look{true, 1'700'000'200'000, std::nullopt};
  for (auto _ : state) {
    auto table = zinq::cli::render_task_table(tasks, kTasks, look);
    benchmark::DoNotOptimize(table.data());
  }
  state.counters["tasks/s"] = benchmark::Counter(
      static_cast<double>(kTasks) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderTaskTable)->Unit(benchmark::kMillisecond);

void BM_RenderJournalEntry(benchmark::State& state) {
  constexpr std::size_t kEntries = 10'000;
  std::vector<zinq::protocol::ActivityRecord> entries;
  entries.reserve(kEntries);
  for (std::size_t i = 0; i < kEntries; ++i) entries.push_back(rows::journal_record(i));
  for (auto _ : state) {
    for (const auto& e : entries) {
      // Each entry yields a string of its own, so the cost of making and freeing it is part of the
      // rate.
      auto line = zinq::cli::render_journal_entry(e);
      benchmark::DoNotOptimize(line.data());
    }
  }
  state.counters["lines/s"] = benchmark::Counter(
      static_cast<double>(kEntries) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderJournalEntry)->Unit(benchmark::kMillisecond);

}  // namespace
