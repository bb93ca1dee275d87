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
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/packfile_client/packfile_custody_client.hpp>
#include <zinq/rdf_ntriples/ntriples_reader.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/bulk_loader.hpp>
#include <zinq/zivurerav/custody_store.hpp>

namespace {

namespace bs = zinq::blockstore;
namespace rdf = zinq::rdf_model;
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

// Terms into ids, the last subject and every predicate remembered (lines of one subject follow
// each other and name few predicates).
class Encoder {
 public:
  explicit Encoder(st::Dictionary& dictionary) : dictionary_(dictionary) {}

  std::optional<bs::EncodedQuad> quad(const rdf::RdfTriple& t, std::string& why) {
    std::optional<bs::TermId> s;
    if (const auto* i = std::get_if<rdf::Iri>(&t.subject)) {
      if (i->text != last_subject_ || !have_subject_) {
        auto id = iri(i->text, why);
        if (!id) return std::nullopt;
        last_subject_ = i->text;
        last_subject_id_ = *id;
        have_subject_ = true;
      }
      s = last_subject_id_;
    } else if (const auto* b = std::get_if<rdf::BlankNode>(&t.subject)) {
      s = bs::blank_node_id128("urn:zinq:bnode:bulk:" + b->label);
    } else {
      why = "a quoted triple as subject";
      return std::nullopt;
    }
    std::optional<bs::TermId> p;
    if (auto known = predicates_.find(t.predicate); known != predicates_.end()) {
      p = known->second;
    } else {
      p = iri(t.predicate, why);
      if (!p) return std::nullopt;
      predicates_.emplace(t.predicate, *p);
    }
    bs::EncodedObject object;
    if (const auto* i = std::get_if<rdf::Iri>(&t.object)) {
      auto id = iri(i->text, why);
      if (!id) return std::nullopt;
      object = bs::EncodedObject::id(*id);
    } else if (const auto* b = std::get_if<rdf::BlankNode>(&t.object)) {
      object = bs::EncodedObject::id(bs::blank_node_id128("urn:zinq:bnode:bulk:" + b->label));
    } else {
      std::optional<std::expected<bs::EncodedObject, bs::LiteralError>> literal;
      if (const auto* l = std::get_if<rdf::Literal>(&t.object)) literal = bs::encode_literal(l->value);
      if (const auto* l = std::get_if<rdf::TypedLiteral>(&t.object)) literal = bs::encode_literal(l->value, l->datatype);
      if (const auto* l = std::get_if<rdf::LangLiteral>(&t.object)) literal = bs::encode_literal(l->value, {}, l->lang);
      if (!literal) return (why = "a quoted triple as object", std::nullopt);
      if (!*literal) return (why = literal->error().to_string(), std::nullopt);
      object = std::move(**literal);
    }
    return bs::EncodedQuad{*s, *p, std::move(object), bs::graph_id_or_default(std::nullopt)};
  }

 private:
  std::optional<bs::TermId> iri(const std::string& text, std::string& why) {
    auto id = dictionary_.intern_term_id(text);
    if (!id) {
      why = "<" + text + ">: " + id.error().to_string();
      return std::nullopt;
    }
    return *id;
  }

  st::Dictionary& dictionary_;
  std::string last_subject_;
  bs::TermId last_subject_id_;
  bool have_subject_ = false;
  std::unordered_map<std::string, bs::TermId> predicates_;
};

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
  const bool memory = repeats || (argc == 3 && std::strcmp(argv[2], "memory") == 0);
  const bool packfile = argc == 4 && std::strcmp(argv[2], "packfile") == 0;
  if (!memory && !packfile) {
    std::fprintf(stderr,
                 "usage: zinq-bulk-load FILE memory|repeats | zinq-bulk-load FILE packfile DIR\n");
    return 2;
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
  std::uint64_t triples = 0;
  std::uint64_t commits = 0;
  auto runtime = zinq::runtime::Runtime::current_thread();
  auto loaded = runtime->block_on([&]() -> asio::awaitable<std::string> {
    st::StorageContext target = st::new_storage_context(blocks, zinq::hamt::Hamt(blocks), st::Dictionary{});
    st::BulkLoader loader(target);
    Encoder encoder(loader.context().mutable_dictionary());
    rdf::RdfTriple triple;
    std::string why;
    std::vector<char> line(1 << 16);
    std::uint64_t line_number = 0;
    std::string text;
    while (std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
      text.assign(line.data());
      while (!text.empty() && text.back() != '\n' && std::fgets(line.data(), static_cast<int>(line.size()), file)) {
        text.append(line.data());
      }
      ++line_number;
      auto parsed = zinq::rdf_ntriples::parse_ntriples_line_into(text, line_number, triple);
      if (!parsed) co_return "line " + std::to_string(line_number) + ": " + parsed.error().to_string();
      if (!*parsed) continue;
      auto quad = encoder.quad(triple, why);
      if (!quad) co_return "line " + std::to_string(line_number) + ": " + why;
      auto written = co_await loader.write_quad(std::move(*quad));
      if (!written) co_return "writing pages: " + written.error();
      ++triples;
    }
    write_seconds = seconds_since(start);
    auto notices = target.commit_events.subscribe();
    auto head = co_await std::move(loader).commit(target, "bulk load");
    if (!head) co_return "committing: " + head.error().to_string();
    while (auto notice = notices.try_recv()) ++commits;
    co_return std::string();
  }());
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
  return 0;
}
