// Commit and load of a state of one million quads: each quad puts its subject into the graph
// manifest and the three term indexes, every subject has a page-table entry per 100 quads
// and a dictionary term per 10 quads. The commit benchmark adds a 10,000-quad change to the
// committed state and commits it; the load benchmarks open the committed state eagerly and
// lazily. Counters: blocks stored per commit, blocks fetched per load.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/load_state.hpp>

namespace {

using namespace zinq;
using namespace zinq::storage;

constexpr std::uint64_t kQuads = 1'000'000;
constexpr std::uint64_t kChange = 10'000;

runtime::Runtime& rt() {
  static const auto runtime = runtime::Runtime::current_thread();
  return *runtime;
}

// The tag overwrites the last byte of the hash, so one number gives a different id for each role:
// id_of(7, 1) and id_of(7, 3) differ in byte 15 and never meet as the same term.
blockstore::TermId id_of(std::uint64_t n, std::uint8_t tag) {
  blockstore::TermId id = blockstore::iri_id128("http://example.org/" + std::to_string(n));
  id.bytes[15] = tag;
  return id;
}

// Takes the half-open range [from, to). The moduli set the list lengths: over one million quads
// each graph gets 100,000 subjects, each predicate 20,000 and each object 50. As 20,000 is a
// multiple of 50, an object fixes its predicate, so there are 20,000 pairs, also with 50 subjects
// each.
void add_quads(StorageContext& context, std::uint64_t from, std::uint64_t to,
               const blockstore::Cid& page) {
  for (std::uint64_t i = from; i < to; ++i) {
    const blockstore::TermId subject = id_of(i, 1);
    const blockstore::TermId predicate = id_of(i % 50, 2);
    const blockstore::TermId object = id_of(i % 20'000, 3);
    context.graph_manifest.add_posting(id_of(i % 10, 4), subject);
    context.predicate_index.add_posting(predicate, subject);
    context.object_index.add_posting(object, subject);
    context.po_index.add_posting(blockstore::pair_id128(predicate, object), subject);
    if (i % 10 == 0) {
      (void)context.mutable_dictionary().intern_term_id("http://example.org/t" + std::to_string(i));
    }
    // Each entry names the same page block, so the table grows by 100 entries per 10,000 quads
    // without further pages being stored.
    if (i % 100 == 0) (void)rt().block_on(context.page_table.insert(subject, page));
  }
}

struct Fixture {
  std::shared_ptr<blockstore::MemoryCustodyClient> client =
      std::make_shared<blockstore::MemoryCustodyClient>();
  // Built from `client`, which must therefore stay declared above it; the benchmarks read their
  // call counts from that same client.
  blockstore::BlockStore store{client};
  blockstore::Cid head;
  std::optional<StorageContext> context;

  Fixture() {
    context.emplace(new_storage_context(store, hamt::Hamt(store), Dictionary{}));
    const std::vector<std::uint8_t> page_bytes{0};
    blockstore::Cid page = rt().block_on(store.put(page_bytes)).value().value();
    add_quads(*context, 0, kQuads, page);
    // `head` stays at this base commit while later commits change `context`, so BM_LoadState opens
    // the same one million quads whether or not the commit benchmark ran before it.
    head = rt().block_on(context_commit(*context, "base")).value().value();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CommitTenThousandQuadChange(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<std::uint8_t> page_bytes{1};
  blockstore::Cid page = rt().block_on(f.store.put(page_bytes)).value().value();
  // Moves on by kChange each iteration, so every change brings new subjects: 1,000,000 to
  // 1,009,999 first, then from 1,010,000.
  std::uint64_t next = kQuads;
  std::uint64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    add_quads(*f.context, next, next + kChange, page);
    next += kChange;
    // Read after add_quads, so blocks put while the change is prepared are not counted, only those
    // of the commit.
    const auto before = f.client->put_calls();
    state.ResumeTiming();
    auto cid = rt().block_on(context_commit(*f.context, "change")).value();
    if (!cid) state.SkipWithError(cid.error().to_string().c_str());
    stored += f.client->put_calls() - before;
  }
  state.counters["blocks_stored"] = benchmark::Counter(static_cast<double>(stored),
                                                       benchmark::Counter::kAvgIterations);
}

void BM_LoadState(benchmark::State& state) {
  Fixture& f = fixture();
  const bool lazy = state.range(0) != 0;
  std::uint64_t fetched = 0;
  for (auto _ : state) {
    const auto before = f.client->get_calls();
    auto loaded = rt().block_on(load_state_root(f.store, f.head, lazy)).value();
    if (!loaded) state.SkipWithError(loaded.error().to_string().c_str());
    fetched += f.client->get_calls() - before;
  }
  state.counters["blocks_fetched"] = benchmark::Counter(static_cast<double>(fetched),
                                                        benchmark::Counter::kAvgIterations);
}

}  // namespace

// The context keeps each change, so the fixed count bounds its growth: five iterations add 50,000
// quads.
BENCHMARK(BM_CommitTenThousandQuadChange)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadState)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
