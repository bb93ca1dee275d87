// The shortcuts of LIMIT: one broad pattern scanned only until the limit is reached, and the best
// k solutions under ORDER BY kept while the blocks are read. Each query runs with the shortcuts
// on and off; both must give the same list, and the shortcut must have read less where it
// applies.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/executor/operators.hpp>

#include "store_fixture.hpp"

namespace zinq::executor::slice_paths_test {
namespace {

using testing::ReadMode;
using testing::TestStore;
using testing::run_sync;
using testing::translate;

// Four imports, so the quads lie in several blocks: numbers with ties, texts that order
// differently as text and as numbers, IRIs, and a named graph.
void fill(TestStore& store) {
  for (int part = 0; part < 4; ++part) {
    std::string turtle = "@prefix : <http://e/> .\n";
    for (int i = part * 60; i < (part + 1) * 60; ++i) {
      const std::string s = ":s" + std::to_string(i);
      turtle += s + " :v " + std::to_string((i * 37) % 23) + " ; :t \"" + std::to_string(i % 13) +
                "\" ; :k " + (i % 5 == 0 ? s : ":s" + std::to_string(i / 2)) + " .\n";
    }
    store.add_turtle(turtle);
  }
  store.add_turtle("<http://e/g1> <http://e/v> 9 . <http://e/g2> <http://e/v> 10 . "
                   "<http://e/g3> <http://e/v> 10 .",
                   "http://e/g");
}

struct Case {
  const char* query;
  // Whether the shortcut applies and so reads fewer quads than the full evaluation.
  bool reads_less;
  // The number of rows, or -1 when not checked here.
  int rows = -1;
};

TEST(SliceShortcuts, GiveTheFullEvaluationsListAndReadLess) {
  const std::vector<Case> cases = {
      {"SELECT * { ?s ?p ?o } LIMIT 5", true, 5},
      {"SELECT * { ?s ?p ?o } OFFSET 3 LIMIT 2", true, 2},
      {"SELECT * { ?s ?p ?o } LIMIT 0", true, 0},
      {"SELECT ?s ?d { ?s ?p ?o BIND(STR(?o) AS ?d) BIND(1 AS ?e) } LIMIT 7", true, 7},
      {"SELECT * { GRAPH ?g { ?s ?p ?o } } LIMIT 2", true, 2},
      {"SELECT * { GRAPH <http://e/g> { ?s ?p ?o } } LIMIT 2", true, 2},
      {"SELECT * { ?x ?p ?x } LIMIT 3", true, 3},
      {"SELECT * { ?s ?p ?o } LIMIT 1000000000000", false, 723},
      {"SELECT * { ?s ?p ?o } OFFSET 720 LIMIT 10", false, 3},
      {"SELECT * { ?s ?p ?o } OFFSET 5", false, 718},
      // A constant subject, two patterns, a FILTER or DISTINCT take the full evaluation.
      {"SELECT * { <http://e/s1> ?p ?o } LIMIT 2", false, 2},
      {"SELECT * { ?s ?p ?o . ?o ?q ?r } LIMIT 2", false, 2},
      {"SELECT * { ?s ?p ?o FILTER(?o != 1) } LIMIT 2", false, 2},
      {"SELECT DISTINCT ?p { ?s ?p ?o } LIMIT 2", false, 2},
      // ORDER BY under LIMIT over one broad pattern: the values as ORDER BY orders them
      // (numbers by value, "10" after "9"), ties in scan order, DESC, several keys.
      {"SELECT * { ?s ?p ?o } ORDER BY ?o LIMIT 10", false, 10},
      {"SELECT * { ?s ?p ?o } ORDER BY DESC(?o) ?s OFFSET 5 LIMIT 5", false, 5},
      {"SELECT ?s ?k { ?s ?p ?o BIND(STR(?o) AS ?k) } ORDER BY ?k LIMIT 6", false, 6},
      {"SELECT ?s ?k { ?s ?p ?o BIND(STR(?o) AS ?k) } ORDER BY ?k ?k LIMIT 6", false, 6},
      {"SELECT * { ?s ?p ?o } ORDER BY STR(?o) LIMIT 4", false, 4},
      {"SELECT * { ?s ?p ?o } ORDER BY ?nothing LIMIT 3", false, 3},
      {"SELECT * { GRAPH <http://e/g> { ?s ?p ?o } } ORDER BY DESC(?o) LIMIT 2", false, 2},
      {"SELECT * { ?s ?p ?o } ORDER BY ?o LIMIT 0", true, 0},
      {"SELECT * { ?s ?p ?o } ORDER BY ?o OFFSET 700 LIMIT 100", false, 23},
      {"SELECT * { ?s ?p ?o FILTER EXISTS { ?s <http://e/t> \"1\" } } ORDER BY ?o LIMIT 3", false,
       3},
      {"SELECT * { ?s ?p ?o BIND(EXISTS { ?s <http://e/t> ?o } AS ?b) } ORDER BY ?b ?o LIMIT 3",
       false, 3},
  };
  for (const ReadMode mode : {ReadMode::Written, ReadMode::Lazy}) {
    TestStore store;
    fill(store);
    const storage::StorageContext& state = store.read(mode);
    for (const Case& c : cases) {
      const auto statement = translate(c.query);
      runtime::CancellationToken cancel;
      QueryDataset dataset;
      ExecutionStats fast_stats;
      ExecutionStats plain_stats;
      ExecutionContext fast{state, dataset, cancel, {}, &fast_stats};
      ExecutionContext plain{state, dataset, cancel, {}, &plain_stats};
      plain.fast_paths = false;
      auto got = run_sync(evaluate_operator(statement.root, fast));
      auto want = run_sync(evaluate_operator(statement.root, plain));
      ASSERT_TRUE(got && want) << c.query;
      const std::string where = std::string(c.query) + " (" + testing::read_mode_name(mode) + ")";
      ASSERT_EQ(got->size(), want->size()) << where;
      for (std::size_t i = 0; i < got->size(); ++i) {
        EXPECT_TRUE(same_solution((*got)[i], (*want)[i])) << where << ": row " << i;
      }
      if (c.rows >= 0) EXPECT_EQ(got->size(), static_cast<std::size_t>(c.rows)) << where;
      if (c.reads_less) {
        EXPECT_LT(fast_stats.scanned_quads, plain_stats.scanned_quads) << where;
      } else {
        EXPECT_EQ(fast_stats.scanned_quads, plain_stats.scanned_quads) << where;
      }
    }
  }
}

// LIMIT 0 reads no block at all; ORDER BY under a limit still reads every block once.
TEST(SliceShortcuts, LimitZeroReadsNoBlock) {
  TestStore store;
  fill(store);
  const storage::StorageContext& state = store.read(ReadMode::Lazy);
  runtime::CancellationToken cancel;
  QueryDataset dataset;
  ExecutionStats stats;
  ExecutionContext context{state, dataset, cancel, {}, &stats};
  auto none = run_sync(evaluate_operator(translate("SELECT * { ?s ?p ?o } LIMIT 0").root, context));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(stats.blocks_fetched, 0U);
  EXPECT_EQ(stats.full_scans, 0U);
}

// The window of an ordered slice, written out: OFFSET 5 LIMIT 5 over eight values gives the
// sixth to eighth in ORDER BY order, numbers by value.
TEST(SliceShortcuts, OrderedWindowOverAFewValues) {
  TestStore store;
  store.add_turtle(R"(<http://e/a> <http://e/v> 10, 9, 8, 1, 100, 20, 3, 2 .)");
  const storage::StorageContext& state = store.read(ReadMode::Written);
  runtime::CancellationToken cancel;
  QueryDataset dataset;
  ExecutionContext context{state, dataset, cancel};
  auto rows = run_sync(evaluate_operator(
      translate("SELECT ?o { ?s ?p ?o } ORDER BY ?o OFFSET 5 LIMIT 5").root, context));
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& row : *rows) got.push_back(std::get<algebra::PatternLiteral>(*row.find("o")).value);
  EXPECT_EQ(got, (std::vector<std::string>{"10", "20", "100"}));
}

}  // namespace
}  // namespace zinq::executor::slice_paths_test
