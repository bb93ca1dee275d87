// Posting-list throughput: the subject ids of one million generated quads written as one large
// list (chunks, bloom filter and directory) to an in-memory block store and read back, and
// the same ids as many small lists of at most 256 ids.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/posting_list.hpp>

namespace {

using namespace zinq;
using namespace zinq::storage;

constexpr std::size_t kQuads = 1'000'000;

// One subject per ten quads, as the quad-block benchmark generates them.
const PostingList& generated_list() {
  static const PostingList list = [] {
    std::vector<blockstore::TermId> ids;
    ids.reserve(kQuads);
    for (std::size_t i = 0; i < kQuads; ++i) {
      ids.push_back(blockstore::iri_id128("http://example.org/s" + std::to_string(i / 10)));
    }
    PostingList out;
    out.ids = PostingIds(std::move(ids));
    return out;
  }();
  return list;
}

std::vector<PostingList> small_lists() {
  std::vector<PostingList> lists(1);
  for (const auto& id : generated_list().ids) {
    if (lists.back().ids.size() == LARGE_POSTING_THRESHOLD) lists.emplace_back();
    lists.back().ids.insert(id);
  }
  return lists;
}

runtime::Runtime& rt() {
  static const auto runtime = runtime::Runtime::current_thread();
  return *runtime;
}

void BM_WriteLargeList(benchmark::State& state) {
  const PostingList& list = generated_list();
  for (auto _ : state) {
    blockstore::BlockStore store(std::make_shared<blockstore::MemoryCustodyClient>());
    auto written = rt().block_on(write_posting_list(list, store));
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.ids.size()));
}
BENCHMARK(BM_WriteLargeList)->Unit(benchmark::kMillisecond);

void BM_ReadLargeList(benchmark::State& state) {
  const PostingList& list = generated_list();
  blockstore::BlockStore store(std::make_shared<blockstore::MemoryCustodyClient>());
  const blockstore::Cid cid = rt().block_on(write_posting_list(list, store))->value().cid;
  for (auto _ : state) {
    auto read = rt().block_on(read_posting_block(cid, store));
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.ids.size()));
}
BENCHMARK(BM_ReadLargeList)->Unit(benchmark::kMillisecond);

void BM_EncodeDecodeSmallLists(benchmark::State& state) {
  const auto lists = small_lists();
  for (auto _ : state) {
    for (const PostingList& list : lists) {
      auto bytes = encode_posting_v1(list);
      auto ids = read_posting_ids(*bytes);
      benchmark::DoNotOptimize(ids);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * generated_list().ids.size()));
}
BENCHMARK(BM_EncodeDecodeSmallLists)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
