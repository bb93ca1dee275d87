// The custody store's throughput with every put made durable (data synced, index committed),
// gets of stored blocks, bytes on disk per block, and compaction throughput. Blocks are
// random bytes, like the encrypted blocks nodes send, so zstd finds nothing to squeeze.
// Files go to a fresh folder under $TMPDIR (or /tmp), removed afterwards.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <random>

#include <zinq/core/blake3.hpp>

#include "zinq/zivurerav/compaction.hpp"
#include "zinq/zivurerav/custody_store.hpp"

namespace zinq::zivurerav {
namespace {

// BM_Compaction also hashes this name to find the engine its puts went to, so puts and lookup must
// use the same one.
constexpr std::string_view kWs = "urn:zinq:workspace:bench";
constexpr std::string_view kWallet = "did:key:z6Mkbench";

// Owns a fresh directory for one benchmark run. Declare it before the store that uses it: locals
// are destroyed in reverse order, so the store closes before its files are removed.
class BenchDir {
 public:
  BenchDir() {
    // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a mutable
    // string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zinq-custody-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~BenchDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Block {
  std::vector<std::uint8_t> cid;
  std::vector<std::uint8_t> data;
};

// The same seed gives the same blocks on each run. Each cid is the BLAKE3 digest of the block's
// data.
std::vector<Block> make_blocks(std::size_t count, std::size_t size, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<Block> blocks(count);
  for (Block& b : blocks) {
    b.data.resize(size);
    for (std::size_t i = 0; i < size; i += 8) {
      std::uint64_t v = gen();
      // The last copy is cut to what remains: with size 20 the step at i = 16 copies 4 bytes, not
      // 8.
      std::memcpy(b.data.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    auto digest = core::blake3(b.data);
    b.cid.assign(digest.begin(), digest.end());
  }
  return blocks;
}

// Sums file lengths, leaving out lock.mdb, LMDB's lock file, which holds no block or index data.
std::uint64_t bytes_on_disk(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename() != "lock.mdb") total += e.file_size();
  }
  return total;
}

// One put per request: each pays a data sync and an index commit.
void BM_Put(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  BenchDir dir;
  auto store = CustodyStore::open(dir.path());
  // The blocks are made before the timed loop and reused in turn, so put 257 sends the first block
  // again.
  auto blocks = make_blocks(256, size, 1);
  std::size_t i = 0, stored = 0;
  for (auto _ : state) {
    const Block& b = blocks[i++ % blocks.size()];
    if (!store->store_put_block(kWs, kWallet, b.cid, b.data)) state.SkipWithError("put failed");
    ++stored;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(stored));
  state.SetBytesProcessed(static_cast<std::int64_t>(stored * size));
  // Computed after the loop, so walking the directory is not timed. The divisor is the number of
  // puts, repeats included.
  state.counters["disk_bytes_per_block"] =
      static_cast<double>(bytes_on_disk(dir.path())) / static_cast<double>(stored);
}
// Wall time is measured because waiting for a sync uses hardly any CPU time.
BENCHMARK(BM_Put)->Arg(4096)->Arg(262144)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Puts queued together: one data sync per touched segment and one commit per batch.
void BM_PutBatch(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto batch_size = static_cast<std::size_t>(state.range(1));
  BenchDir dir;
  auto store = CustodyStore::open(dir.path());
  // Eight batches' worth of distinct blocks: with a batch size of 16 that is 128, and round 8
  // starts again at index 0. No CID occurs twice within a batch.
  auto blocks = make_blocks(batch_size * 8, size, 2);
  std::size_t round = 0, stored = 0;
  for (auto _ : state) {
    std::vector<PutBlock> batch;
    for (std::size_t j = 0; j < batch_size; ++j) {
      const Block& b = blocks[(round * batch_size + j) % blocks.size()];
      batch.push_back({kWs, kWallet, b.cid, b.data});
    }
    for (const auto& r : store->store_put_blocks(batch)) {
      if (!r) state.SkipWithError("put failed");
    }
    ++round;
    // Counts blocks, not batches, so items per second compare directly with BM_Put.
    stored += batch_size;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(stored));
  state.SetBytesProcessed(static_cast<std::int64_t>(stored * size));
}
// The first argument is the block size, the second the number of blocks per batch.
BENCHMARK(BM_PutBatch)
    ->Args({4096, 16})
    ->Args({262144, 16})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// All 256 blocks are stored before timing starts, so a get that finds nothing is an error and not
// a miss to be measured.
void BM_Get(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  BenchDir dir;
  auto store = CustodyStore::open(dir.path());
  auto blocks = make_blocks(256, size, 3);
  std::vector<PutBlock> puts;
  for (const Block& b : blocks) puts.push_back({kWs, kWallet, b.cid, b.data});
  (void)store->store_put_blocks(puts);
  std::size_t i = 0;
  for (auto _ : state) {
    auto got = store->store_get_block(kWs, blocks[i++ % blocks.size()].cid);
    if (!got) state.SkipWithError("get failed");
    // Keeps the compiler from discarding a result that is not used otherwise.
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
  state.SetBytesProcessed(static_cast<std::int64_t>(i * size));
}
BENCHMARK(BM_Get)->Arg(4096)->Arg(262144)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Rewrites segments of which half the records are Deleted; bytes/s counts the live entry
// bytes copied into the new segments.
void BM_Compaction(benchmark::State& state) {
  const std::size_t size = 65536, per_lane = 64;
  std::uint64_t copied = 0;
  for (auto _ : state) {
    // A sweep uses up its Deleted records, so each iteration builds a new store with timing
    // paused.
    state.PauseTiming();
    BenchDir dir;
    auto blocks = make_blocks(per_lane * kWriterLanes, size, 4);
    {
      auto store = CustodyStore::open(dir.path());
      std::vector<PutBlock> puts;
      for (const Block& b : blocks) puts.push_back({kWs, kWallet, b.cid, b.data});
      (void)store->store_put_blocks(puts);
    }
    // The first store is closed by the scope above before the same directory is opened again. With
    // a limit of one byte, a segment that holds anything is already full, so the small puts below
    // move lanes on to new segments. Compaction never touches a segment a lane still appends to.
    auto store = CustodyStore::open(dir.path(), {.max_segment_bytes = 1});
    auto extra = make_blocks(kWriterLanes * 4, 16, 5);
    for (const Block& b : extra) (void)store->store_put_block(kWs, kWallet, b.cid, b.data);
    MetadataIndex& index = (*store->open_workspace_engine(workspace_hash(kWs)))->index();
    std::vector<KeyedRecord> dead;
    // Marks every second block Deleted directly in the index, keeping the rest of its record,
    // including the pack location. Half is the share at which compaction takes a segment.
    for (std::size_t i = 0; i < blocks.size(); i += 2) {
      auto record = index.meta_get(blocks[i].cid);
      (*record)->status = {BlockStatus::Deleted{now_utc()}};
      dead.push_back({blocks[i].cid, **record});
    }
    (void)index.meta_put_many(dead);
    state.ResumeTiming();
    auto purged = compaction_sweep(*store);
    // A sweep that purges nothing counts as a failure; otherwise the time of an idle pass would be
    // reported as throughput.
    if (!purged || *purged == 0) state.SkipWithError("compaction failed");
    // Each live entry counts as its data plus the 40-byte entry header, 65536 + 40 = 65576 bytes.
    // The small extra blocks are left out.
    copied += (blocks.size() - dead.size()) * (size + 40);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(copied));
}
// The count is fixed because the library picks iterations by timed work and would not take the
// long paused setup into account.
BENCHMARK(BM_Compaction)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zinq::zivurerav

BENCHMARK_MAIN();
