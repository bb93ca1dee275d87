// The W3C SPARQL 1.0 and 1.1 query evaluation tests through the query pipeline: each query
// text runs through `execute_query` (or, when the test names graph files, through the pipeline
// with those files as the named graphs and the data file as the default graph), and the
// result is compared with the expected one as a multiset with blank nodes up to renaming, in
// order when the query orders its solutions.
//
// Beside the score, one property is checked for every query that evaluates: optimisation
// changes no answer. The same statement runs with and without `skip_optimization`, and both
// results must be the same multiset (the same list under ORDER BY).
//
// tests/data/w3c_pipeline_passing.txt lists the tests known to pass; the list may only grow.
// Registered only when ZINQ_SHARED_DIR holds the suites.
#include <cstdlib>
#include <iostream>

#include <zinq/statement_pipeline/pipeline.hpp>

#include "../../zinq-executor/tests/w3c_suite.hpp"

namespace zinq::statement_pipeline {
namespace {

using namespace executor::w3c;  // NOLINT
using executor::testing::ReadMode;
using executor::testing::run_sync;
using executor::testing::TestStore;

const fs::path kSparqlRoot = fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql";
const fs::path kPassing = fs::path(ZINQ_TEST_DATA_DIR) / "w3c_pipeline_passing.txt";

std::vector<EvalTest> all_tests() {
  std::vector<EvalTest> tests;
  for (const char* suite : {"sparql10", "sparql11"}) {
    const fs::path root = kSparqlRoot / suite;
    if (!fs::is_directory(root)) continue;
    std::vector<std::string> directories;
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.is_directory()) directories.push_back(entry.path().filename().string());
    }
    std::ranges::sort(directories);
    for (auto& test : load_suite_tests(root, directories)) {
      test.id = std::string(suite) + "/" + test.id.substr(0, test.id.find('/')) + "/" + test.entry;
      tests.push_back(std::move(test));
    }
  }
  return tests;
}

bool orders_solutions(const algebra::AlgebraOp& op) {
  if (std::holds_alternative<algebra::Order>(op)) return true;
  if (const auto* p = std::get_if<algebra::Project>(&op)) return orders_solutions(*p->input);
  if (const auto* d = std::get_if<algebra::Distinct>(&op)) return orders_solutions(*d->input);
  if (const auto* r = std::get_if<algebra::Reduced>(&op)) return orders_solutions(*r->input);
  if (const auto* s = std::get_if<algebra::Slice>(&op)) return orders_solutions(*s->input);
  return false;
}

bool same_order(const std::vector<Row>& expected, const std::vector<Row>& actual) {
  if (expected.size() != actual.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    for (const auto& [name, value] : expected[i]) {
      const auto other = actual[i].find(name);
      if (other == actual[i].end()) return false;
      if (!value.blank && !(other->second == value)) return false;
    }
  }
  return true;
}

std::optional<std::string> load_file(TestStore& store, const fs::path& file,
                                     std::optional<std::string> graph) {
  rdf_turtle::TurtleOptions options;
  options.base = "file://" + file.string();
  auto triples = rdf_turtle::parse_turtle(read_all(file), options);
  if (!triples) return triples.error().to_string();
  const std::string scope = file.stem().string() + (graph ? "g" : "");
  store.add_triples(*triples, graph ? std::optional<std::string_view>(*graph) : std::nullopt,
                    scope);
  return std::nullopt;
}

// One line per solution (its bindings in name order) or per triple; sorted unless ordered.
std::vector<std::string> result_lines(const QueryResult& result, bool ordered) {
  std::vector<std::string> lines;
  if (const auto* solutions = std::get_if<SolutionsResult>(&result)) {
    for (const auto& row : solutions->rows) {
      std::map<std::string, std::string> sorted;
      for (const auto& [name, value] : row) sorted[name] = algebra::render_term(value);
      std::string line;
      for (const auto& [name, value] : sorted) line += name + "=" + value + " ";
      lines.push_back(std::move(line));
    }
  } else if (const auto* graph = std::get_if<GraphResult>(&result)) {
    for (const auto& t : graph->triples) {
      lines.push_back(algebra::render_term(t.subject) + " " + algebra::render_term(t.predicate) +
                      " " + algebra::render_term(t.object));
    }
  } else if (const auto* boolean = std::get_if<BooleanResult>(&result)) {
    lines.push_back(boolean->value ? "true" : "false");
  }
  if (!ordered) std::ranges::sort(lines);
  return lines;
}

struct Outcome {
  std::string failure;          // empty when the test passes
  bool optimisation_differs = false;
};

Outcome run_test(const EvalTest& test) {
  const std::string extension = test.result.extension().string();
  const std::string text = read_all(test.query);
  auto parsed = parse_sparql::parse_sparql(text);
  if (!parsed) return {"query does not parse: " + parsed.error()};
  auto translated = parse_sparql::translate_sparql_statement(*parsed, {});
  if (!translated) return {"query does not translate: " + translated.error().to_string()};
  TestStore store;
  for (const fs::path& data : test.data) {
    if (data.extension() != ".ttl" && data.extension() != ".nt") return {"data format not read"};
    if (auto error = load_file(store, data, std::nullopt)) return {"data does not parse: " + *error};
  }
  QueryDataset dataset;
  if (!test.graph_data.empty()) {
    dataset.default_graphs.emplace();
    dataset.default_graphs->insert(blockstore::graph_id_or_default(std::nullopt));
    dataset.named_graphs.emplace();
  }
  for (const fs::path& data : test.graph_data) {
    if (data.extension() != ".ttl" && data.extension() != ".nt") return {"data format not read"};
    const std::string name = "file://" + data.string();
    if (auto error = load_file(store, data, name)) return {"data does not parse: " + *error};
    dataset.named_graphs->insert(blockstore::iri_id128(name));
  }
  if (test.data.empty() && test.graph_data.empty()) store.add_turtle("");
  const storage::StorageContext& state = store.read(ReadMode::Written);
  runtime::CancellationToken cancel;

  // The text's own entry when no named graphs are set up; the pipeline with them otherwise.
  auto optimised = test.graph_data.empty()
                       ? run_sync(execute_query(state, text, {}, cancel))
                       : run_sync(run_query_pipeline(*parsed, state, {}, {}, dataset, cancel));
  auto plain = run_sync(run_query_pipeline(*parsed, state, {}, {{}, true}, dataset, cancel));
  Outcome outcome;
  const bool ordered = orders_solutions(translated->root);
  if (optimised.has_value() != plain.has_value()) {
    outcome.optimisation_differs = true;
  } else if (optimised && result_lines(optimised->result, ordered) !=
                              result_lines(plain->result, ordered)) {
    outcome.optimisation_differs = true;
  }
  if (!optimised) return {"evaluation failed: " + optimised.error().to_string(),
                          outcome.optimisation_differs};
  if (extension != ".srx" && extension != ".ttl") {
    outcome.failure = "result format " + extension + " not read yet";
    return outcome;
  }
  if (const auto* boolean = std::get_if<BooleanResult>(&optimised->result)) {
    const auto answer = read_boolean_result(test.result);
    if (!answer) outcome.failure = "ASK result not read";
    else if (*answer != boolean->value) outcome.failure = "ASK answered wrong";
    return outcome;
  }
  const auto* solutions = std::get_if<SolutionsResult>(&optimised->result);
  if (solutions == nullptr || std::holds_alternative<algebra::Describe>(translated->root)) {
    outcome.failure = "graph results are not compared yet";
    return outcome;
  }
  auto [variables, expected] =
      extension == ".srx" ? read_srx(read_all(test.result)) : read_result_graph(test.result);
  std::vector<Row> actual;
  for (const auto& s : solutions->rows) {
    Row row;
    for (const std::string& name : variables) {
      if (const auto* value = s.find(name)) row[name] = actual_value(*value);
    }
    actual.push_back(std::move(row));
  }
  if (!isomorphic(expected, actual)) {
    outcome.failure = "expected\n" + rows_text(expected) + "got\n" + rows_text(actual);
  } else if (ordered && !same_order(expected, actual)) {
    outcome.failure = "rows in another order";
  }
  return outcome;
}

TEST(W3cPipeline, ScoreAndOptimisationChangesNoAnswer) {
  const auto tests = all_tests();
  if (tests.empty()) GTEST_SKIP() << "no W3C suites under " << kSparqlRoot;
  std::set<std::string> listed;
  {
    std::istringstream lines(read_all(kPassing));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.front() != '#') listed.insert(line);
    }
  }
  const bool verbose = std::getenv("ZINQ_W3C_VERBOSE") != nullptr;
  int passed = 0;
  for (const EvalTest& test : tests) {
    const Outcome outcome = run_test(test);
    EXPECT_FALSE(outcome.optimisation_differs) << test.id << ": optimisation changes the answer";
    if (outcome.failure.empty()) {
      ++passed;
      if (!listed.contains(test.id)) std::cout << "passes, not yet listed: " << test.id << "\n";
    } else if (listed.contains(test.id)) {
      ADD_FAILURE() << test.id << " is listed as passing but fails: " << outcome.failure;
    } else if (verbose) {
      std::cout << "fails: " << test.id << ": " << outcome.failure.substr(0, 300) << "\n";
    }
  }
  std::cout << "total: " << passed << " of " << tests.size() << "\n";
}

}  // namespace
}  // namespace zinq::statement_pipeline
