// The LUBM generator's speed, and loading what it writes.
//
// Google Benchmark cases: one university (seed 0) generated as N-Triples into a writer that
// drops the bytes (lines/s, MB/s), and as quads with their dictionary (quads/s).
//
// Extra modes for bench/compare.sh:
//   --generate PATH N   writes N universities (seed 0) to PATH through an 8 KiB file buffer and
//                       prints "<seconds> <lines> <bytes>";
//   --load PATH         reads the N-Triples file with the N-Triples reader, encodes every
//                       triple as a quad (IRIs into the term dictionary, literals through the
//                       literal codec), writes the quads through the bulk page writer into a
//                       storage context over the in-memory custody client and commits; prints
//                       "<seconds> <quads> <read-and-encode seconds> <page-write seconds>
//                        <commit seconds> <peak RSS MiB> <blocks stored> <bytes stored>
//                        <reader-only seconds>", the last from a separate untimed pass that only
//                       parses, to tell the reader's share of the first step.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <memory>
#include <string>
#include <vector>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/rdf_model/byte_source.hpp>
#include <zinq/rdf_ntriples/ntriples_reader.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/page_writer.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/test_data/lubm_generator.hpp>

namespace {

using namespace zinq::test_data;
namespace bs = zinq::blockstore;
namespace rdf = zinq::rdf_model;
namespace st = zinq::storage;
using Clock = std::chrono::steady_clock;

class DroppingWriter final : public ByteWriter {
 public:
  std::expected<void, WriteError> write(std::string_view bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  std::uint64_t bytes_ = 0;
};

void BM_LubmNTriples(benchmark::State& state) {
  const auto universities = static_cast<std::uint32_t>(state.range(0));
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    DroppingWriter writer;
    auto written = write_lubm_ntriples({0, universities, 0}, writer);
    if (!written) state.SkipWithError(written.error().to_string().c_str());
    lines = written.value_or(0);
    bytes = writer.bytes_;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_LubmNTriples)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LubmQuads(benchmark::State& state) {
  const auto universities = static_cast<std::uint32_t>(state.range(0));
  std::uint64_t quads = 0;
  for (auto _ : state) {
    QuadSink sink = generate_lubm_quads({0, universities, 0});
    quads = sink.count();
    benchmark::DoNotOptimize(sink.quads().data());
  }
  state.counters["quads/s"] = benchmark::Counter(static_cast<double>(quads) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["quads"] = static_cast<double>(quads);
}
BENCHMARK(BM_LubmQuads)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int generate_file(const char* path, const char* count) {
  const auto universities = static_cast<std::uint32_t>(std::strtoul(count, nullptr, 10));
  const auto start = Clock::now();
  auto file = FileWriter::create(path);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().to_string().c_str());
    return 1;
  }
  auto lines = write_lubm_ntriples({0, universities, 0}, *file);
  auto closed = file->close();
  if (!lines || !closed) {
    std::fprintf(stderr, "%s\n", (!lines ? lines.error() : closed.error()).to_string().c_str());
    return 1;
  }
  const double took = seconds_since(start);
  std::FILE* f = std::fopen(path, "rb");
  long bytes = 0;
  if (f != nullptr) {
    std::fseek(f, 0, SEEK_END);
    bytes = std::ftell(f);
    std::fclose(f);
  }
  std::printf("%.6f %llu %ld\n", took, static_cast<unsigned long long>(*lines), bytes);
  return 0;
}

[[noreturn]] void fail(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(why.size()), why.data());
  std::exit(1);
}

int load_file(const char* path) {
  double reader_seconds = 0;
  {
    auto source = rdf::FileSource::open(path);
    if (!source) fail(path, source.error());
    const auto start = Clock::now();
    auto read = zinq::rdf_ntriples::read_ntriples(**source, [](const rdf::RdfTriple& t) {
      benchmark::DoNotOptimize(&t);
      return true;
    });
    if (!read) fail(path, read.error().to_string());
    reader_seconds = seconds_since(start);
  }

  auto runtime = zinq::runtime::Runtime::current_thread();
  auto client = std::make_shared<bs::MemoryCustodyClient>();
  bs::BlockStore blocks(client);
  const auto start = Clock::now();

  // Read and encode. The generated data has IRIs and plain literals only.
  auto source = rdf::FileSource::open(path);
  if (!source) fail(path, source.error());
  st::Dictionary dictionary;
  std::vector<bs::EncodedQuad> quads;
  const bs::TermId graph = bs::iri_id128(kLubmGraphIri);
  std::string why;
  auto iri = [&](const std::string& text) -> std::optional<bs::TermId> {
    auto id = dictionary.intern_term_id(text);
    if (!id) {
      why = "<" + text + ">: " + id.error().to_string();
      return std::nullopt;
    }
    return *id;
  };
  // Lines of one subject follow each other and name few predicates: both ids are kept rather
  // than hashed again for every line.
  std::string last_subject;
  bs::TermId last_subject_id;
  std::unordered_map<std::string, bs::TermId> predicates;
  quads.reserve(static_cast<std::size_t>(std::filesystem::file_size(path) / 160));
  auto read = zinq::rdf_ntriples::read_ntriples(**source, [&](const rdf::RdfTriple& t) {
    const auto* subject = std::get_if<rdf::Iri>(&t.subject);
    if (subject == nullptr) return (why = "a subject that is not an IRI", false);
    if (subject->text != last_subject || last_subject.empty()) {
      auto id = iri(subject->text);
      if (!id) return false;
      last_subject = subject->text;
      last_subject_id = *id;
    }
    const std::optional<bs::TermId> s = last_subject_id;
    auto known = predicates.find(t.predicate);
    auto p = known != predicates.end() ? std::optional(known->second) : iri(t.predicate);
    if (!p) return false;
    predicates.emplace(t.predicate, *p);
    bs::EncodedObject object;
    if (const auto* o = std::get_if<rdf::Iri>(&t.object)) {
      auto id = iri(o->text);
      if (!id) return false;
      object = bs::EncodedObject::id(*id);
    } else if (const auto* l = std::get_if<rdf::Literal>(&t.object)) {
      auto literal = bs::encode_literal(l->value);
      if (!literal) return (why = literal.error().to_string(), false);
      object = std::move(*literal);
    } else {
      return (why = "an object that is neither an IRI nor a plain literal", false);
    }
    quads.push_back(bs::EncodedQuad{*s, *p, std::move(object), graph});
    return true;
  });
  if (!read) fail(path, why.empty() ? read.error().to_string() : why);
  const double read_seconds = seconds_since(start);

  // Pages, then one commit.
  double write_seconds = 0;
  double commit_seconds = 0;
  auto loaded = runtime->block_on([&]() -> asio::awaitable<std::string> {
    iri(std::string(kLubmGraphIri));
    st::StorageContext context = st::new_storage_context(blocks, zinq::hamt::Hamt(blocks), std::move(dictionary));
    const auto write_start = Clock::now();
    st::PageWriter writer;
    for (bs::EncodedQuad& quad : quads) {
      auto written = co_await writer.write_quad(context, std::move(quad));
      if (!written) co_return "writing pages: " + written.error();
    }
    auto finished = co_await std::move(writer).finish(context);
    if (!finished) co_return "writing pages: " + finished.error();
    write_seconds = seconds_since(write_start);
    const auto commit_start = Clock::now();
    auto head = co_await st::context_commit(context, "lubm");
    if (!head) co_return "committing: " + head.error().to_string();
    commit_seconds = seconds_since(commit_start);
    co_return std::string();
  }());
  if (!loaded) fail("load", loaded.error().to_string());
  if (!loaded->empty()) fail("load", *loaded);
  const double took = seconds_since(start);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.6f %zu %.6f %.6f %.6f %.1f %zu %zu %.6f\n", took, quads.size(), read_seconds,
              write_seconds, commit_seconds, static_cast<double>(usage.ru_maxrss) / 1024.0,
              client->block_count(), client->stored_bytes(), reader_seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--generate") == 0) return generate_file(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--load") == 0) return load_file(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
