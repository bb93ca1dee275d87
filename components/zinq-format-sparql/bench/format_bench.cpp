// Formatting speed over the W3C SPARQL syntax queries (the SPARQL 1.0 syntax suites and the
// SPARQL 1.1 query syntax suite): the formatter alone over trees parsed beforehand, and parse
// plus format, the counterpart of an outside parser's parse and generate.
//
//   zinq-format-sparql-bench                  Google Benchmark run over the queries that parse
//   zinq-format-sparql-bench --list DIR       prints the .rq files of those suites under DIR
//                                             that our parser accepts, one a line
//   zinq-format-sparql-bench --time LISTFILE  prints "us_per_statement <x> statements <n>" for
//                                             parse + format, then "format_only_us <y>": the
//                                             best of several timed passes over the listed files
//                                             (compare.sh runs it beside sparqljs)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <zinq/format_sparql/format_sparql.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/parse_sparql_syntax.hpp>

namespace {

namespace fs = std::filesystem;

constexpr const char* kSuiteDirs[] = {
    "sparql10/syntax-sparql1", "sparql10/syntax-sparql2", "sparql10/syntax-sparql3",
    "sparql10/syntax-sparql4", "sparql10/syntax-sparql5", "sparql11/syntax-query"};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool accepted(const std::string& text) {
  const auto root = zinq::parse_sparql::parse_sparql_syntax(text);
  return root && zinq::parse_sparql::lower_sparql_syntax(*root).has_value();
}

std::vector<fs::path> query_files(const fs::path& suites) {
  std::vector<fs::path> out;
  for (const char* dir : kSuiteDirs) {
    if (!fs::is_directory(suites / dir)) continue;
    for (const auto& entry : fs::directory_iterator(suites / dir)) {
      if (entry.path().extension() == ".rq" && accepted(read_all(entry.path()))) {
        out.push_back(entry.path());
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

fs::path suite_dir() {
  if (const char* dir = std::getenv("ZINQ_W3C_SPARQL_DIR")) return dir;
  return fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql";
}

std::size_t parse_and_format(const std::string& text) {
  const auto root = zinq::parse_sparql::parse_sparql_syntax(text);
  if (!root) return 0;
  return zinq::format_sparql::format_sparql(*root).size();
}

std::vector<std::string> suite_texts() {
  std::vector<std::string> texts;
  for (const auto& file : query_files(suite_dir())) texts.push_back(read_all(file));
  return texts;
}

void BM_FormatW3cSyntaxQueries(benchmark::State& state) {
  std::vector<zinq::parse_sparql::SyntaxNode> trees;
  for (const auto& text : suite_texts()) trees.push_back(*zinq::parse_sparql::parse_sparql_syntax(text));
  if (trees.empty()) {
    state.SkipWithError("no W3C syntax queries found (set ZINQ_W3C_SPARQL_DIR)");
    return;
  }
  for (auto _ : state) {
    for (const auto& tree : trees) benchmark::DoNotOptimize(zinq::format_sparql::format_sparql(tree));
  }
  state.counters["queries"] = benchmark::Counter(static_cast<double>(trees.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FormatW3cSyntaxQueries)->Unit(benchmark::kMicrosecond);

void BM_ParseFormatW3cSyntaxQueries(benchmark::State& state) {
  const std::vector<std::string> texts = suite_texts();
  if (texts.empty()) {
    state.SkipWithError("no W3C syntax queries found (set ZINQ_W3C_SPARQL_DIR)");
    return;
  }
  for (auto _ : state) {
    for (const auto& text : texts) benchmark::DoNotOptimize(parse_and_format(text));
  }
  state.counters["queries"] = benchmark::Counter(static_cast<double>(texts.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParseFormatW3cSyntaxQueries)->Unit(benchmark::kMicrosecond);

// The best of seven passes of twenty rounds, in microseconds per statement.
template <typename Run>
double best_time(std::size_t count, Run run) {
  double best = 1e300;
  for (int pass = 0; pass < 7; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 20; ++round) run();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / (20.0 * static_cast<double>(count)));
  }
  return best;
}

int time_listed(const char* list_file) {
  std::vector<std::string> texts;
  std::ifstream list(list_file);
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) texts.push_back(read_all(line));
  }
  if (texts.empty()) {
    std::cerr << "no files listed in " << list_file << '\n';
    return 1;
  }
  std::vector<zinq::parse_sparql::SyntaxNode> trees;
  for (const auto& text : texts) trees.push_back(*zinq::parse_sparql::parse_sparql_syntax(text));
  const double both = best_time(texts.size(), [&] {
    for (const auto& text : texts) benchmark::DoNotOptimize(parse_and_format(text));
  });
  const double format_only = best_time(trees.size(), [&] {
    for (const auto& tree : trees) benchmark::DoNotOptimize(zinq::format_sparql::format_sparql(tree));
  });
  std::printf("us_per_statement %.3f statements %zu\nformat_only_us %.3f\n", both, texts.size(),
              format_only);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--list") {
    for (const auto& file : query_files(argv[2])) std::cout << file.string() << '\n';
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--time") return time_listed(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
