// Evaluations per second of typical FILTER and BIND expressions over one million generated
// solutions: a numeric comparison, an addition, STRSTARTS, LCASE and REGEX (one compiled
// pattern per query, as the per-query state keeps it).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <zinq/executor/builtin.hpp>
#include <zinq/executor/expression.hpp>

namespace {

using namespace zinq;
using algebra::BinaryOperator;
using algebra::BuiltinFunction;
using algebra::Expression;
using executor::Solution;

// Times filter_passes over one shared table of rows. Each benchmark builds a small expression tree
// from var, constant and literal and gives it to run, which applies it to every row and reports a
// rate. The addition and LCASE take the same path as the comparison, so their times include
// turning the result into a keep-or-drop answer.
constexpr std::size_t kSolutions = 1'000'000;

algebra::TermPattern literal(std::string value, std::string_view datatype) {
  algebra::PatternLiteral l;
  l.value = std::move(value);
  l.datatype = executor::known_iri(datatype);
  return algebra::TermPattern(std::move(l));
}

// The name has no question mark and must equal one bound in solutions(): a, b or name. Another
// name would time the unbound case.
Expression var(std::string name) {
  return Expression(algebra::Leaf{algebra::TermPattern(algebra::PatternVariable{std::move(name)})});
}
Expression constant(algebra::TermPattern t) { return Expression(algebra::Leaf{std::move(t)}); }

const std::vector<Solution>& solutions() {
  static const std::vector<Solution> rows = [] {
    std::vector<Solution> out;
    out.reserve(kSolutions);
    // The fixed seed gives the same rows in every run, which keeps results comparable.
    std::mt19937_64 rng(7);
    const char* names[] = {"Alice", "bob", "Carol", "dave", "Eve", "mallory", "Trent", "peggy"};
    for (std::size_t i = 0; i < kSolutions; ++i) {
      Solution s;
      s.bind("a", literal(std::to_string(rng() % 100000), executor::vocab::kXsdInteger));
      s.bind("b", literal(std::to_string(rng() % 1000), executor::vocab::kXsdInteger));
      // The row number makes each name distinct, as in "Carol 12".
      s.bind("name", literal(std::string(names[rng() % 8]) + " " + std::to_string(i),
                             executor::vocab::kXsdString));
      out.push_back(std::move(s));
    }
    return out;
  }();
  return rows;
}

void run(benchmark::State& state, const Expression& e) {
  // The first call builds the rows, before the timed loop starts, and later benchmarks reuse them.
  const auto& rows = solutions();
  // Kept outside the loop so that its state carries over from pass to pass; inside, each pass
  // would start afresh.
  executor::FunctionState functions;
  const executor::EvalContext context{nullptr, &functions};
  std::size_t kept = 0;
  for (auto _ : state) {
    for (const auto& row : rows) kept += executor::filter_passes(e, row, context) ? 1 : 0;
  }
  benchmark::DoNotOptimize(kept);
  // The library multiplies this by the iteration count, so it holds the rows of one pass: 3 passes
  // in 1.5 s give 2 million per second.
  state.counters["evals/s"] = benchmark::Counter(static_cast<double>(rows.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Compare(benchmark::State& state) {
  // Column a is uniform over 0 to 99999, so about half the rows pass.
  run(state, Expression(algebra::Binary{BinaryOperator::Greater, var("a"),
                                        constant(literal("50000", executor::vocab::kXsdInteger))}));
}
void BM_Add(benchmark::State& state) {
  run(state, Expression(algebra::Binary{BinaryOperator::Add, var("a"), var("b")}));
}
void BM_StrStarts(benchmark::State& state) {
  run(state, Expression(algebra::FunctionCall{
                 BuiltinFunction::StrStarts,
                 {var("name"), constant(literal("Car", executor::vocab::kXsdString))}}));
}
void BM_LCase(benchmark::State& state) {
  run(state, Expression(algebra::FunctionCall{BuiltinFunction::LCase, {var("name")}}));
}
void BM_Regex(benchmark::State& state) {
  // With the i flag, Alice, bob and Carol match the first letter, and one row number in ten ends
  // in 9, so roughly 4% of rows pass; "bob 19" does.
  run(state, Expression(algebra::FunctionCall{
                 BuiltinFunction::Regex,
                 {var("name"), constant(literal("^[a-c].*9$", executor::vocab::kXsdString)),
                  constant(literal("i", executor::vocab::kXsdString))}}));
}

BENCHMARK(BM_Compare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Add)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrStarts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Regex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
