// Writes landed through the workspace handle beside the same writes done by hand, on a state
// of 100,000 quads (10,000 subjects of ten) in an in-memory custody client.
//
// - BM_WritesByHand: what a write costs without the write road: a lazy load_state_root of the
//   head, ten quads added to ten existing subjects, context_commit; the commit is the next
//   head.
// - BM_LandedWrites/<writers>: <writers> writes at once through begin_branch_write,
//   hydrate_state_for_write of the fork point, the same ten quads, context_commit and
//   finalize_write with sync, each answered with its landed commit. One writer lands by
//   fast-forward; concurrent writers fork from one head, so all but the first land by a
//   three-way merge that the collapse task does one after another.
// - BM_ThreeWayLanding: one such merge by hand (three lazy loads, context_merge_state_from,
//   commit_merge), the serial cost each concurrent write pays in the collapse task.
//
// Counter writes_per_s (items per second).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/state_merge.hpp>

#include "workspace_test_util.hpp"

namespace {

using namespace zinq;
using workspaces::test::Facts;

constexpr int kSubjectsInState = 10'000;
constexpr int kQuadsPerSubject = 10;

runtime::Runtime& rt() {
  static runtime::Runtime runtime(4);
  return runtime;
}

blockstore::TermId subject(int n) { return blockstore::iri_id128("urn:bench:s:" + std::to_string(n)); }

blockstore::EncodedQuad quad(int s, const std::string& tag) {
  return blockstore::EncodedQuad{subject(s), blockstore::iri_id128("urn:bench:p"),
                                 blockstore::EncodedObject::text(tag),
                                 blockstore::iri_id128("urn:bench:g")};
}

std::atomic<int> next_write{0};

// Ten quads of a fresh write, on ten existing subjects spread over the state.
storage::SubjectBatch write_batch() {
  const int w = next_write.fetch_add(1);
  storage::SubjectBatch batch;
  for (int k = 0; k < 10; ++k) {
    const int s = (w * 7919 + k * 1009) % kSubjectsInState;
    batch[subject(s)].push_back(quad(s, "write " + std::to_string(w) + "/" + std::to_string(k)));
  }
  return batch;
}

struct BaseState {
  blockstore::BlockStore store{std::make_shared<blockstore::MemoryCustodyClient>()};
  blockstore::Cid head;
};

const BaseState& base_state() {
  static const BaseState base = [] {
    BaseState b;
    b.head = rt().block_on([&]() -> asio::awaitable<blockstore::Cid> {
                    auto context = storage::new_storage_context(b.store, hamt::Hamt(b.store),
                                                                storage::Dictionary{});
                    storage::SubjectBatch batch;
                    for (int s = 0; s < kSubjectsInState; ++s) {
                      for (int q = 0; q < kQuadsPerSubject; ++q) {
                        batch[subject(s)].push_back(quad(s, "base " + std::to_string(q)));
                      }
                    }
                    (void)co_await storage::update_pages_for_batch(context, std::move(batch));
                    co_return (co_await storage::context_commit(context, "base")).value();
                  }())
                 .value();
    return b;
  }();
  return base;
}

asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> write_on(
    storage::StorageContext& context) {
  auto applied = co_await storage::update_pages_for_batch(context, write_batch());
  if (!applied) co_return std::unexpected(core::SystemError(core::StorageError::Page{applied.error()}));
  co_return co_await storage::context_commit(context, "write");
}

void BM_WritesByHand(benchmark::State& state) {
  const BaseState& base = base_state();
  blockstore::Cid head = base.head;
  for (auto _ : state) {
    head = rt().block_on([&]() -> asio::awaitable<blockstore::Cid> {
                 auto context = (co_await storage::load_state_root(base.store, head, true)).value();
                 co_return (co_await write_on(context)).value();
               }())
               .value();
  }
  state.counters["writes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> landed_write(
    std::shared_ptr<workspaces::WorkspaceHandle> handle) {
  auto start = co_await handle->begin_branch_write("update", core::default_branch_name());
  if (!start) co_return std::unexpected(std::move(start.error()));
  auto context = co_await handle->hydrate_state_for_write(*start->fork_point);
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto commit = co_await write_on(*context);
  if (!commit) co_return std::unexpected(std::move(commit.error()));
  auto outcome = co_await handle->finalize_write(*commit, std::move(*start),
                                                 core::default_branch_name(), true);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return *outcome->landed;
}

void BM_LandedWrites(benchmark::State& state) {
  const BaseState& base = base_state();
  const auto writers = static_cast<int>(state.range(0));
  auto context = rt().block_on(storage::load_state_root(base.store, base.head, true)).value();
  auto handle = workspaces::workspace_handle_open(rt().executor(), core::new_workspace_id(),
                                                  std::move(context.value()));
  for (auto _ : state) {
    std::vector<runtime::JoinHandle<std::expected<blockstore::Cid, core::SystemError>>> running;
    for (int w = 0; w < writers; ++w) running.push_back(runtime::spawn(rt().executor(), landed_write(handle)));
    for (auto& r : running) {
      auto landed = r.blocking_join().value();
      if (!landed) state.SkipWithError(landed.error().to_string().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * writers);
  state.counters["writes_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * writers), benchmark::Counter::kIsRate);
}

void BM_ThreeWayLanding(benchmark::State& state) {
  const BaseState& base = base_state();
  // Two writes forked from the base head: ours has landed, theirs merges into it.
  auto [ours_head, theirs_head] = rt().block_on([&]() -> asio::awaitable<std::pair<blockstore::Cid, blockstore::Cid>> {
                                          auto a = (co_await storage::load_state_root(base.store, base.head, true)).value();
                                          auto b = (co_await storage::load_state_root(base.store, base.head, true)).value();
                                          auto ca = (co_await write_on(a)).value();
                                          auto cb = (co_await write_on(b)).value();
                                          co_return std::pair{ca, cb};
                                        }())
                                      .value();
  for (auto _ : state) {
    auto merged = rt().block_on([&]() -> asio::awaitable<blockstore::Cid> {
                        auto ours = (co_await storage::load_state_root(base.store, ours_head, true)).value();
                        auto theirs = (co_await storage::load_state_root(base.store, theirs_head, true)).value();
                        auto anc = (co_await storage::load_state_root(base.store, base.head, true)).value();
                        (void)(co_await storage::context_merge_state_from(ours, theirs, anc)).value();
                        co_return (co_await storage::commit_merge(ours, ours_head, theirs_head,
                                                                  "auto-collapse merge"))
                            .value();
                      }())
                      .value();
    benchmark::DoNotOptimize(merged);
  }
  state.counters["merges_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_WritesByHand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LandedWrites)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreeWayLanding)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
