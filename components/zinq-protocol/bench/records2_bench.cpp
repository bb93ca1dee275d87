// Decode throughput of the largest answers of the workspace and task protocols: a workspace
// list of 1,000 profiles and a task list of 10,000 task descriptions; and of 10,000 mixed
// workspace requests (all 32 operations, as one array). With ZINQ_RECORDS_BENCH_DUMP set to a
// folder, each benchmark also writes its payload there (workspace_list.cbor, task_list.cbor,
// workspace_requests.cbor) for bench/records2_compare.sh.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zinq/protocol/records/task.hpp"
#include "zinq/protocol/records/workspace.hpp"

namespace {

using namespace zinq::protocol;

// Without the variable nothing is written. The stream is a temporary, so the file is flushed and
// closed when the statement ends. The folder must exist already, since opening a file does not
// create it.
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
    // Adding i to a twelve-digit number keeps the last group of the UUID at twelve digits, from
    // 100000000000 to 100000000999. A plain counter would change length and stop being a valid
    // UUID.
    p.workspace_id = zinq::core::parse_workspace_id("urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-" +
                                              std::to_string(100000000000 + i))
                         .value();
    p.name = zinq::core::workspace_name_from_text("workspace-" + std::to_string(i)).value();
    // The remainders of 7, 2, 40 and 3 below vary the fields independently of each other, so
    // neighbouring profiles differ. Every seventh one, starting with the first, is a wallet: 143
    // of the 1,000.
    p.kind = i % 7 == 0 ? WorkspaceKind::Wallet : WorkspaceKind::Workspace;
    p.visibility = i % 2 ? Visibility::Public : Visibility::Private;
    p.owner_dids = {"did:key:z6MkeTG3bFFSLYVU7VqhgZxqr6YzpaGrQtFMh1uvqGy1vDnP"};
    p.caller_role = MemberRole::Writer;
    p.member_count = static_cast<std::uint32_t>(i % 40);
    p.retention_policy = RetentionPolicy{RetentionPolicy::OnDemand{3600}};
    p.last_seen = Instant{} + std::chrono::seconds(1'765'000'000 + i);
    // The unsigned 64-bit factor makes the product 64 bits wide. It runs from 0 to 999,000.
    p.page_count = 1000ull * i;
    p.branch_count = 3;
    p.is_active = true;
    p.is_loaded = i % 3 == 0;
    list.workspaces.push_back(std::move(p));
  }
  // The list is wrapped as the payload of an Ok result inside a response, so the benchmark decodes
  // the complete answer with its nested variants and not just an array of profiles.
  return encode(WorkspaceResponse{1, {WorkspaceResult::Ok{{WorkspacePayload::WorkspaceList{std::move(list)}}}}});
}

std::vector<std::uint8_t> task_list_bytes() {
  TaskResult::TaskList list;
  for (int i = 0; i < 10'000; ++i) {
    TaskInfo t;
    // Starting at 1,000,000 keeps each id at 12 characters, "task-1000000" to "task-1009999".
    t.id = "task-" + std::to_string(1'000'000 + i);
    // The casts are unchecked: they cover kinds 0 to 33 and states 0 to 5, so a change to either
    // enum has to be followed here. Kind and state repeat together every 102 tasks, the least
    // common multiple of 34 and 6.
    t.kind = static_cast<TaskKind>(i % 34);
    t.status = static_cast<TaskState>(i % 6);
    // The first number climbs to 999,900 and so stays below the second, 1,000,000. The cast is
    // needed because braces reject the narrowing from int to an unsigned type.
    t.progress = TaskProgress{static_cast<std::uint64_t>(i) * 100, 1'000'000, ProgressUnit::Quads};
    t.phase = "load";
    // The second time lies 100 after the first, and the third is left empty, so the decoder also
    // meets an optional without a value.
    t.timestamps = {1'765'000'000'000ull + i, 1'765'000'000'100ull + i, std::nullopt};
    t.origin = {"did:key:z6Mk", zinq::core::parse_session_id("urn:zinq:session:0123456789abcdef0123456789abcdef").value(), "quic", "pool"};
    t.workspace_id = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";
    list.tasks.push_back(std::move(t));
  }
  return encode(TaskResponse{1, {std::move(list)}});
}

std::vector<std::uint8_t> workspace_requests_bytes() {
  using Op = WorkspaceOperation;
  std::vector<WorkspaceRequest> requests;
  // Makes an id from the request number without parsing any text. The bytes depend on i modulo 256
  // and the kind on i modulo 5, so the inputs repeat after 1,280 requests.
  const auto id = [](int i) {
    zinq::core::Uuid uuid{};
    // The cast keeps the low 8 bits: for i = 9 and b = 0 the sum is 279, which is stored as 23.
    for (int b = 0; b < 16; ++b) uuid.bytes[b] = static_cast<std::uint8_t>(i * 31 + b * 7);
    return zinq::core::WorkspaceId::of(
        i % 5 == 0 ? zinq::core::WorkspaceKind::Wallet : zinq::core::WorkspaceKind::Workspace, uuid);
  };
  const std::string did = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";
  for (int i = 0; i < 10'000; ++i) {
    const auto w = id(i);
    std::optional<zinq::core::BranchRef> branch;
    // A branch is set for one request in three. Since 3 and 32 share no factor, each operation
    // that takes a branch occurs both with and without one within 96 consecutive requests.
    if (i % 3 == 1) branch = zinq::core::parse_branch_ref("feature/login").value();
    NamespaceEntry entry{"ex", "http://example.org/ns/", NamespaceSource::Manual};
    Op op;
    // 10,000 is 312 * 32 + 16, so operations 0 to 15 occur 313 times and the others 312 times. A
    // new operation needs its own case and a larger divisor here.
    switch (i % 32) {
      case 0: op = {Op::List{}}; break;
      case 1: op = {Op::Info{w}}; break;
      case 2: op = {Op::Create{"Research notes", WorkspaceKind::Workspace, std::nullopt}}; break;
      case 3: op = {Op::Delete{w}}; break;
      case 4: op = {Op::Invite{w, did, "Writer"}}; break;
      case 5: op = {Op::Members{w}}; break;
      case 6: op = {Op::AcceptInvite{w}}; break;
      case 7: op = {Op::DeclineInvite{w}}; break;
      case 8: op = {Op::Suspend{w, did}}; break;
      case 9: op = {Op::Reactivate{w, did}}; break;
      case 10: op = {Op::Revoke{w, did}}; break;
      case 11: op = {Op::RotateKey{w}}; break;
      case 12: op = {Op::Owner{w}}; break;
      case 13: op = {Op::Rename{w, "Renamed notes"}}; break;
      case 14: op = {Op::SetRetention{w, {RetentionPolicy::OnDemand{600}}}}; break;
      case 15: op = {Op::Load{w}}; break;
      case 16: op = {Op::Unload{w}}; break;
      case 17: op = {Op::Hosts{w}}; break;
      // The id of the next request number serves as the second workspace. Its bytes are each
      // shifted by 31, so the two ids of a mount always differ.
      case 18: op = {Op::Mount{id(i + 1), w}}; break;
      case 19: op = {Op::Unmount{id(i + 1), w}}; break;
      case 20: op = {Op::ListMounts{w}}; break;
      case 21: op = {Op::Tree{w}}; break;
      case 22: op = {Op::ListNamespaces{w, branch}}; break;
      case 23: op = {Op::SetNamespace{w, branch, entry}}; break;
      case 24: op = {Op::DeleteNamespace{w, branch, "ex"}}; break;
      case 25: op = {Op::ScanNamespaces{w, branch}}; break;
      case 26: op = {Op::ApplyNamespaces{w, branch, {entry, entry}}}; break;
      case 27: op = {Op::NamespaceStats{w, branch}}; break;
      case 28: op = {Op::ListShapes{w, branch}}; break;
      case 29: op = {Op::GetShape{w, branch, "http://example.org/shapes/Person"}}; break;
      case 30: op = {Op::ListOntologies{w, branch}}; break;
      // Only remainder 31 gets here. Using default instead of a case means op is assigned on every
      // path.
      default: op = {Op::GetOntology{w, branch, "http://example.org/onto"}}; break;
    }
    WorkspaceRequest r;
    r.operation = std::move(op);
    // 32 is even, so the token is tied to the operation: even case numbers such as List always
    // carry one, odd ones such as Info never do.
    if (i % 2 == 0) r.session_token = "session-token-" + std::to_string(i);
    requests.push_back(std::move(r));
  }
  return encode(requests);
}

// T appears only in the body, so callers have to name it. It must be the type the payload was
// encoded from: a response record or, for the mixed requests, a vector.
template <class T>
void decode_payload(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  for (auto _ : state) {
    auto decoded = decode<T>(bytes);
    // On failure the decoder's own message goes into the benchmark's report, which then shows an
    // error for this run in place of a speed.
    if (!decoded) state.SkipWithError(decoded.error().to_string().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["payload_bytes"] = static_cast<double>(bytes.size());
}

void BM_DecodeWorkspaceList1000Profiles(benchmark::State& state) {
  // The library may call this function several times while it looks for a suitable iteration
  // count. The static keeps the payload from being rebuilt each time; the dump is repeated and
  // rewrites the same bytes. Both happen before the timed loop.
  static const auto bytes = workspace_list_bytes();
  dump_payload("workspace_list.cbor", bytes);
  decode_payload<WorkspaceResponse>(state, bytes);
}

void BM_DecodeTaskList10000Tasks(benchmark::State& state) {
  static const auto bytes = task_list_bytes();
  dump_payload("task_list.cbor", bytes);
  decode_payload<TaskResponse>(state, bytes);
}

void BM_DecodeWorkspaceRequests10000Mixed(benchmark::State& state) {
  static const auto bytes = workspace_requests_bytes();
  dump_payload("workspace_requests.cbor", bytes);
  // The whole array is decoded in one call, so one iteration stands for 10,000 requests.
  decode_payload<std::vector<WorkspaceRequest>>(state, bytes);
}

// The unit only changes how times are printed; the byte rate is not affected.
BENCHMARK(BM_DecodeWorkspaceList1000Profiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWorkspaceRequests10000Mixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTaskList10000Tasks)->Unit(benchmark::kMillisecond);

}  // namespace
