// Parse + translate speed over the W3C SPARQL query files, and translation alone of one large
// INSERT DATA (100k triples, the statement of the update benchmark), parsed beforehand.
//
//   zinq-parse-sparql-bench                  Google Benchmark run over every .rq file under the
//                                            suites that parses and translates
//   zinq-parse-sparql-bench --list DIR       prints those files of DIR, one a line
//   zinq-parse-sparql-bench --time LISTFILE  prints "us_per_statement <x> statements <n>": the
//                                            best of several timed passes over the listed files
//                                            (compare.sh runs it beside sparqlalgebrajs)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/translate.hpp>

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

bool parse_and_translate(const std::string& text) {
  auto statement = zinq::parse_sparql::parse_sparql(text);
  if (!statement) return false;
  auto translated = zinq::parse_sparql::translate_sparql_statement(*statement, {});
  benchmark::DoNotOptimize(translated);
  return translated.has_value();
}

std::vector<fs::path> translatable_files(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".rq" &&
        parse_and_translate(read_all(entry.path()))) {
      out.push_back(entry.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

fs::path suite_dir() {
  if (const char* dir = std::getenv("ZINQ_W3C_SPARQL_DIR")) return dir;
  return fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql";
}

void BM_ParseTranslateW3cQueries(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const auto& file : translatable_files(suite_dir())) texts.push_back(read_all(file));
  if (texts.empty()) {
    state.SkipWithError("no W3C query files found (set ZINQ_W3C_SPARQL_DIR)");
    return;
  }
  for (auto _ : state) {
    for (const auto& text : texts) benchmark::DoNotOptimize(parse_and_translate(text));
  }
  state.counters["files"] = static_cast<double>(texts.size());
  // Statements per second; a million over it is the time per statement in microseconds.
  state.counters["statements"] = benchmark::Counter(static_cast<double>(texts.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParseTranslateW3cQueries)->Unit(benchmark::kMillisecond);

void BM_TranslateInsertData100k(benchmark::State& state) {
  constexpr int kTriples = 100'000;
  static const auto statement = [] {
    std::string text = "INSERT DATA {\n";
    for (int i = 0; i < kTriples; ++i) {
      text += "<http://x/s" + std::to_string(i / 10) + "> <http://x/p" + std::to_string(i % 10) +
              "> \"v" + std::to_string(i) + "\" .\n";
    }
    text += "}";
    return zinq::parse_sparql::parse_sparql(text).value();
  }();
  for (auto _ : state) {
    auto translated = zinq::parse_sparql::translate_sparql_statement(statement, {});
    if (!translated) state.SkipWithError("translation failed");
    benchmark::DoNotOptimize(translated);
  }
  state.SetItemsProcessed(state.iterations() * kTriples);
}
BENCHMARK(BM_TranslateInsertData100k)->Unit(benchmark::kMillisecond);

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
  double best = 1e300;
  for (int pass = 0; pass < 7; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 20; ++round) {
      for (const auto& text : texts) benchmark::DoNotOptimize(parse_and_translate(text));
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / (20.0 * static_cast<double>(texts.size())));
  }
  std::printf("us_per_statement %.3f statements %zu\n", best, texts.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--list") {
    for (const auto& file : translatable_files(argv[2])) std::cout << file.string() << '\n';
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--time") return time_listed(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
