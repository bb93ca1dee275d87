// Loads an N-Triples file through the bulk loader, into the in-memory custody client or into a
// packfile store in a directory, and prints one line of figures for the bulk-load comparison:
//
//   <wall s> <triples> <cpu s> <peak RSS MiB> <blocks put> <bytes stored> <store batches>
//   <read+write s> <build+commit s> <commits>
//
// "bytes stored" is the in-memory client's distinct block bytes, or every file under the
// store's directory. Terms are encoded as a load does: IRIs into the term dictionary, blank
// nodes scoped to the file, literals through the literal codec.
//
// Usage: zinq-bulk-load FILE memory
//        zinq-bulk-load FILE packfile DIR
//        zinq-bulk-load FILE repeats    (in memory; also prints to stderr, by block kind, how
//                                        many puts stored a block this load had put before)
//        zinq-bulk-load FILE root       (in memory; also prints to stderr the roots of the
//                                        loaded state, which do not depend on the workers)
//
// ZINQ_BULK_WORKERS sets the threads that parse and encode ahead of the loading thread (2 by
// default: one keeps up with the loading thread, the other is slack for a busy machine; each
// checks the IRIs it meets first on its own, so more cost CPU; 0 parses on the loading thread).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <map>
#include <unordered_set>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/packfile_client/packfile_custody_client.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/bulk_loader.hpp>
#include <zinq/storage/commit_record.hpp>
#include <zinq/zivurerav/custody_store.hpp>

#include "ntriples_encode.hpp"

namespace {

namespace bs = zinq::blockstore;
namespace st = zinq::storage;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "zinq-bulk-load: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// The in-memory client, counting per block kind (its first bytes) the puts and the puts of a
// block already put.
class RepeatCounter final : public bs::CustodyClient {
 public:
  explicit RepeatCounter(std::shared_ptr<bs::MemoryCustodyClient> inner) : inner_(std::move(inner)) {}

  asio::awaitable<bs::BlockResult<std::optional<bs::SharedBytes>>> get_block(bs::Cid cid) override {
    co_return co_await inner_->get_block(cid);
  }
  asio::awaitable<bs::BlockResult<bs::Cid>> put_block(std::span<const std::uint8_t> bytes) override {
    auto cid = co_await inner_->put_block(bytes);
    if (cid) note(bytes, *cid);
    co_return cid;
  }
  asio::awaitable<bs::BlockResult<std::vector<bs::Cid>>> put_blocks(
      std::span<const std::span<const std::uint8_t>> blocks) override {
    auto cids = co_await inner_->put_blocks(blocks);
    if (cids) {
      for (std::size_t i = 0; i < blocks.size(); ++i) note(blocks[i], (*cids)[i]);
    }
    co_return cids;
  }

  void print(std::FILE* out) const {
    std::fprintf(out, "%-12s %10s %10s\n", "kind", "puts", "repeats");
    for (const auto& [kind, n] : counts_) {
      std::fprintf(out, "%-12s %10zu %10zu\n", kind.c_str(), n.first, n.second);
    }
  }

 private:
  void note(std::span<const std::uint8_t> bytes, const bs::Cid& cid) {
    std::string kind;
    for (std::size_t i = 0; i < std::min<std::size_t>(4, bytes.size()); ++i) {
      const char c = static_cast<char>(bytes[i]);
      kind += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? c : '.';
    }
    if (bytes.size() > 4) kind += "/" + std::to_string(bytes[4]);
    auto& n = counts_[kind];
    ++n.first;
    if (!seen_.insert(cid).second) ++n.second;
  }

  std::shared_ptr<bs::MemoryCustodyClient> inner_;
  std::unordered_set<bs::Cid, bs::CidHash> seen_;
  std::map<std::string, std::pair<std::size_t, std::size_t>> counts_;
};

std::uint64_t directory_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const bool repeats = argc == 3 && std::strcmp(argv[2], "repeats") == 0;
  const bool print_root = argc == 3 && std::strcmp(argv[2], "root") == 0;
  const bool memory =
      repeats || print_root || (argc == 3 && std::strcmp(argv[2], "memory") == 0);
  const bool packfile = argc == 4 && std::strcmp(argv[2], "packfile") == 0;
  if (!memory && !packfile) {
    std::fprintf(stderr,
                 "usage: zinq-bulk-load FILE memory|repeats|root | zinq-bulk-load FILE packfile DIR\n");
    return 2;
  }
  unsigned workers = 2;
  if (const char* env = std::getenv("ZINQ_BULK_WORKERS"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    const unsigned long n = std::strtoul(env, &end, 10);
    if (*end != '\0' || n > 64) fail(std::string("ZINQ_BULK_WORKERS: not a count up to 64: ") + env);
    workers = static_cast<unsigned>(n);
  }
  std::FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) fail(std::string(argv[1]) + ": " + std::strerror(errno));

  std::optional<zinq::zivurerav::CustodyStore> store;
  std::shared_ptr<bs::MemoryCustodyClient> in_memory;
  std::shared_ptr<zinq::packfile_client::PackfileCustodyClient> durable;
  std::shared_ptr<bs::CustodyClient> client;
  std::shared_ptr<RepeatCounter> counter;
  if (packfile) {
    auto opened = zinq::zivurerav::CustodyStore::open(argv[3]);
    if (!opened) fail(opened.error().to_string());
    store.emplace(std::move(*opened));
    durable = std::make_shared<zinq::packfile_client::PackfileCustodyClient>(
        *store, "urn:zinq:workspace:0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "did:key:z6MkbulkLoadTool");
    // The store makes a batch durable while the loader builds the next; the commit record
    // waits for all of them.
    durable->start_write_behind();
    client = durable;
  } else {
    in_memory = std::make_shared<bs::MemoryCustodyClient>();
    client = in_memory;
    if (repeats) client = counter = std::make_shared<RepeatCounter>(in_memory);
  }
  const bs::BlockStore blocks(client);

  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  double write_seconds = 0;
  Clock::time_point committed_at;
  std::uint64_t triples = 0;
  std::uint64_t commits = 0;
  std::string root;
  auto runtime = zinq::runtime::Runtime::current_thread();
  auto loaded = runtime->block_on([&]() -> asio::awaitable<std::string> {
    st::StorageContext target = st::new_storage_context(blocks, zinq::hamt::Hamt(blocks), st::Dictionary{});
    // The in-memory client takes puts from any thread: the final build makes the indexes
    // side by side (not when counting repeats: the counter is for one thread, and lists
    // equal across indexes would count as repeats).
    st::BulkLoader loader(target, st::BulkLoadLimits{.build_indexes_apart = memory && !repeats});
    st::Dictionary& dictionary = loader.context().mutable_dictionary();
    zinq::bulk_load::SequentialEncoder encoder(dictionary);
    std::string why;
    bs::EncodedQuad quad;
    if (workers == 0) {
      std::vector<char> line(1 << 16);
      std::uint64_t line_number = 0;
      std::string text;
      while (std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
        text.assign(line.data());
        while (!text.empty() && text.back() != '\n' &&
               std::fgets(line.data(), static_cast<int>(line.size()), file)) {
          text.append(line.data());
        }
        auto encoded = encoder.line(text, ++line_number, quad, why);
        if (!encoded) co_return why;
        if (!*encoded) continue;
        auto written = co_await loader.write_quad(std::move(quad));
        if (!written) co_return "writing pages: " + written.error();
        ++triples;
      }
    } else {
      // Workers parse and encode chunks of the file, a feeder thread interns their new IRIs,
      // and this thread writes the quads in file order.
      // The dictionary is the feeder's until it finishes; writing quads does not read it.
      zinq::bulk_load::DictionaryFeeder feeder(dictionary);
      // The workers keep parsing while this thread writes a buffer of pages (a few tenths of a
      // second at a time): eight chunks each may wait, a few tens of MiB of encoded quads.
      zinq::bulk_load::ParallelEncoder reader(file, {.workers = workers, .in_flight = 8 * workers});
      std::uint64_t lines_before = 0;
      // With ZINQ_BULK_TRACE set, how long this thread waited for the workers' batches.
      const bool trace = std::getenv("ZINQ_BULK_TRACE") != nullptr;
      double waited = 0;
      for (;;) {
        const auto asked = trace ? Clock::now() : Clock::time_point{};
        auto batch = reader.next();
        if (trace) waited += seconds_since(asked);
        if (!batch) break;
        feeder.feed(*batch);
        for (bs::EncodedQuad& q : batch->quads) {
          auto written = co_await loader.write_quad(std::move(q));
          if (!written) co_return "writing pages: " + written.error();
          ++triples;
        }
        if (batch->bad_line || batch->read_error) feeder.finish();
        if (auto error = zinq::bulk_load::batch_end(*batch, lines_before, encoder)) co_return *error;
      }
      feeder.finish();
      if (trace) std::fprintf(stderr, "bulk load: waiting for parsed batches %8.3f s\n", waited);
    }
    write_seconds = seconds_since(start);
    auto notices = target.commit_events.subscribe();
    auto head = co_await std::move(loader).commit(target, "bulk load");
    if (!head) co_return "committing: " + head.error().to_string();
    if (print_root) {
      // The state the load made, which the commit record names beside its time.
      auto record = co_await blocks.get(*head);
      if (record && *record) {
        auto commit = st::read_commit_json(***record);
        if (commit) {
          const st::StateRoot& r = commit->root;
          auto hex = [](const std::optional<bs::Cid>& cid) { return cid ? bs::cid_hex(*cid) : "-"; };
          root = bs::cid_hex(r.page_table) + " " + hex(r.dictionary) + " " + hex(r.graph_manifest) +
                 " " + hex(r.predicate_index) + " " + hex(r.object_index) + " " + hex(r.po_index);
        }
      }
    }
    while (auto notice = notices.try_recv()) ++commits;
    committed_at = Clock::now();
    co_return std::string();
  }());
  if (std::getenv("ZINQ_BULK_TRACE") != nullptr) {
    std::fprintf(stderr, "bulk load: dropping the load's state %8.3f s\n", seconds_since(committed_at));
  }
  std::fclose(file);
  if (!loaded) fail("load task failed: " + loaded.error().to_string());
  if (!loaded->empty()) fail(*loaded);
  const double wall = seconds_since(start);
  const double cpu = cpu_seconds() - cpu_start;

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::uint64_t stored = 0;
  std::size_t blocks_put = 0;
  std::size_t batches = 0;
  if (packfile) {
    store.reset();
    stored = directory_bytes(argv[3]);
    blocks_put = durable->blocks_put();
    batches = durable->put_calls();
  } else {
    stored = in_memory->stored_bytes();
    blocks_put = in_memory->put_calls();
    batches = in_memory->put_calls();
  }
  std::printf("%.3f %llu %.3f %.1f %zu %llu %zu %.3f %.3f %llu\n", wall,
              static_cast<unsigned long long>(triples), cpu,
              static_cast<double>(usage.ru_maxrss) / 1024.0, blocks_put,
              static_cast<unsigned long long>(stored), batches, write_seconds, wall - write_seconds,
              static_cast<unsigned long long>(commits));
  if (counter) counter->print(stderr);
  if (print_root) std::fprintf(stderr, "root %s\n", root.c_str());
  return 0;
}
