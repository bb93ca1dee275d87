// An API merge of two branches of a state of 1,000,000 quads (100,000 subjects of ten) that
// each changed 1 % of the subjects (one quad added to each of 1,000 subjects drawn at random,
// so a few subjects changed on both sides), beside the same merge done by hand, in an
// in-memory custody client.
//
// - BM_MergeByHand: three lazy load_state_root (ours, theirs, the fork), context_merge_state_from
//   and commit_merge.
// - BM_ApiMerge: api_merge of the branch into "main" through the handle: route choice, the
//   merge-base search (through the handle's cache), the finalize slot, the same three loads,
//   merge and commit, the compare-and-swap, marking the source merged and installing the
//   merged state as live. Each iteration first puts "main" back at its own head.
//
// Counter merges_per_s; the goal is BM_ApiMerge at 0.9 or more of BM_MergeByHand.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/state_merge.hpp>
#include <zinq/workspaces/api_merge.hpp>

#include "workspace_test_util.hpp"

namespace {

using namespace zinq;
using blockstore::Cid;

constexpr int kSubjects = 100'000;
constexpr int kQuadsPerSubject = 10;
constexpr int kChanged = kSubjects / 100;

runtime::Runtime& merge_rt() {
  static runtime::Runtime runtime(4);
  return runtime;
}

blockstore::TermId subject_of(int n) {
  return blockstore::iri_id128("urn:bench:m:" + std::to_string(n));
}

blockstore::EncodedQuad quad_of(int s, const std::string& tag) {
  return blockstore::EncodedQuad{subject_of(s), blockstore::iri_id128("urn:bench:p"),
                                 blockstore::EncodedObject::text(tag),
                                 blockstore::iri_id128("urn:bench:g")};
}

struct Sides {
  blockstore::BlockStore store{std::make_shared<blockstore::MemoryCustodyClient>()};
  Cid base;
  Cid ours;
  Cid theirs;
};

asio::awaitable<Cid> change(const blockstore::BlockStore& store, Cid from, unsigned seed,
                            const std::string& tag) {
  auto context = (co_await storage::load_state_root(store, from, true)).value();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, kSubjects - 1);
  storage::SubjectBatch batch;
  while (batch.size() < static_cast<std::size_t>(kChanged)) {
    const int s = pick(rng);
    batch[subject_of(s)].push_back(quad_of(s, tag));
  }
  (void)(co_await storage::update_pages_for_batch(context, std::move(batch))).value();
  co_return (co_await storage::context_commit(context, tag)).value();
}

const Sides& sides() {
  static const Sides built = [] {
    Sides s;
    merge_rt()
        .block_on([&]() -> asio::awaitable<void> {
          auto context =
              storage::new_storage_context(s.store, hamt::Hamt(s.store), storage::Dictionary{});
          storage::SubjectBatch batch;
          for (int n = 0; n < kSubjects; ++n) {
            for (int q = 0; q < kQuadsPerSubject; ++q) {
              batch[subject_of(n)].push_back(quad_of(n, "base " + std::to_string(q)));
            }
          }
          (void)(co_await storage::update_pages_for_batch(context, std::move(batch))).value();
          s.base = (co_await storage::context_commit(context, "base")).value();
          s.ours = co_await change(s.store, s.base, 1, "ours");
          s.theirs = co_await change(s.store, s.base, 2, "theirs");
        }())
        .value();
    return s;
  }();
  return built;
}

void BM_MergeByHand(benchmark::State& state) {
  const Sides& s = sides();
  for (auto _ : state) {
    auto merged = merge_rt()
                      .block_on([&]() -> asio::awaitable<Cid> {
                        auto ours = (co_await storage::load_state_root(s.store, s.ours, true)).value();
                        auto theirs =
                            (co_await storage::load_state_root(s.store, s.theirs, true)).value();
                        auto base = (co_await storage::load_state_root(s.store, s.base, true)).value();
                        (void)(co_await storage::context_merge_state_from(ours, theirs, base)).value();
                        co_return (co_await storage::commit_merge(ours, s.ours, s.theirs, "API merge"))
                            .value();
                      }())
                      .value();
    benchmark::DoNotOptimize(merged);
  }
  state.counters["merges_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void BM_ApiMerge(benchmark::State& state) {
  const Sides& s = sides();
  auto context = merge_rt().block_on(storage::load_state_root(s.store, s.ours, true)).value();
  auto handle = workspaces::workspace_handle_open(merge_rt().executor(), core::new_workspace_id(),
                                                  std::move(context.value()));
  const core::BranchName main = core::default_branch_name();
  const core::BranchName dev = core::parse_branch_name("dev").value();
  merge_rt()
      .block_on([&]() -> asio::awaitable<void> {
        auto guard = co_await handle->branch_manager().lock.lock();
        (void)handle->branch_manager().registry.branch_create(dev, std::nullopt, s.theirs);
      }())
      .value();
  for (auto _ : state) {
    auto merged = merge_rt()
                      .block_on([&]() -> asio::awaitable<workspaces::WsResult<Cid>> {
                        {
                          auto guard = co_await handle->branch_manager().lock.lock();
                          auto& registry = handle->branch_manager().registry;
                          (void)registry.branch_compare_and_swap_head(
                              main, registry.branch_head(main), s.ours);
                        }
                        co_return co_await workspaces::api_merge(*handle, dev, main, 0);
                      }())
                      .value();
    if (!merged) {
      state.SkipWithError(merged.error().to_string().c_str());
      break;
    }
  }
  state.counters["merges_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_MergeByHand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApiMerge)->Unit(benchmark::kMillisecond)->UseRealTime();
