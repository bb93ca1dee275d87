// The W3C SPARQL 1.0 and 1.1 query evaluation tests, run end to end: the query parsed and
// translated, the test's data stored through the triple loader (qt:data in the default graph,
// each qt:graphData in the named graph of its file IRI), the whole plan evaluated, and the rows
// compared with the expected results as multisets with blank nodes up to renaming, and in order
// when the query orders its solutions. It prints the pass count of every directory. Every query
// that evaluates is also evaluated with the fast paths off (nested-loop joins, full sort under
// LIMIT), and both results must be the same list.
//
// tests/data/w3c_passing.txt lists the tests known to pass; the list may only grow: a listed test
// that fails fails this test. Registered only when ZINQ_SHARED_DIR holds the suites.
#include <cstdlib>
#include <iostream>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/executor/operators.hpp>
#include <zinq/executor/values.hpp>

#include "store_fixture.hpp"
#include "w3c_suite.hpp"

namespace zinq::executor {
namespace {

using namespace w3c;  // NOLINT

const fs::path kSparqlRoot = fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql";
const fs::path kPassing = fs::path(ZINQ_TEST_DATA_DIR) / "w3c_passing.txt";

// Every directory of both suites whose manifest holds evaluation tests.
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
      // Several entries may share a query file; the entry names them apart.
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

// Rows in the same order, comparing what is not a blank node.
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

// The failure text, or empty when the test passes.
std::string run_test(const EvalTest& test) {
  const std::string extension = test.result.extension().string();
  if (extension != ".srx" && extension != ".ttl") return "result format " + extension + " not read yet";
  auto parsed = parse_sparql::parse_sparql(read_all(test.query));
  if (!parsed) return "query does not parse: " + parsed.error();
  auto translated = parse_sparql::translate_sparql_statement(*parsed, {});
  if (!translated) return "query does not translate";
  if (translated->dataset) return "FROM and FROM NAMED are not set up by this harness yet";
  const algebra::AlgebraOp& root = translated->root;
  if (std::holds_alternative<algebra::Construct>(root) ||
      std::holds_alternative<algebra::Describe>(root)) {
    return "graph results are not compared yet";
  }
  TestStore store;
  for (const fs::path& data : test.data) {
    if (data.extension() != ".ttl" && data.extension() != ".nt") return "data format not read";
    if (auto error = load_file(store, data, std::nullopt)) {
      return "data does not parse: " + *error;
    }
  }
  QueryDataset dataset;
  dataset.default_graphs.emplace();
  dataset.default_graphs->insert(blockstore::graph_id_or_default(std::nullopt));
  dataset.named_graphs.emplace();
  for (const fs::path& data : test.graph_data) {
    if (data.extension() != ".ttl" && data.extension() != ".nt") return "data format not read";
    const std::string name = "file://" + data.string();
    if (auto error = load_file(store, data, name)) {
      return "data does not parse: " + *error;
    }
    if (auto id = pattern_term_id(algebra::iri_term(name), Solution{})) {
      dataset.named_graphs->insert(*id);
    }
  }
  if (test.data.empty() && test.graph_data.empty()) store.add_turtle("");
  const storage::StorageContext& state = store.read(ReadMode::Written);
  runtime::CancellationToken cancel;
  QueryBudget budget;
  budget.max_rows = 200'000;
  ExecutionContext context{state, dataset, cancel, budget};
  auto solutions = run_sync(evaluate_operator(root, context));
  if (!solutions) return "evaluation failed: " + solutions.error().to_string();
  // The fast paths must give exactly what the plain loops and the full sort give.
  ExecutionContext plain_context = context;
  plain_context.fast_paths = false;
  auto plain = run_sync(evaluate_operator(root, plain_context));
  if (!plain) return "evaluation without fast paths failed: " + plain.error().to_string();
  if (plain->size() != solutions->size() ||
      !std::equal(plain->begin(), plain->end(), solutions->begin(), same_solution)) {
    ADD_FAILURE() << test.id << ": the fast paths change the result";
    return "the fast paths change the result";
  }

  const std::string text = read_all(test.result);
  if (std::holds_alternative<algebra::Ask>(root)) {
    const auto answer = read_boolean_result(test.result);
    if (!answer) return "ASK result not read";
    const bool want = *answer;
    const auto* got = solutions->empty() ? nullptr : solutions->front().find("__ask_result");
    if (got == nullptr) return "ASK gave no answer";
    const auto* literal = as_literal(*got);
    if (literal == nullptr || (literal->value == "true") != want) return "ASK answered wrong";
    return {};
  }
  auto [variables, expected] = extension == ".srx" ? read_srx(text) : read_result_graph(test.result);
  std::vector<Row> actual;
  for (const Solution& s : *solutions) {
    Row row;
    for (const std::string& name : variables) {
      if (const auto* value = s.find(name)) row[name] = actual_value(*value);
    }
    actual.push_back(std::move(row));
  }
  if (!isomorphic(expected, actual)) {
    return "expected\n" + rows_text(expected) + "got\n" + rows_text(actual);
  }
  if (orders_solutions(root) && !same_order(expected, actual)) {
    return "rows in another order: expected\n" + rows_text(expected) + "got\n" + rows_text(actual);
  }
  return {};
}

TEST(W3cScoreboard, ListedTestsPass) {
  const auto tests = all_tests();
  if (tests.empty()) GTEST_SKIP() << "no W3C suites under " << kSparqlRoot;
  std::set<std::string> listed;
  {
    std::istringstream lines(read_all(kPassing));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.front() != '#') listed.insert(line);
    }
  }
  std::map<std::string, std::pair<int, int>> per_directory;  // passed, run
  int passed = 0;
  // ZINQ_W3C_VERBOSE=1 prints why each unlisted test fails.
  const bool verbose = std::getenv("ZINQ_W3C_VERBOSE") != nullptr;
  for (const EvalTest& test : tests) {
    const std::string failure = run_test(test);
    const std::string directory = test.id.substr(0, test.id.rfind('/'));
    auto& [dir_passed, dir_run] = per_directory[directory];
    ++dir_run;
    if (failure.empty()) {
      ++dir_passed;
      ++passed;
      if (!listed.contains(test.id)) std::cout << "passes, not yet listed: " << test.id << "\n";
    } else if (listed.contains(test.id)) {
      ADD_FAILURE() << test.id << " is listed as passing but fails: " << failure;
    } else if (verbose) {
      std::cout << "fails: " << test.id << ": " << failure.substr(0, 300) << "\n";
    }
  }
  for (const auto& [directory, counts] : per_directory) {
    std::cout << directory << ": " << counts.first << " of " << counts.second << "\n";
  }
  std::cout << "total: " << passed << " of " << tests.size() << "\n";
}

}  // namespace
}  // namespace zinq::executor
