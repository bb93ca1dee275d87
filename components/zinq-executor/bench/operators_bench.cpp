// Solutions per second of the list operators over one million generated solutions (produced by a
// VALUES table, whose copying is part of every figure): Join by hash and by nested loop,
// OPTIONAL, GROUP BY with COUNT, and ORDER BY under LIMIT 10 against the full sort.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/executor/execute.hpp>
#include <zinq/executor/values.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/runtime/runtime.hpp>

namespace {

using namespace zinq;
namespace bs = blockstore;

// Each benchmark builds an operator tree once over generated VALUES tables, then hands it to
// evaluate, which runs it to completion on a shared single-threaded runtime and reports a rate.
// The stored state is empty, so the solutions come from the tables alone. Pairs of benchmarks with
// the same plan differ only in fast_paths, which makes their figures comparable.
constexpr std::size_t kRows = 1'000'000;

runtime::Runtime& runtime_handle() {
  static const auto runtime = runtime::Runtime::current_thread();
  return *runtime;
}

// Member order matters: the store is built from the client and the context from the store, so each
// must be declared after what it uses.
struct Store {
  std::shared_ptr<bs::MemoryCustodyClient> client = std::make_shared<bs::MemoryCustodyClient>();
  bs::BlockStore store{client};
  storage::StorageContext context =
      storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{});
};

Store& store() {
  static Store s;
  return s;
}

// A VALUES table of `rows` rows: ?k uniform in [0, keys), ?a random, ?g in [0, 1000).
algebra::AlgebraOp table(std::size_t rows, std::size_t keys, bool unique_keys, const char* extra) {
  algebra::Values values;
  values.variables = {"k", extra};
  // The fixed seed gives the same rows on every run, so figures from different runs measure the
  // same data.
  std::mt19937_64 rng(11);
  for (std::size_t i = 0; i < rows; ++i) {
    // With unique_keys the keys are 0 to rows - 1 and `keys` is never used as a divisor, which is
    // why callers may pass 0 for it.
    const std::int64_t k = unique_keys ? static_cast<std::int64_t>(i) : static_cast<std::int64_t>(rng() % keys);
    values.rows.push_back({executor::integer_literal(k),
                           executor::integer_literal(static_cast<std::int64_t>(rng() % 1000))});
  }
  return algebra::AlgebraOp(std::move(values));
}

void evaluate(benchmark::State& state, const algebra::AlgebraOp& op, bool fast_paths,
              std::size_t counted) {
  const executor::QueryDataset dataset;
  const runtime::CancellationToken cancel;
  // The context keeps references to the dataset and the token, so both locals must outlive it.
  executor::ExecutionContext context{store().context, dataset, cancel};
  context.fast_paths = fast_paths;
  std::size_t out = 0;
  for (auto _ : state) {
    auto result = runtime_handle().block_on(executor::evaluate_operator(op, context));
    // The outer check covers the runtime's result, the inner one the evaluation's own error.
    // Aborting keeps a failed query from being reported as a very fast one.
    if (!result || !*result) std::abort();
    out += (*result)->size();
  }
  benchmark::DoNotOptimize(out);
  // The rate counts the input rows given by the caller, not the solutions produced: 3 iterations
  // over 1,000,000 rows in 6 seconds give 500,000 per second.
  state.counters["solutions/s"] = benchmark::Counter(
      static_cast<double>(counted * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_JoinHash(benchmark::State& state) {
  // Left keys fall in 0 to 99,999 and the right table holds each of them once, so every left row
  // finds exactly one partner.
  static const algebra::AlgebraOp op(algebra::Join{table(kRows, 100'000, false, "a"),
                                                   table(100'000, 0, true, "r")});
  evaluate(state, op, true, kRows);
}
void BM_JoinHashSmallRight(benchmark::State& state) {
  static const algebra::AlgebraOp op(algebra::Join{table(kRows, 16, false, "a"),
                                                   table(16, 0, true, "r")});
  evaluate(state, op, true, kRows);
}
void BM_JoinNestedSmallRight(benchmark::State& state) {
  static const algebra::AlgebraOp op(algebra::Join{table(kRows, 16, false, "a"),
                                                   table(16, 0, true, "r")});
  // With fast paths off, the 16 right rows mean up to 16 million pairs to compare.
  evaluate(state, op, false, kRows);
}
void BM_LeftJoinHash(benchmark::State& state) {
  // Keys range over twice the right table's, so about half the left rows find no partner and are
  // kept without ?r.
  static const algebra::AlgebraOp op(algebra::LeftJoin{table(kRows, 200'000, false, "a"),
                                                       table(100'000, 0, true, "r"), std::nullopt});
  evaluate(state, op, true, kRows);
}
void BM_GroupCount(benchmark::State& state) {
  // A million rows over 1000 keys make groups of about 1000 rows each.
  static const algebra::AlgebraOp op(algebra::Group{
      table(kRows, 1000, false, "a"), {algebra::variable_term("k")}, {{"n", algebra::Aggregate{}}}});
  evaluate(state, op, true, kRows);
}
algebra::AlgebraOp ordered(std::optional<std::uint64_t> limit) {
  // Keys are drawn with repetition from a million values, so the sort meets ties.
  algebra::Order order{table(kRows, kRows, false, "a"),
                       {{algebra::Expression(algebra::Leaf{algebra::variable_term("k")}), true}}};
  if (!limit) return algebra::AlgebraOp(std::move(order));
  return algebra::AlgebraOp(algebra::Slice{algebra::AlgebraOp(std::move(order)), 0, limit});
}
void BM_OrderLimit10(benchmark::State& state) {
  static const algebra::AlgebraOp op = ordered(10);
  evaluate(state, op, true, kRows);
}
void BM_OrderLimit10FullSort(benchmark::State& state) {
  static const algebra::AlgebraOp op = ordered(10);
  evaluate(state, op, false, kRows);
}

BENCHMARK(BM_JoinHash)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JoinHashSmallRight)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JoinNestedSmallRight)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LeftJoinHash)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GroupCount)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OrderLimit10)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OrderLimit10FullSort)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
