// Plan time over the W3C SPARQL query evaluation files: translation alone, and translation
// followed by the optimiser, per query (the statement parsed beforehand). The gap between the
// two is the optimiser's share. Statistics: a snapshot of a million triples with a recorded
// predicate for rdf:type, so that the pattern ordering reads both kinds of estimate.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/translate.hpp>
#include <zinq/statement_pipeline/optimizer.hpp>
#include <zinq/statement_pipeline/statistics.hpp>

namespace {

namespace fs = std::filesystem;
namespace sp = zinq::statement_pipeline;

// Binary mode passes the bytes on unchanged. A file that cannot be opened yields an empty string,
// not an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path suite_dir() {
  // The environment variable takes precedence over the directory compiled in as ZINQ_SHARED_DIR.
  if (const char* dir = std::getenv("ZINQ_W3C_SPARQL_DIR")) return dir;
  return fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql";
}

// Every query file of the suites that parses and translates, parsed.
const std::vector<zinq::parse_sparql::model::SparqlStatement>& statements() {
  // Built once, on the first call, and shared by both benchmarks, so they measure the same
  // queries. Both call it before their timing loop, which keeps file reading and parsing out of
  // the figures.
  static const auto parsed = [] {
    std::vector<fs::path> files;
    // The iterator would throw on a missing directory; with this check the list stays empty and
    // the benchmarks report it.
    if (fs::is_directory(suite_dir())) {
      for (const auto& entry : fs::recursive_directory_iterator(suite_dir())) {
        if (entry.is_regular_file() && entry.path().extension() == ".rq") {
          files.push_back(entry.path());
        }
      }
    }
    // Directory iteration has no defined order, so sorting makes the queries run in the same
    // sequence each time.
    std::sort(files.begin(), files.end());
    std::vector<zinq::parse_sparql::model::SparqlStatement> out;
    for (const auto& file : files) {
      auto statement = zinq::parse_sparql::parse_sparql(read_all(file));
      // The translation is only a filter here and its result is dropped. The timed loops rely on
      // it: they use the translated value without checking for failure.
      if (statement && zinq::parse_sparql::translate_sparql_statement(*statement, {})) {
        out.push_back(std::move(*statement));
      }
    }
    return out;
  }();
  return parsed;
}

sp::QueryStatistics snapshot() {
  sp::QueryStatistics stats;
  stats.total = 1'000'000;
  stats.subjects = 100'000;
  stats.objects = 300'000;
  stats.predicate_count = 20;
  stats.graph_count = 1;
  // Only this predicate has an entry of its own; for the others the optimiser has just the totals
  // above.
  stats.insert(std::string(zinq::algebra::kRdfTypeIri), {100'000, 100'000, 50});
  return stats;
}

void BM_Translate(benchmark::State& state) {
  const auto& all = statements();
  // After SkipWithError the timing loop does not run its body, but the lines below the loop still
  // do.
  if (all.empty()) state.SkipWithError("no W3C query files");
  for (auto _ : state) {
    for (const auto& statement : all) {
      auto translated = zinq::parse_sparql::translate_sparql_statement(statement, {});
      // Keeps the compiler from discarding a result that nothing else reads.
      benchmark::DoNotOptimize(translated);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
  state.counters["queries"] = static_cast<double>(all.size());
  // The rate is queries per second and the inversion turns it into seconds per query: 10
  // iterations over 200 queries in one second give 2000 per second, shown as 0.0005 s.
  state.counters["per_query"] = benchmark::Counter(
      static_cast<double>(state.iterations() * all.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Translate)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Translation is timed again here because optimize_algebra takes the tree by move, so each pass
// needs a fresh one. The optimiser's cost is this per_query less that of BM_Translate.
void BM_TranslateAndOptimize(benchmark::State& state) {
  const auto& all = statements();
  if (all.empty()) state.SkipWithError("no W3C query files");
  // Built once outside the loop, so filling the statistics is not timed.
  const sp::QueryStatistics stats = snapshot();
  for (auto _ : state) {
    for (const auto& statement : all) {
      auto translated = zinq::parse_sparql::translate_sparql_statement(statement, {});
      auto optimised = sp::optimize_algebra(std::move(translated->root), stats);
      benchmark::DoNotOptimize(optimised);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
  state.counters["queries"] = static_cast<double>(all.size());
  state.counters["per_query"] = benchmark::Counter(
      static_cast<double>(state.iterations() * all.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TranslateAndOptimize)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
