// Bulk load through the page writer: one and five million generated quads written with the
// default limits (pages of 5,400 quads, a 2,000,000-quad buffer, a checkpoint every 500,000
// writes) into an in-memory custody client, then committed; the whole load runs as one task,
// as an ingest does. The shape is a document's: subjects of about ten quads each, written
// subject by subject, with five hub subjects that receive a quad every 50 writes and so grow
// far past a page; objects are IRIs of other subjects, plain, typed and tagged literals.
//
// BM_BulkLoaderLoad loads the same quads through the bulk loader (index lists built once at the
// end from sorted runs, no intermediate commit) with the same page limits.
//
// Counters: quads_per_s; peak_rss_mb (the process's peak resident set so far, which includes
// every block the in-memory store holds, see stored_mb); bytes_put_per_quad (bytes of every
// put, repeats included), of which page_bytes_per_quad (page blocks) and commit_bytes_per_quad
// (commit records, which list every block written since the previous commit) and
// posting_bytes_per_quad (posting-list blocks); blocks_per_quad and posting_blocks_per_quad
// (puts, repeats included); stored_mb
// (distinct bytes held by the store at the end); checkpoints.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/bulk_loader.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/page_writer.hpp>

namespace {

using namespace zinq;
using namespace zinq::storage;
namespace bs = zinq::blockstore;

runtime::Runtime& rt() {
  static const auto runtime = runtime::Runtime::current_thread();
  return *runtime;
}

// Counts what is put through it: all bytes, page-block bytes and commit-record bytes.
class CountingClient final : public bs::CustodyClient {
 public:
  asio::awaitable<bs::BlockResult<std::optional<bs::SharedBytes>>> get_block(bs::Cid cid) override {
    co_return co_await inner_.get_block(cid);
  }
  asio::awaitable<bs::BlockResult<bs::Cid>> put_block(std::span<const std::uint8_t> bytes) override {
    auto cid = co_await inner_.put_block(bytes);
    if (cid) {
      const std::lock_guard lock(mutex_);
      put_bytes += bytes.size();
      if (bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, "ZINQ")) {
        page_bytes += bytes.size();
      }
      if (!bytes.empty() && bytes[0] == '{') commit_bytes += bytes.size();
      if (bytes.size() >= 4 && (std::equal(bytes.begin(), bytes.begin() + 4, "PLST") ||
                                std::equal(bytes.begin(), bytes.begin() + 4, "PLCK"))) {
        posting_bytes += bytes.size();
        ++posting_blocks;
      }
      ++blocks;
    }
    co_return cid;
  }

  // The store keeps the count itself: a second set of every Cid here would add a look-up to
  // each put that the writer under test never pays.
  [[nodiscard]] std::uint64_t stored_bytes() const { return inner_.stored_bytes(); }

  std::uint64_t put_bytes = 0;
  std::uint64_t page_bytes = 0;
  std::uint64_t commit_bytes = 0;
  std::uint64_t posting_bytes = 0;
  std::uint64_t posting_blocks = 0;
  std::uint64_t blocks = 0;

 private:
  bs::MemoryCustodyClient inner_;
  std::mutex mutex_;
};

// The n-th quad of the generated document.
class QuadSource {
 public:
  QuadSource() {
    for (int i = 0; i < 40; ++i) predicates_.push_back(bs::iri_id128("http://example.org/p" + std::to_string(i)));
    for (int i = 0; i < 5; ++i) hubs_.push_back(bs::iri_id128("http://example.org/hub/" + std::to_string(i)));
    type_ = bs::iri_id128("http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
    for (int i = 0; i < 8; ++i) classes_.push_back(bs::iri_id128("http://example.org/C" + std::to_string(i)));
  }

  bs::EncodedQuad quad(std::uint64_t n) {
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
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
  }
  static bs::TermId subject(std::uint64_t s) {
    return bs::iri_id128("http://example.org/resource/" + std::to_string(s));
  }

  std::vector<bs::TermId> predicates_;
  std::vector<bs::TermId> hubs_;
  std::vector<bs::TermId> classes_;
  bs::TermId type_;
};

asio::awaitable<std::string> load(StorageContext& context, std::uint64_t quads,
                                  std::uint64_t& checkpoints) {
  QuadSource source;
  PageWriter writer;
  for (std::uint64_t n = 0; n < quads; ++n) {
    auto head = context.head;
    auto done = co_await writer.write_quad(context, source.quad(n));
    if (!done) co_return done.error();
    if (context.head != head) ++checkpoints;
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

void BM_PageWriterBulkLoad(benchmark::State& state) {
  const auto quads = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t checkpoints = 0;
  std::shared_ptr<CountingClient> client;
  for (auto _ : state) {
    client = std::make_shared<CountingClient>();
    const bs::BlockStore store(client);
    StorageContext context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
    checkpoints = 0;
    auto failed = rt().block_on(load(context, quads, checkpoints));
    if (!failed || !failed->empty()) {
      state.SkipWithError(failed ? failed->c_str() : "load task failed");
      return;
    }
  }
  const auto per_quad = [&](std::uint64_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(quads);
  };
  state.counters["quads_per_s"] = benchmark::Counter(static_cast<double>(quads),
                                                     benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["bytes_put_per_quad"] = per_quad(client->put_bytes);
  state.counters["page_bytes_per_quad"] = per_quad(client->page_bytes);
  state.counters["commit_bytes_per_quad"] = per_quad(client->commit_bytes);
  state.counters["posting_bytes_per_quad"] = per_quad(client->posting_bytes);
  state.counters["blocks_per_quad"] = per_quad(client->blocks);
  state.counters["posting_blocks_per_quad"] = per_quad(client->posting_blocks);
  state.counters["stored_mb"] = static_cast<double>(client->stored_bytes()) / (1024.0 * 1024.0);
  state.counters["checkpoints"] = static_cast<double>(checkpoints);
}
BENCHMARK(BM_PageWriterBulkLoad)
    ->Arg(1'000'000)
    ->Arg(5'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

asio::awaitable<std::string> bulk_load(StorageContext& context, std::uint64_t quads,
                                       std::uint64_t& commits, std::uint64_t& runs) {
  QuadSource source;
  BulkLoader loader(context);
  for (std::uint64_t n = 0; n < quads; ++n) {
    auto done = co_await loader.write_quad(source.quad(n));
    if (!done) co_return done.error();
  }
  runs = loader.runs_spilled();
  auto notices = context.commit_events.subscribe();
  auto committed = co_await std::move(loader).commit(context, "load");
  if (!committed) co_return committed.error().to_string();
  while (notices.try_recv()) ++commits;
  co_return std::string();
}

void BM_BulkLoaderLoad(benchmark::State& state) {
  const auto quads = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t commits = 0;
  std::uint64_t runs = 0;
  std::shared_ptr<CountingClient> client;
  for (auto _ : state) {
    client = std::make_shared<CountingClient>();
    const bs::BlockStore store(client);
    StorageContext context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
    commits = 0;
    auto failed = rt().block_on(bulk_load(context, quads, commits, runs));
    if (!failed || !failed->empty()) {
      state.SkipWithError(failed ? failed->c_str() : "load task failed");
      return;
    }
  }
  const auto per_quad = [&](std::uint64_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(quads);
  };
  state.counters["quads_per_s"] = benchmark::Counter(static_cast<double>(quads),
                                                     benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["bytes_put_per_quad"] = per_quad(client->put_bytes);
  state.counters["page_bytes_per_quad"] = per_quad(client->page_bytes);
  state.counters["commit_bytes_per_quad"] = per_quad(client->commit_bytes);
  state.counters["posting_bytes_per_quad"] = per_quad(client->posting_bytes);
  state.counters["blocks_per_quad"] = per_quad(client->blocks);
  state.counters["posting_blocks_per_quad"] = per_quad(client->posting_blocks);
  state.counters["stored_mb"] = static_cast<double>(client->stored_bytes()) / (1024.0 * 1024.0);
  state.counters["commits"] = static_cast<double>(commits);
  state.counters["runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_BulkLoaderLoad)
    ->Arg(1'000'000)
    ->Arg(5'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
