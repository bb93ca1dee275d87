// Durable bulk load: generated quads written by the page writer into a
// packfile custody store in a fresh temporary directory, then committed; every block is
// acknowledged only once the store has made it durable. The document's shape: subjects of ten
// quads each (a type, IRIs of other subjects, plain, typed and tagged literals) and five hub
// subjects that receive a quad every 50 writes.
//
// 250,000 quads only through the checkpointed page writer: its load is quadratic in the
// checkpoints (a million takes minutes). BM_PackfileBulkLoaderLoad loads a million through the
// bulk loader (index lists built once at the end; the blocks listed by a chain of commits).
//
// Counters: quads_per_s; peak_rss_mb; blocks_per_quad (blocks put, repeats included);
// store_calls_per_quad (batches handed to the store, each at most one data sync per touched
// segment and one index transaction per 4096 records); disk_bytes_per_quad (every file of the store at the
// end); index_bytes_per_block (the LMDB file's size over the blocks put; repeats of equal bytes
// share one record, so the growth per record is somewhat higher).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/packfile_client/packfile_custody_client.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/bulk_loader.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/page_writer.hpp>
#include <zinq/zivurerav/custody_store.hpp>

namespace {

using namespace zinq;
using namespace zinq::storage;
namespace bs = zinq::blockstore;

constexpr const char* kWorkspace = "urn:zinq:workspace:4f1e2d3c-5b6a-4798-8a9b-0c1d2e3f4a5b";
constexpr const char* kWallet = "did:key:z6MkdurableLoadBenchWallet";

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

bs::TermId subject(std::uint64_t s) {
  return bs::iri_id128("http://example.org/resource/" + std::to_string(s));
}

// The n-th quad of the generated document.
class QuadSource {
 public:
  QuadSource() {
    for (int i = 0; i < 40; ++i) predicates_.push_back(bs::iri_id128("http://example.org/p" + std::to_string(i)));
    for (int i = 0; i < 5; ++i) hubs_.push_back(bs::iri_id128("http://example.org/hub/" + std::to_string(i)));
    for (int i = 0; i < 8; ++i) classes_.push_back(bs::iri_id128("http://example.org/C" + std::to_string(i)));
    type_ = bs::iri_id128("http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
  }

  bs::EncodedQuad quad(std::uint64_t n) const {
    const bs::TermId graph = bs::graph_id_or_default(std::nullopt);
    if (n % 50 == 49) {
      return {hubs_[(n / 50) % hubs_.size()], predicates_[0],
              bs::EncodedObject::id(subject(mix(n) % (n / 10 + 1))), graph};
    }
    const std::uint64_t s = n / 10;
    const std::uint64_t k = n % 10;
    if (k == 0) return {subject(s), type_, bs::EncodedObject::id(classes_[s % classes_.size()]), graph};
    const std::uint64_t r = mix(n);
    const bs::TermId& predicate = predicates_[r % predicates_.size()];
    bs::EncodedObject object;
    switch ((r >> 8) % 4) {
      case 0: object = bs::EncodedObject::id(subject((r >> 16) % (s + 1))); break;
      case 1: object = bs::EncodedObject::text("value " + std::to_string(r >> 40)); break;
      case 2: object = *bs::encode_literal(std::to_string((r >> 20) % 100000), "http://www.w3.org/2001/XMLSchema#integer"); break;
      default: object = *bs::encode_literal("label " + std::to_string(s), {}, k % 2 ? "en" : "de");
    }
    return {subject(s), predicate, std::move(object), graph};
  }

 private:
  std::vector<bs::TermId> predicates_;
  std::vector<bs::TermId> hubs_;
  std::vector<bs::TermId> classes_;
  bs::TermId type_;
};

// A commit record lists every block stored since the previous commit, and the custody store
// refuses blocks past 16 MiB: at about 140 record bytes per generated quad, checkpoints every
// 60,000 writes keep each record near 8 MiB.
constexpr PageWriterLimits kLimits{kPageMaxQuads, 2'000'000, 60'000};

asio::awaitable<std::string> bulk_load(StorageContext& context, std::uint64_t quads) {
  const QuadSource source;
  BulkLoader loader(context);
  for (std::uint64_t n = 0; n < quads; ++n) {
    auto done = co_await loader.write_quad(source.quad(n));
    if (!done) co_return done.error();
  }
  auto committed = co_await std::move(loader).commit(context, "load");
  if (!committed) co_return committed.error().to_string();
  co_return std::string();
}

asio::awaitable<std::string> load(StorageContext& context, std::uint64_t quads) {
  const QuadSource source;
  PageWriter writer(kLimits);
  for (std::uint64_t n = 0; n < quads; ++n) {
    auto done = co_await writer.write_quad(context, source.quad(n));
    if (!done) co_return done.error();
  }
  auto finished = co_await std::move(writer).finish(context);
  if (!finished) co_return finished.error();
  auto committed = co_await context_commit(context, "load");
  if (!committed) co_return committed.error().to_string();
  co_return std::string();
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct DiskUse {
  std::uint64_t total = 0;
  std::uint64_t index = 0;  // the LMDB data file
};

DiskUse disk_use(const std::filesystem::path& dir) {
  DiskUse use;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    use.total += entry.file_size();
    if (entry.path().filename() == "data.mdb") use.index += entry.file_size();
  }
  return use;
}

template <bool kBulk>
void packfile_load(benchmark::State& state) {
  const auto quads = static_cast<std::uint64_t>(state.range(0));
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zinq-durable-load-" + std::to_string(::getpid()));
  std::size_t blocks = 0;
  std::size_t calls = 0;
  DiskUse use;
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    auto store = zivurerav::CustodyStore::open(dir);
    if (!store) {
      state.SkipWithError(store.error().to_string().c_str());
      return;
    }
    {
      auto client = std::make_shared<packfile_client::PackfileCustodyClient>(*store, kWorkspace, kWallet);
      const bs::BlockStore blocks_store(client);
      StorageContext context = new_storage_context(blocks_store, hamt::Hamt(blocks_store), Dictionary{});
      auto failed = runtime::Runtime::current_thread()->block_on(
          kBulk ? bulk_load(context, quads) : load(context, quads));
      if (!failed || !failed->empty()) {
        state.SkipWithError(failed ? failed->c_str() : "load task failed");
        return;
      }
      blocks = client->blocks_put();
      calls = client->put_calls();
    }
    state.PauseTiming();
    use = disk_use(dir);
    state.ResumeTiming();
  }
  const auto per_quad = [&](double v) { return v / static_cast<double>(quads); };
  state.counters["quads_per_s"] = benchmark::Counter(static_cast<double>(quads),
                                                     benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["blocks_per_quad"] = per_quad(static_cast<double>(blocks));
  state.counters["store_calls_per_quad"] = per_quad(static_cast<double>(calls));
  state.counters["disk_bytes_per_quad"] = per_quad(static_cast<double>(use.total));
  state.counters["index_bytes_per_block"] =
      blocks == 0 ? 0.0 : static_cast<double>(use.index) / static_cast<double>(blocks);
  std::filesystem::remove_all(dir);
}

void BM_PackfileBulkLoad(benchmark::State& state) { packfile_load<false>(state); }
void BM_PackfileBulkLoaderLoad(benchmark::State& state) { packfile_load<true>(state); }

BENCHMARK(BM_PackfileBulkLoad)->Arg(250'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PackfileBulkLoaderLoad)->Arg(1'000'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
