// Parse and lower throughput of the Cypher and GQL front ends: a corpus of 10,000 generated
// queries per language (queries/s), and long statements of 10 KB and 1 MB (bytes/s: the cost per
// byte should not grow with the length).
//
// With --corpus, writes the Cypher corpus as "accept\t<query>" lines instead, for
// bench/compare.sh to time the outside oracle on the same queries.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <zinq/parse_cypher/parse_cypher.hpp>
#include <zinq/parse_gql/parse_gql.hpp>

#include "../tests/query_generator.hpp"

namespace {

constexpr int kCorpusSize = 10000;

// The oracle's grammar predates EXISTS subqueries, so the shared corpus leaves them out.
const std::vector<zinq::lpg_testing::QueryPair>& corpus() {
  static const std::vector<zinq::lpg_testing::QueryPair> queries = [] {
    std::vector<zinq::lpg_testing::QueryPair> out;
    zinq::lpg_testing::QueryGenerator generator(20261219);
    while (out.size() < kCorpusSize) {
      zinq::lpg_testing::QueryPair pair = generator.next();
      if (pair.cypher.find("EXISTS {") == std::string::npos) out.push_back(std::move(pair));
    }
    return out;
  }();
  return queries;
}

void BM_CypherCorpus(benchmark::State& state) {
  const auto& queries = corpus();
  for (auto _ : state) {
    for (const auto& pair : queries) {
      auto query = zinq::parse_cypher::parse_cypher(pair.cypher);
      if (!query) state.SkipWithError(query.error().c_str());
      benchmark::DoNotOptimize(query);
    }
  }
  state.counters["queries/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCorpusSize, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CypherCorpus)->Unit(benchmark::kMillisecond);

void BM_GqlCorpus(benchmark::State& state) {
  const auto& queries = corpus();
  for (auto _ : state) {
    for (const auto& pair : queries) {
      auto query = zinq::parse_gql::parse_gql(pair.gql);
      if (!query) state.SkipWithError(query.error().c_str());
      benchmark::DoNotOptimize(query);
    }
  }
  state.counters["queries/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCorpusSize, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GqlCorpus)->Unit(benchmark::kMillisecond);

// One statement of about `bytes` bytes: a MATCH and a RETURN of one long, flat list.
std::string long_statement(std::size_t bytes) {
  std::string text = "MATCH (n:Person {name: 'x'})-[r:KNOWS*1..3]->(m) WHERE n.age > 30 RETURN [";
  int i = 0;
  while (text.size() + 40 < bytes) {
    if (i > 0) text += ", ";
    text += "n.p" + std::to_string(i % 7) + " + " + std::to_string(i) + " * m.q, 'text" +
            std::to_string(i) + "'";
    ++i;
  }
  return text + "] AS values";
}

void BM_CypherLongStatement(benchmark::State& state) {
  const std::string text = long_statement(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto query = zinq::parse_cypher::parse_cypher(text);
    if (!query) state.SkipWithError(query.error().c_str());
    benchmark::DoNotOptimize(query);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CypherLongStatement)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_GqlLongStatement(benchmark::State& state) {
  // GQL has no list literals: a long RETURN list of items instead.
  std::string text = "MATCH (n:Person {name: 'x'})-[r:KNOWS]->{1, 3}(m) WHERE n.age > 30 RETURN ";
  int i = 0;
  while (text.size() + 40 < static_cast<std::size_t>(state.range(0))) {
    if (i > 0) text += ", ";
    text += "n.p" + std::to_string(i % 7) + " + " + std::to_string(i) + " * m.q, 'text" +
            std::to_string(i) + "'";
    ++i;
  }
  for (auto _ : state) {
    auto query = zinq::parse_gql::parse_gql(text);
    if (!query) state.SkipWithError(query.error().c_str());
    benchmark::DoNotOptimize(query);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_GqlLongStatement)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--corpus") == 0) {
    for (const auto& pair : corpus()) std::cout << "accept\t" << pair.cypher << '\n';
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
