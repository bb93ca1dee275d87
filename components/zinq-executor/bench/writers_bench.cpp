// Output rate of the result writers over one million solutions of three variables (subject and
// predicate IRIs; objects a mix of plain, typed and tagged literals, some needing escapes, IRIs
// and blank nodes): SPARQL JSON, SPARQL XML, CSV and TSV, and the same rows as a Turtle graph.
// Counters: rows (or triples) per second and megabytes of output per second. Each runs for two
// seconds at least, so that one slow first pass over a million fresh rows does not decide.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <zinq/executor/result_writers.hpp>
#include <zinq/executor/values.hpp>

namespace {

using namespace zinq;
using algebra::TermPattern;
using executor::ResultFormat;
using executor::Solution;

constexpr std::size_t kRows = 1'000'000;

TermPattern iri(const std::string& text) { return TermPattern(algebra::IriRef(iri::Iri::parse(text).value())); }

TermPattern object_for(std::size_t i) {
  algebra::PatternLiteral literal;
  switch (i % 6) {
    case 0:
      literal.value = "Name number " + std::to_string(i);
      return TermPattern(std::move(literal));
    case 1:
      return executor::integer_literal(static_cast<std::int64_t>(i) * 37);
    case 2:
      literal.value = "caf\xc3\xa9 " + std::to_string(i);
      literal.lang = "fr";
      return TermPattern(std::move(literal));
    case 3:
      literal.value = "a \"quoted\", multi-line\nvalue & <markup> " + std::to_string(i);
      return TermPattern(std::move(literal));
    case 4:
      return iri("http://example.org/object/" + std::to_string(i));
    default:
      return TermPattern(algebra::BlankNodeLabel{"imp1:b" + std::to_string(i)});
  }
}

const std::vector<std::string> kVariables = {"s", "p", "o"};

const std::vector<Solution>& rows() {
  static const std::vector<Solution> out = [] {
    std::vector<TermPattern> predicates;
    for (int p = 0; p < 8; ++p) predicates.push_back(iri("http://example.org/vocab#property" + std::to_string(p)));
    std::vector<Solution> list;
    list.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      Solution s;
      s.bind("s", iri("http://example.org/subject/" + std::to_string(i / 4)));
      s.bind("p", predicates[i % predicates.size()]);
      s.bind("o", object_for(i));
      list.push_back(std::move(s));
    }
    return list;
  }();
  return out;
}

const std::vector<executor::GraphTriple>& triples() {
  static const std::vector<executor::GraphTriple> out = [] {
    std::vector<executor::GraphTriple> list;
    list.reserve(kRows);
    for (const Solution& s : rows()) list.push_back({*s.find("s"), *s.find("p"), *s.find("o")});
    return list;
  }();
  return out;
}

void report(benchmark::State& state, std::size_t bytes) {
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_WriteSelect(benchmark::State& state, ResultFormat format) {
  const auto& solutions = rows();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = executor::write_select_results(kVariables, solutions, format);
    if (!text) state.SkipWithError(text.error().to_string().c_str());
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  report(state, bytes);
}

// The same into one buffer kept across iterations: the writing alone, without the page faults
// of a fresh buffer of a few hundred megabytes.
void BM_WriteSelectReusedBuffer(benchmark::State& state, ResultFormat format) {
  const auto& solutions = rows();
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!executor::write_select_results(out, kVariables, solutions, format)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, out.size());
}

void BM_WriteTurtle(benchmark::State& state) {
  const auto& graph = triples();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = executor::write_graph_turtle(graph);
    if (!text) state.SkipWithError(text.error().to_string().c_str());
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  report(state, bytes);
}

BENCHMARK_CAPTURE(BM_WriteSelect, Json, ResultFormat::Json)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_WriteSelect, Xml, ResultFormat::Xml)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_WriteSelect, Csv, ResultFormat::Csv)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_WriteSelect, Tsv, ResultFormat::Tsv)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_WriteSelectReusedBuffer, Json, ResultFormat::Json)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_WriteTurtle)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
