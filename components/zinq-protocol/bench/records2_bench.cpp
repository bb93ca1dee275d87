// Decode throughput of the largest answers of the workspace and task protocols: a workspace
// list of 1,000 profiles and a task list of 10,000 task descriptions. With
// ZINQ_RECORDS_BENCH_DUMP set to a folder, each benchmark also writes its payload there
// (workspace_list.cbor, task_list.cbor) for bench/records2_compare.sh.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zinq/protocol/records/task.hpp"
#include "zinq/protocol/records/workspace.hpp"

namespace {

using namespace zinq::protocol;

void dump_payload(const char* name, const std::vector<std::uint8_t>& bytes) {
  const char* folder = std::getenv("ZINQ_RECORDS_BENCH_DUMP");
  if (!folder) return;
  std::ofstream(std::filesystem::path(folder) / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> workspace_list_bytes() {
  WorkspaceListResponse list;
  list.scope = "All";
  for (int i = 0; i < 1'000; ++i) {
    WorkspaceProfile p;
    p.workspace_id = zinq::core::parse_workspace_id("urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-" +
                                              std::to_string(100000000000 + i))
                         .value();
    p.name = "workspace-" + std::to_string(i);
    p.kind = i % 7 == 0 ? WorkspaceKind::Wallet : WorkspaceKind::Workspace;
    p.visibility = i % 2 ? Visibility::Public : Visibility::Private;
    p.owner_dids = {"did:key:z6MkeTG3bFFSLYVU7VqhgZxqr6YzpaGrQtFMh1uvqGy1vDnP"};
    p.caller_role = MemberRole::Writer;
    p.member_count = static_cast<std::uint32_t>(i % 40);
    p.retention_policy = RetentionPolicy{RetentionPolicy::OnDemand{3600}};
    p.last_seen = Instant{} + std::chrono::seconds(1'765'000'000 + i);
    p.page_count = 1000ull * i;
    p.branch_count = 3;
    p.is_active = true;
    p.is_loaded = i % 3 == 0;
    list.workspaces.push_back(std::move(p));
  }
  return encode(WorkspaceResponse{1, {WorkspaceResult::Ok{{WorkspacePayload::WorkspaceList{std::move(list)}}}}});
}

std::vector<std::uint8_t> task_list_bytes() {
  TaskResult::TaskList list;
  for (int i = 0; i < 10'000; ++i) {
    TaskInfo t;
    t.id = "task-" + std::to_string(1'000'000 + i);
    t.kind = static_cast<TaskKind>(i % 34);
    t.status = static_cast<TaskState>(i % 6);
    t.progress = TaskProgress{static_cast<std::uint64_t>(i) * 100, 1'000'000, ProgressUnit::Quads};
    t.phase = "load";
    t.timestamps = {1'765'000'000'000ull + i, 1'765'000'000'100ull + i, std::nullopt};
    t.origin = {"did:key:z6Mk", "session-1", "quic", "pool"};
    t.workspace_id = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";
    list.tasks.push_back(std::move(t));
  }
  return encode(TaskResponse{1, {std::move(list)}});
}

template <class T>
void decode_payload(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  for (auto _ : state) {
    auto decoded = decode<T>(bytes);
    if (!decoded) state.SkipWithError(decoded.error().to_string().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["payload_bytes"] = static_cast<double>(bytes.size());
}

void BM_DecodeWorkspaceList1000Profiles(benchmark::State& state) {
  static const auto bytes = workspace_list_bytes();
  dump_payload("workspace_list.cbor", bytes);
  decode_payload<WorkspaceResponse>(state, bytes);
}

void BM_DecodeTaskList10000Tasks(benchmark::State& state) {
  static const auto bytes = task_list_bytes();
  dump_payload("task_list.cbor", bytes);
  decode_payload<TaskResponse>(state, bytes);
}

BENCHMARK(BM_DecodeWorkspaceList1000Profiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTaskList10000Tasks)->Unit(benchmark::kMillisecond);

}  // namespace
