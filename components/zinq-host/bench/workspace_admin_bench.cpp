// The workspace executor's namespace, membership and branch roads, each beside what it is built
// on, in one run.
//
// - BM_NamespaceScanAndStats: a ScanNamespaces and a NamespaceStats request through the
//   executor over a workspace holding the N-Triples file named by ZINQ_NAMESPACE_NT (LUBM,
//   loaded once in INSERT DATA batches before the first run; skipped without the variable).
//   When ZINQ_NAMESPACE_COUNTS names a file, the per-namespace term, subject, predicate and
//   object counts are written there, one namespace a line, for namespace_compare.sh to check
//   against an awk / sort -u pipeline over the same file and to time beside it (goal: at least
//   as fast as the pipeline). BM_NamespaceScan and BM_NamespaceStats: each request alone, once.
// - BM_SuspendReactivate: a Suspend and a Reactivate of one Active member by the owner through
//   the executor, beside suspend_member and reactivate_member alone. BM_InviteDecline: an
//   invitation of a new DID and its decline by that DID through the executor, beside
//   invite_member and decline_invitation alone. Goal: the executor within 10 % of the calls it
//   wraps (ratio at most 1.1; operations per second of each side as counters).
// - BM_Merge: a Merge of a branch holding one new statement into main through the branch
//   executor, beside api_merge alone on a branch made the same way (created and written
//   outside the timed part). Goal: ratio at most 1.1.
// Each pair runs its two sides in turns on two nodes, so that both see the same load.
//
// Custody is in memory (the tests' stand-in); directories are under the temporary directory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zinq/host/branch_executor.hpp>
#include <zinq/host/statement_context.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/workspaces/api_merge.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>

#include "bench_node.hpp"

namespace {

using namespace zinq;

using host::bench_support::BenchNode;
using host::bench_support::run;
using Op = protocol::WorkspaceOperation;
using protocol::WorkspacePayload;

template <class T>
const auto& payload(const protocol::WorkspaceResponse& response) {
  const auto& ok = std::get<protocol::WorkspaceResult::Ok>(response.result.value);
  return std::get<T>(ok.value.value).value;
}

bool acked(const protocol::WorkspaceResponse& response) {
  return std::holds_alternative<protocol::WorkspaceResult::Ok>(response.result.value);
}

void update(BenchNode& node, const core::WorkspaceId& ws, std::optional<std::string> branch, const std::string& did,
            const std::string& text) {
  auto context = std::make_shared<host::HostStatementContext>(node.state);
  const auto statement = parse_sparql::parse_sparql(text).value();
  auto done = run(context->execute_update(ws.urn(), std::move(branch), statement, "SPARQL UPDATE",
                                          network::StatementCaller{did}));
  if (!done) {
    std::fprintf(stderr, "update failed: %s\n", done.error().to_string().c_str());
    std::abort();
  }
}

// ---- namespaces

struct NamespaceNode {
  BenchNode node;
  std::string owner = node.new_wallet();
  core::WorkspaceId ws = node.create(owner, "namespaces");
};

// The workspace holding the file, loaded on first use; none without ZINQ_NAMESPACE_NT.
NamespaceNode* namespace_node() {
  static std::unique_ptr<NamespaceNode> loaded;
  static bool tried = false;
  if (tried) return loaded.get();
  tried = true;
  const char* file = std::getenv("ZINQ_NAMESPACE_NT");
  if (file == nullptr || *file == 0) return nullptr;
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file);
    return nullptr;
  }
  auto n = std::make_unique<NamespaceNode>();
  const auto start = std::chrono::steady_clock::now();
  constexpr std::size_t kBatch = 20000;
  std::string text;
  std::size_t lines = 0, in_batch = 0;
  auto flush = [&] {
    if (in_batch == 0) return;
    update(n->node, n->ws, std::nullopt, n->owner, "INSERT DATA {\n" + text + "}");
    text.clear();
    in_batch = 0;
  };
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    text += line;
    text += '\n';
    ++lines;
    if (++in_batch == kBatch) flush();
  }
  flush();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "loaded %zu lines of %s into a workspace in %.1f s\n", lines, file, seconds);
  loaded = std::move(n);
  return loaded.get();
}

struct NamespaceCounts {
  std::uint64_t terms = 0, subjects = 0, predicates = 0, objects = 0;
};

void namespace_bench(benchmark::State& bench, bool scan, bool stats) {
  NamespaceNode* n = namespace_node();
  if (n == nullptr) {
    bench.SkipWithError("ZINQ_NAMESPACE_NT names no N-Triples file (namespace_compare.sh sets it)");
    return;
  }
  std::map<std::string, NamespaceCounts> counts;
  for (auto _ : bench) {
    counts.clear();
    if (scan) {
      auto answer = n->node.ask(Op{Op::ScanNamespaces{n->ws, {}}}, n->owner);
      for (const auto& s : payload<WorkspacePayload::NamespaceSuggestions>(answer)) {
        counts[s.namespace_iri].terms = s.iri_count;
      }
    }
    if (stats) {
      auto answer = n->node.ask(Op{Op::NamespaceStats{n->ws, {}}}, n->owner);
      for (const auto& e : payload<WorkspacePayload::NamespaceStatsResult>(answer)) {
        auto& c = counts[e.namespace_iri];
        c.subjects = e.subject_count;
        c.predicates = e.predicate_count;
        c.objects = e.object_count;
      }
    }
  }
  bench.counters["namespaces"] = static_cast<double>(counts.size());
  const char* out = std::getenv("ZINQ_NAMESPACE_COUNTS");
  if (scan && stats && out != nullptr && *out != 0) {
    std::ofstream file(out);
    for (const auto& [ns, c] : counts) {
      file << ns << ' ' << c.terms << ' ' << c.subjects << ' ' << c.predicates << ' ' << c.objects << '\n';
    }
  }
}

void BM_NamespaceScanAndStats(benchmark::State& bench) { namespace_bench(bench, true, true); }
BENCHMARK(BM_NamespaceScanAndStats)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_NamespaceScan(benchmark::State& bench) { namespace_bench(bench, true, false); }
BENCHMARK(BM_NamespaceScan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_NamespaceStats(benchmark::State& bench) { namespace_bench(bench, false, true); }
BENCHMARK(BM_NamespaceStats)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- pairs

// Each iteration runs one step through the executor and the same step by the calls it wraps,
// each on a node of its own, in turns (which one goes first alternates), so that both see the
// same load of a shared machine. `prepare` runs untimed before both. Counters: the mean time of
// each side per iteration, and ours over the calls' (`ratio`); items are operations of ours.
template <class Ours, class Calls, class Prepare = void (*)()>
void paired(benchmark::State& bench, int operations, Ours ours, Calls calls, Prepare prepare = [] {}) {
  using clock = std::chrono::steady_clock;
  clock::duration ours_total{}, calls_total{};
  bool ours_first = true;
  for (auto _ : bench) {
    bench.PauseTiming();
    prepare();
    bench.ResumeTiming();
    for (int side = 0; side < 2; ++side) {
      const bool run_ours = (side == 0) == ours_first;
      const auto start = clock::now();
      const bool ok = run_ours ? ours() : calls();
      (run_ours ? ours_total : calls_total) += clock::now() - start;
      if (!ok) {
        bench.SkipWithError(run_ours ? "a step through the executor failed" : "a step by the calls alone failed");
        return;
      }
    }
    ours_first = !ours_first;
  }
  const double n = static_cast<double>(bench.iterations());
  const double ours_ms = std::chrono::duration<double, std::milli>(ours_total).count() / n;
  const double calls_ms = std::chrono::duration<double, std::milli>(calls_total).count() / n;
  bench.counters["ours_ms"] = ours_ms;
  bench.counters["calls_ms"] = calls_ms;
  bench.counters["ratio"] = ours_ms / calls_ms;
  bench.counters["ours_ops_s"] = operations * 1000.0 / ours_ms;
  bench.counters["calls_ops_s"] = operations * 1000.0 / calls_ms;
}

// ---- memberships

constexpr int kMemberCycles = 300;

// A workspace of `owner` with `member` an Active Reader, invited and accepted by the calls alone.
struct MemberNode {
  MemberNode() {
    (void)run(workspaces::invite_member(*handle, owner_did, member_did, workspaces::MemberRole::Reader)).value();
    (void)run(workspaces::accept_invitation(*handle, member_did)).value();
  }
  BenchNode node;
  std::string owner = node.new_wallet();
  std::string member = node.new_wallet();
  core::WorkspaceId ws = node.create(owner, "members");
  host::WorkspaceHandlePtr handle = run(node.state->registry_get(ws)).value();
  core::DidKey owner_did = core::parse_did_key(owner).value();
  core::DidKey member_did = core::parse_did_key(member).value();
};

// DIDs of keys made from a counter, none of them a wallet.
std::vector<std::string> fresh_dids(int count, std::uint8_t salt) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    security::Secret32 secret;
    auto bytes = secret.mutable_view();
    for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<std::uint8_t>(salt + b);
    bytes[0] = static_cast<std::uint8_t>(i);
    bytes[1] = static_cast<std::uint8_t>(i >> 8);
    out.push_back(node_identity::identity_from_secret_key(secret).did());
  }
  return out;
}

void BM_SuspendReactivate(benchmark::State& bench) {
  MemberNode ours, calls;
  paired(
      bench, 2,
      [&] {
        return acked(ours.node.ask(Op{Op::Suspend{ours.ws, ours.member}}, ours.owner)) &&
               acked(ours.node.ask(Op{Op::Reactivate{ours.ws, ours.member}}, ours.owner));
      },
      [&] {
        return run(workspaces::suspend_member(*calls.handle, calls.owner_did, calls.member_did)).has_value() &&
               run(workspaces::reactivate_member(*calls.handle, calls.owner_did, calls.member_did)).has_value();
      });
}
BENCHMARK(BM_SuspendReactivate)->Unit(benchmark::kMillisecond)->Iterations(kMemberCycles)->UseRealTime();

void BM_InviteDecline(benchmark::State& bench) {
  MemberNode ours, calls;
  const auto dids = fresh_dids(kMemberCycles, 0x51);
  std::vector<core::DidKey> keys;
  for (const auto& did : dids) keys.push_back(core::parse_did_key(did).value());
  std::size_t i = 0, j = 0;
  paired(
      bench, 2,
      [&] {
        const std::string& invitee = dids[i++];
        return acked(ours.node.ask(Op{Op::Invite{ours.ws, invitee, "reader"}}, ours.owner)) &&
               acked(ours.node.ask(Op{Op::DeclineInvite{ours.ws}}, invitee));
      },
      [&] {
        const core::DidKey& invitee = keys[j++];
        return run(workspaces::invite_member(*calls.handle, calls.owner_did, invitee, workspaces::MemberRole::Reader))
                   .has_value() &&
               run(workspaces::decline_invitation(*calls.handle, invitee)).has_value();
      });
}
BENCHMARK(BM_InviteDecline)->Unit(benchmark::kMillisecond)->Iterations(kMemberCycles)->UseRealTime();

// ---- branch merges

constexpr int kMerges = 300;

struct BranchNode {
  BranchNode() {
    update(node, ws, std::nullopt, owner, "INSERT DATA { <http://bench.example/a> <http://bench.example/p> \"main\" }");
  }
  protocol::BranchMgmtResponse ask(protocol::BranchMgmtOperation op) {
    return run(branches->execute_branch_request(protocol::BranchMgmtRequest{1, std::move(op), std::string("token")},
                                                owner));
  }
  // A branch off main holding one statement main does not.
  std::string staged(int i) {
    const std::string name = "staging-" + std::to_string(i);
    auto created = ask(protocol::BranchMgmtOperation{
        protocol::BranchMgmtOperation::Create{ws, core::branch_name_from_text(name).value(), std::nullopt}});
    if (!std::holds_alternative<protocol::BranchMgmtResult::Ok>(created.result.value)) std::abort();
    update(node, ws, name, owner,
           "INSERT DATA { <http://bench.example/s" + std::to_string(i) + "> <http://bench.example/p> \"staged\" }");
    return name;
  }
  BenchNode node;
  std::string owner = node.new_wallet();
  core::WorkspaceId ws = node.create(owner, "branches");
  std::shared_ptr<host::HostBranchExecutor> branches = std::make_shared<host::HostBranchExecutor>(node.state);
  host::WorkspaceHandlePtr handle = run(node.state->registry_get_or_open(ws)).value();
};

void BM_Merge(benchmark::State& bench) {
  BranchNode ours, calls;
  int i = 0;
  std::string ours_branch, calls_branch;
  paired(
      bench, 1,
      [&] {
        auto merged = ours.ask(protocol::BranchMgmtOperation{
            protocol::BranchMgmtOperation::Merge{ours.ws, core::parse_branch_ref(ours_branch).value(), std::nullopt}});
        return std::holds_alternative<protocol::BranchMgmtResult::Ok>(merged.result.value);
      },
      [&] {
        return run(workspaces::api_merge(*calls.handle, core::branch_name_from_text(calls_branch).value(),
                                         core::default_branch_name(), 0))
            .has_value();
      },
      [&] {
        ours_branch = ours.staged(i);
        calls_branch = calls.staged(i);
        ++i;
      });
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond)->Iterations(kMerges)->UseRealTime();

}  // namespace
