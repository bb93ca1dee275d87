// System updates beside the bare update on one context, on a workspace of 10,000 quads in an
// in-memory custody client. Every update is a one-triple INSERT DATA of a fresh subject into
// the workspaces graph, composed and parsed in the loop in both cases.
//
// - BM_UpdateOnOneContext: parse, apply_update_operations and context_commit on one context
//   that is kept from one update to the next: the cost of the update itself.
// - BM_SystemUpdates/<n>: <n> updates at once through branch_per_write_execute: a write branch
//   forked from main, the state of the fork point (cached hydration), the same apply and
//   commit, and finalize_branch into main (a fast-forward for one; for several, all but the
//   first merge three-way under main's finalize slot), each in main's live state before its
//   call returns.
//
// Counter updates_per_s. The goal: BM_SystemUpdates at least half of BM_UpdateOnOneContext.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/statement_pipeline/update.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/page_table.hpp>
#include <zinq/storage/pipeline_steps.hpp>
#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/system_update_text.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace {

using namespace zinq;

constexpr int kQuadsInWorkspace = 10'000;
constexpr int kQuadsPerSubject = 10;

runtime::Runtime& update_rt() {
  static runtime::Runtime runtime(4);
  return runtime;
}

std::atomic<int> next_update{0};

// One triple of a fresh subject.
std::string next_update_text() {
  namespace sys = workspaces::sys;
  const int n = next_update.fetch_add(1);
  return sys::compose_system_text(
      "INSERT DATA { GRAPH {} { {} {} {} } }",
      {sys::known_iri(sys::kWorkspacesGraph),
       *sys::SysIri::checked("urn:bench:update:" + std::to_string(n)),
       sys::vocab(sys::term::kName), sys::SysTerm::literal("update " + std::to_string(n))});
}

struct Workspace {
  blockstore::BlockStore store{std::make_shared<blockstore::MemoryCustodyClient>()};
  blockstore::Cid head;
};

// 1,000 subjects of ten quads, committed.
const Workspace& workspace() {
  static const Workspace w = [] {
    Workspace out;
    out.head = update_rt()
                   .block_on([&]() -> asio::awaitable<blockstore::Cid> {
                     auto context = storage::new_storage_context(out.store, hamt::Hamt(out.store),
                                                                 storage::Dictionary{});
                     storage::SubjectBatch batch;
                     for (int q = 0; q < kQuadsInWorkspace; ++q) {
                       const auto s = blockstore::iri_id128(
                           "urn:bench:s:" + std::to_string(q / kQuadsPerSubject));
                       batch[s].push_back(blockstore::EncodedQuad{
                           s, blockstore::iri_id128("urn:bench:p"),
                           blockstore::EncodedObject::text("v" + std::to_string(q)),
                           blockstore::iri_id128("urn:bench:g")});
                     }
                     (void)co_await storage::update_pages_for_batch(context, std::move(batch));
                     co_return (co_await storage::context_commit(context, "base")).value();
                   }())
                   .value();
    return out;
  }();
  return w;
}

void BM_UpdateOnOneContext(benchmark::State& state) {
  const Workspace& w = workspace();
  auto context = update_rt().block_on(storage::load_state_root(w.store, w.head, true)).value();
  storage::StorageContext& ctx = context.value();
  const runtime::CancellationToken never;
  statement_pipeline::UpdateOptions options;
  options.caller = statement_pipeline::UpdateCaller::System;
  for (auto _ : state) {
    auto done = update_rt()
                    .block_on([&]() -> asio::awaitable<std::string> {
                      auto statement = parse_sparql::parse_sparql(next_update_text());
                      if (!statement) co_return statement.error();
                      auto applied = co_await statement_pipeline::apply_update_operations(
                          *statement, ctx, never, options);
                      if (!applied) co_return applied.error().to_string();
                      auto commit = co_await storage::context_commit(ctx, "workspace metadata");
                      if (!commit) co_return commit.error().to_string();
                      co_return std::string();
                    }())
                    .value();
    if (!done.empty()) state.SkipWithError(done.c_str());
  }
  state.counters["updates_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

void BM_SystemUpdates(benchmark::State& state) {
  const Workspace& w = workspace();
  const auto at_once = static_cast<int>(state.range(0));
  auto context = update_rt().block_on(storage::load_state_root(w.store, w.head, true)).value();
  auto handle = workspaces::workspace_handle_open(update_rt().executor(), core::new_workspace_id(),
                                                  std::move(context.value()));
  for (auto _ : state) {
    std::vector<runtime::JoinHandle<std::expected<void, std::string>>> running;
    for (int i = 0; i < at_once; ++i) {
      running.push_back(runtime::spawn(
          update_rt().executor(),
          workspaces::branch_per_write_execute(*handle, next_update_text(), "workspace metadata")));
    }
    for (auto& r : running) {
      auto done = r.blocking_join().value();
      if (!done) state.SkipWithError(done.error().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * at_once);
  state.counters["updates_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * at_once), benchmark::Counter::kIsRate);
}

}  // namespace

// A fixed number of updates per run (320), since every update grows the dictionary that each
// commit writes: runs of different lengths would not compare.
BENCHMARK(BM_UpdateOnOneContext)->Iterations(320)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SystemUpdates)->Arg(1)->Iterations(320)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SystemUpdates)->Arg(8)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
