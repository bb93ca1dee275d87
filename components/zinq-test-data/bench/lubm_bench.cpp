// The LUBM generator's speed, and loading and querying what it writes.
//
// Google Benchmark cases: one university (seed 0) generated as N-Triples into a writer that
// drops the bytes (lines/s, MB/s), and as quads with their dictionary (quads/s).
//
// Extra modes for bench/compare.sh:
//   --generate PATH N   writes N universities (seed 0) to PATH through an 8 KiB file buffer and
//                       prints "<seconds> <lines> <bytes>";
//   --queries DIR       writes the fourteen LUBM queries as DIR/Q1.rq .. DIR/Q14.rq, without
//                       their reasoning directive line, for the engines run beside ours;
//   --run PATH STORE WARMUPS RUNS
//                       reads the N-Triples file with the N-Triples reader, encodes it with the
//                       executor's triple loader (IRIs into the term dictionary, literals
//                       through the literal codec), writes the quads through the page writer
//                       into a storage context over STORE ("memory": the in-memory custody
//                       client; "packfile": the custody service's packfile store in a fresh
//                       temporary directory, as the demo uses it) and commits. Then runs every
//                       query through execute_query WARMUPS times untimed and RUNS times timed
//                       over the committed state. Prints
//                         "load <seconds> <quads> <read-and-encode seconds> <import seconds>
//                               <blocks> <peak RSS MiB>"
//                       then per query "query <name> <median seconds> <rows> <min seconds>",
//                       then "rss <peak RSS MiB>" over the whole run;
//   --explain PATH      loads PATH in memory the same way and prints each query's plan;
//   --reason PLAIN CLOSED WARMUPS RUNS
//                       loads both files in memory the same way: PLAIN the asserted data with
//                       its schema, CLOSED the same with the closure added. Times loading the
//                       reasoning schema from PLAIN's state on its own and prints
//                       "schema <median seconds> <classes and properties>"; then for each query
//                       that carries the reasoning directive runs it with the directive over
//                       PLAIN (query rewriting; the schema, kept by head, is read by the first run
//                       of each query) and without
//                       it over CLOSED, WARMUPS untimed and RUNS timed runs each, and prints
//                       "reason <name> <rewrite median s> <rows> <closure median s> <rows>
//                       <rewrite first run s>";
//                       with LUBM_REASON_PLANS set, each rewritten query's final plan goes to
//                       stderr first.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/bench/query_sets.hpp>
#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/custody_client.hpp>
#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/executor/quad_loader.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/packfile_client/packfile_custody_client.hpp>
#include <zinq/rdf_model/byte_source.hpp>
#include <zinq/rdf_ntriples/ntriples_reader.hpp>
#include <zinq/reasoner/loaders.hpp>
#include <zinq/reasoner/schema_cache.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/page_writer.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/test_data/lubm_generator.hpp>
#include <zinq/test_data/lubm_vocabulary.hpp>
#include <zinq/zivurerav/custody_store.hpp>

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

// The fourteen LUBM queries, the benchmark runner's own texts (zinq-bench), so both benchmarks
// run the same bytes: lines end in CR LF, and the queries that need the subclass closure begin
// with the RDFS reasoning directive line.
struct LubmQuery {
  const char* name;
  bool directive;         // the text begins with the RDFS reasoning directive line
  std::string_view text;  // as the runner sends it
};

constexpr std::string_view kDirectiveLine = "# zinq-reasoner: rdfs\r\n";

const std::vector<LubmQuery>& lubm_queries() {
  static const std::vector<zinq::bench::BenchQuery> texts = zinq::bench::lubm_sparql_queries();
  static const std::vector<LubmQuery> queries = [] {
    std::vector<LubmQuery> out;
    for (const auto& q : texts) {
      out.push_back({q.name.c_str(), q.text.starts_with(kDirectiveLine), q.text});
    }
    return out;
  }();
  return queries;
}

// The query's text, with its directive line only when asked for and the query has one.
std::string query_text(const LubmQuery& query, bool with_directive) {
  std::string_view text = query.text;
  if (!with_directive && query.directive) text.remove_prefix(kDirectiveLine.size());
  return std::string(text);
}

int write_queries(const char* dir) {
  for (const LubmQuery& query : lubm_queries()) {
    const std::string path = std::string(dir) + "/" + query.name + ".rq";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const std::string text = query_text(query, false);
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "%s: cannot write\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One query over the committed state, from its text to its rows, through the node's entry
// for query texts (directives, parsing, optimiser, executor).
asio::awaitable<std::expected<std::size_t, std::string>> run_query(const st::StorageContext& state,
                                                                   std::string_view text) {
  const zinq::runtime::CancellationToken cancel;
  auto run = co_await zinq::statement_pipeline::execute_query(state, text, {}, cancel);
  if (!run) co_return std::unexpected(run.error().to_string());
  const auto* solutions = std::get_if<zinq::statement_pipeline::SolutionsResult>(&run->result);
  if (solutions == nullptr) co_return std::unexpected(std::string("not a SELECT result"));
  co_return solutions->rows.size();
}

constexpr const char* kWorkspace = "urn:zinq:workspace:3a9d7c51-2e84-4b6f-a0c3-5d1e9f8b7a62";
constexpr const char* kWallet = "did:key:z6MkLubmBenchWalletOnlyForThisBenchmark";

// The plan the optimiser makes for the query, as EXPLAIN shows it.
asio::awaitable<std::expected<std::string, std::string>> explain_query(const st::StorageContext& state,
                                                                       std::string_view text) {
  const zinq::runtime::CancellationToken cancel;
  auto run = co_await zinq::statement_pipeline::execute_query(state, "EXPLAIN " + std::string(text), {}, cancel);
  if (!run) co_return std::unexpected(run.error().to_string());
  const auto* explained = std::get_if<zinq::statement_pipeline::ExplainResult>(&run->result);
  if (explained == nullptr) co_return std::unexpected(std::string("not an EXPLAIN result"));
  co_return explained->final_plan;
}

// With `explain`, prints each query's plan instead of running it.
int load_and_query(const char* path, std::string_view store_kind, int warmups, int runs, bool explain = false) {
  if (store_kind != "memory" && store_kind != "packfile") fail("--run", "the store is memory or packfile");
  if (!explain && (runs < 1 || warmups < 0)) fail("--run", "runs must be at least 1 and warm-ups at least 0");

  std::shared_ptr<bs::CustodyClient> client;
  std::optional<zinq::zivurerav::CustodyStore> packfiles;
  const std::filesystem::path store_dir =
      std::filesystem::temp_directory_path() / ("zinq-lubm-bench-" + std::to_string(::getpid()));
  struct RemoveDir {
    std::filesystem::path dir;
    ~RemoveDir() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove_dir{store_kind == "packfile" ? store_dir : std::filesystem::path()};
  std::function<std::size_t()> blocks_put;
  if (store_kind == "memory") {
    auto memory = std::make_shared<bs::MemoryCustodyClient>();
    blocks_put = [memory] { return memory->block_count(); };
    client = memory;
  } else {
    auto opened = zinq::zivurerav::CustodyStore::open(store_dir);
    if (!opened) fail(store_dir.string(), opened.error().to_string());
    packfiles.emplace(std::move(*opened));
    auto packfile = std::make_shared<zinq::packfile_client::PackfileCustodyClient>(*packfiles, kWorkspace, kWallet);
    blocks_put = [packfile] { return packfile->blocks_put(); };
    client = packfile;
  }
  bs::BlockStore blocks(client);
  auto runtime = zinq::runtime::Runtime::current_thread();
  st::StorageContext context = st::new_storage_context(blocks, zinq::hamt::Hamt(blocks), st::Dictionary{});

  // Read and encode in batches, so that only the quads and one batch of parsed triples are
  // held at once.
  const auto start = Clock::now();
  auto source = rdf::FileSource::open(path);
  if (!source) fail(path, source.error());
  std::vector<bs::EncodedQuad> quads;
  quads.reserve(static_cast<std::size_t>(std::filesystem::file_size(path) / 150));
  std::vector<rdf::RdfTriple> batch;
  std::string why;
  auto encode_batch = [&] {
    auto encoded = zinq::executor::encode_triples(batch, context.mutable_dictionary(), "lubm");
    if (!encoded) return (why = encoded.error().to_string(), false);
    std::move(encoded->begin(), encoded->end(), std::back_inserter(quads));
    batch.clear();
    return true;
  };
  auto read = zinq::rdf_ntriples::read_ntriples(**source, [&](const rdf::RdfTriple& t) {
    batch.push_back(t);
    return batch.size() < 65536 || encode_batch();
  });
  if (!read || !encode_batch()) fail(path, why.empty() ? read.error().to_string() : why);
  const double read_seconds = seconds_since(start);
  const std::size_t quad_count = quads.size();

  const auto import_start = Clock::now();
  auto imported = runtime->block_on(zinq::executor::import_quads(context, std::move(quads), "lubm"));
  if (!imported) fail("load", imported.error().to_string());
  if (!*imported) fail("load", imported->error().to_string());
  const double import_seconds = seconds_since(import_start);
  std::printf("load %.6f %zu %.6f %.6f %zu %.1f\n", seconds_since(start), quad_count, read_seconds,
              import_seconds, blocks_put(), peak_rss_mib());
  std::fflush(stdout);

  for (const LubmQuery& query : lubm_queries()) {
    const std::string text = query_text(query, false);
    if (explain) {
      auto plan = runtime->block_on(explain_query(context, text));
      if (!plan) fail(query.name, plan.error().to_string());
      if (!*plan) fail(query.name, plan->error());
      std::printf("plan %s\n%s\n", query.name, (*plan)->c_str());
      continue;
    }
    std::vector<double> times;
    std::size_t rows = 0;
    for (int i = 0; i < warmups + runs; ++i) {
      const auto run_start = Clock::now();
      auto answered = runtime->block_on(run_query(context, text));
      const double took = seconds_since(run_start);
      if (!answered) fail(query.name, answered.error().to_string());
      if (!*answered) fail(query.name, answered->error());
      rows = **answered;
      if (i >= warmups) times.push_back(took);
    }
    std::sort(times.begin(), times.end());
    const double median = times.size() % 2 == 1 ? times[times.size() / 2]
                                                : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
    std::printf("query %s %.6f %zu %.6f\n", query.name, median, rows, times.front());
    std::fflush(stdout);
  }
  std::printf("rss %.1f\n", peak_rss_mib());
  return 0;
}
// A file read and imported into a fresh in-memory state, as --run does it for "memory".
struct MemoryState {
  std::shared_ptr<bs::MemoryCustodyClient> client = std::make_shared<bs::MemoryCustodyClient>();
  bs::BlockStore blocks{client};
  st::StorageContext context = st::new_storage_context(blocks, zinq::hamt::Hamt(blocks), st::Dictionary{});
};

std::unique_ptr<MemoryState> load_memory_state(zinq::runtime::Runtime& runtime, const char* path) {
  auto state = std::make_unique<MemoryState>();
  auto source = rdf::FileSource::open(path);
  if (!source) fail(path, source.error());
  std::vector<rdf::RdfTriple> triples;
  auto read = zinq::rdf_ntriples::read_ntriples(**source, [&](const rdf::RdfTriple& t) {
    triples.push_back(t);
    return true;
  });
  if (!read) fail(path, read.error().to_string());
  auto quads = zinq::executor::encode_triples(triples, state->context.mutable_dictionary(), "lubm");
  if (!quads) fail(path, quads.error().to_string());
  auto imported = runtime.block_on(zinq::executor::import_quads(state->context, std::move(*quads), "lubm"));
  if (!imported) fail("load", imported.error().to_string());
  if (!*imported) fail("load", imported->error().to_string());
  return state;
}

double median_of(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times.size() % 2 == 1 ? times[times.size() / 2]
                               : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
}

int reason_and_compare(const char* plain_path, const char* closed_path, int warmups, int runs) {
  if (runs < 1 || warmups < 0) fail("--reason", "runs must be at least 1 and warm-ups at least 0");
  auto runtime = zinq::runtime::Runtime::current_thread();
  const auto plain = load_memory_state(*runtime, plain_path);
  const auto closed = load_memory_state(*runtime, closed_path);

  std::vector<double> schema_times;
  std::size_t schema_size = 0;
  for (int i = 0; i < warmups + runs; ++i) {
    const auto start = Clock::now();
    const auto schema = runtime->block_on(zinq::reasoner::load_rdfs_schema(plain->context));
    if (i >= warmups) schema_times.push_back(seconds_since(start));
    if (!schema) fail("schema", schema.error().to_string());
    schema_size = schema->subclasses_of.size() + schema->subproperties_of.size();
  }
  std::printf("schema %.6f %zu\n", median_of(schema_times), schema_size);
  std::fflush(stdout);

  const auto timed = [&](const st::StorageContext& state, const std::string& text, const char* name,
                         std::size_t& rows, double* first = nullptr) {
    std::vector<double> times;
    for (int i = 0; i < warmups + runs; ++i) {
      const auto start = Clock::now();
      auto answered = runtime->block_on(run_query(state, text));
      const double took = seconds_since(start);
      if (!answered) fail(name, answered.error().to_string());
      if (!*answered) fail(name, answered->error());
      rows = **answered;
      if (i == 0 && first != nullptr) *first = took;
      if (i >= warmups) times.push_back(took);
    }
    return median_of(std::move(times));
  };
  const bool plans = std::getenv("LUBM_REASON_PLANS") != nullptr;
  for (const LubmQuery& query : lubm_queries()) {
    if (!query.directive) continue;
    std::size_t rewrite_rows = 0;
    std::size_t closure_rows = 0;
    if (plans) {
      // The directive line stays first; EXPLAIN goes in front of the query after it.
      std::string text = query_text(query, true);
      text.insert(text.find('\n') + 1, "EXPLAIN ");
      const zinq::runtime::CancellationToken cancel;
      auto run = runtime->block_on(zinq::statement_pipeline::execute_query(plain->context, text, {}, cancel));
      if (!run) fail(query.name, run.error().to_string());
      if (!*run) fail(query.name, run->error().to_string());
      if (const auto* explained = std::get_if<zinq::statement_pipeline::ExplainResult>(&(*run)->result)) {
        std::fprintf(stderr, "plan %s\n%s\n", query.name, explained->final_plan.c_str());
      }
    }
    // The schema is kept by head after the first run: each query's first run reads it.
    zinq::reasoner::shared_reasoning_schema_cache().clear();
    double cold = 0;
    const double by_rewrite = timed(plain->context, query_text(query, true), query.name, rewrite_rows, &cold);
    const double over_closure = timed(closed->context, query_text(query, false), query.name, closure_rows);
    std::printf("reason %s %.6f %zu %.6f %zu %.6f\n", query.name, by_rewrite, rewrite_rows, over_closure,
                closure_rows, cold);
    std::fflush(stdout);
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--generate") == 0) return generate_file(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--queries") == 0) return write_queries(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--explain") == 0) return load_and_query(argv[2], "memory", 0, 0, true);
  if (argc == 6 && std::strcmp(argv[1], "--reason") == 0) {
    return reason_and_compare(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (argc == 6 && std::strcmp(argv[1], "--run") == 0) {
    return load_and_query(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
