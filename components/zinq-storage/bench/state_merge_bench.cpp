// Merge of two branches of a state of one million quads (100,000 subjects of ten quads, written
// by the page writer into shared pages), each branch rewriting 1 % of the subjects (one quad
// removed, one added), 300 subjects changed on both. Each iteration loads the three states as
// the merge pool does (lazy indexes; not timed) and times context_merge_state_from followed
// by commit_merge. Counters per iteration: blocks fetched by both (and by the state merge
// alone), blocks stored.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/page_table.hpp>
#include <zinq/storage/state_merge.hpp>

namespace {

using namespace zinq;
using namespace zinq::storage;
using blockstore::EncodedQuad;
using blockstore::TermId;

constexpr int kSubjects = 100'000;
constexpr int kQuadsPerSubject = 10;
constexpr int kChanged = kSubjects / 100;
constexpr int kOverlap = 300;

runtime::Runtime& rt() {
  static const auto runtime = runtime::Runtime::current_thread();
  return *runtime;
}

TermId id_of(const std::string& text) { return blockstore::iri_id128(text); }

// Quad k of subject s; k past kQuadsPerSubject are the branches' additions.
EncodedQuad quad_of(int s, int k) {
  return EncodedQuad{id_of("http://example.org/s" + std::to_string(s)),
                     id_of("http://example.org/p" + std::to_string(k % 50)),
                     blockstore::EncodedObject::id(id_of("http://example.org/o" +
                                                         std::to_string((s * 7 + k) % 20'000))),
                     id_of("http://example.org/g" + std::to_string(s % 10))};
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "state merge bench: %s\n", text.c_str());
  std::abort();
}

// The fixture's steps cannot go on after a failure.
template <class T>
T must(std::expected<std::expected<T, core::SystemError>, runtime::RuntimeError> result) {
  if (!result) fail(result.error().to_string());
  if (!*result) fail(result->error().to_string());
  return std::move(**result);
}

struct Fixture {
  std::shared_ptr<blockstore::MemoryCustodyClient> client =
      std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store{client};
  blockstore::Cid ancestor;
  blockstore::Cid left;
  blockstore::Cid right;

  Fixture() {
    StorageContext context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
    SubjectBatch batch;
    for (int s = 0; s < kSubjects; ++s) {
      auto& quads = batch[quad_of(s, 0).subject];
      for (int k = 0; k < kQuadsPerSubject; ++k) quads.push_back(quad_of(s, k));
      if (s % 10 == 0) {
        (void)context.mutable_dictionary().intern_term_id("http://example.org/s" +
                                                          std::to_string(s));
      }
    }
    auto written = rt().block_on(update_pages_for_batch(context, std::move(batch)));
    if (!written || !*written) fail("ancestor pages not written");
    ancestor = must(rt().block_on(context_commit(context, "ancestor")));
    // Left changes subjects 0, 100, ...; right the last 300 of those and as many others.
    left = branch(0, kChanged, 1);
    right = branch(kChanged - kOverlap, 2 * kChanged - kOverlap, 2);
  }

  // Rewrites every hundredth subject from `from` to `to` (counted in changed subjects): quad 0
  // removed, quad kQuadsPerSubject + tag added.
  blockstore::Cid branch(int from, int to, int tag) {
    StorageContext context = must(rt().block_on(load_state_root(store, ancestor, true)));
    for (int i = from; i < to; ++i) {
      const int s = i * 100 % kSubjects + i * 100 / kSubjects;
      std::vector<EncodedQuad> quads;
      for (int k = 1; k < kQuadsPerSubject; ++k) quads.push_back(quad_of(s, k));
      quads.push_back(quad_of(s, kQuadsPerSubject + tag));
      index_quad(context, quads.back());
      const blockstore::Cid page = must(rt().block_on(store_page_block(quads, store)));
      (void)must(rt().block_on(context.page_table.insert(quads.back().subject, page)));
      context.changed_blocks.push_back(page);
    }
    return must(rt().block_on(context_commit(context, "branch")));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MergeTwoBranchesOfOneMillionQuads(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint64_t fetched = 0;
  std::uint64_t merge_fetched = 0;
  std::uint64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    StorageContext left = must(rt().block_on(load_state_root(f.store, f.left, true)));
    const StorageContext right = must(rt().block_on(load_state_root(f.store, f.right, true)));
    const StorageContext base = must(rt().block_on(load_state_root(f.store, f.ancestor, true)));
    const auto gets = f.client->get_calls();
    const auto puts = f.client->put_calls();
    state.ResumeTiming();
    auto merged = rt().block_on(context_merge_state_from(left, right, base)).value();
    if (!merged) state.SkipWithError(merged.error().to_string().c_str());
    state.PauseTiming();
    merge_fetched += f.client->get_calls() - gets;
    state.ResumeTiming();
    auto cid = rt().block_on(commit_merge(left, f.left, f.right, "merge-tree")).value();
    if (!cid) state.SkipWithError(cid.error().to_string().c_str());
    state.PauseTiming();
    fetched += f.client->get_calls() - gets;
    stored += f.client->put_calls() - puts;
    state.ResumeTiming();
  }
  state.counters["blocks_fetched"] = benchmark::Counter(static_cast<double>(fetched),
                                                        benchmark::Counter::kAvgIterations);
  state.counters["merge_fetched"] = benchmark::Counter(static_cast<double>(merge_fetched),
                                                       benchmark::Counter::kAvgIterations);
  state.counters["blocks_stored"] = benchmark::Counter(static_cast<double>(stored),
                                                       benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_MergeTwoBranchesOfOneMillionQuads)->Unit(benchmark::kMillisecond)->Iterations(3);
