// The query evaluation tests of the W3C SPARQL suites whose query is a basic graph pattern
// under a projection: the data is stored through the triple loader, committed and read back
// (indexes loaded eagerly and lazily), the pattern evaluated, the projection done here, and the
// rows compared with the expected results (.srx documents or result-set graphs in Turtle) as
// multisets, blank nodes up to renaming.
//
// tests/data/w3c_bgp_waiting.txt names the tests of these directories that need operators not
// built yet (or that fail for a listed reason); each must keep failing, so a fix shows as an
// entry to take off the list. Registered only when ZINQ_SHARED_DIR holds the suites.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "w3c_suite.hpp"

namespace zinq::executor::w3c_bgp_test {
namespace {

using namespace w3c;  // NOLINT
// The suite's rows, not a batch neighbour's of the same name.
using w3c::Row;

const fs::path kSuiteRoot = fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql" / "sparql10";
const fs::path kWaiting = fs::path(ZINQ_TEST_DATA_DIR) / "w3c_bgp_waiting.txt";
const std::vector<std::string> kDirectories = {"basic", "triple-match"};

std::vector<EvalTest> load_tests() { return load_suite_tests(kSuiteRoot, kDirectories); }

std::map<std::string, std::string> load_waiting() {
  std::map<std::string, std::string> out;
  std::istringstream lines(read_all(kWaiting));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find(' ');
    out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return out;
}

// Runs one test; the failure text, or empty when the rows match on every way of reading.
std::string run_test(const EvalTest& test) {
  auto parsed = parse_sparql::parse_sparql(read_all(test.query));
  if (!parsed) return "query does not parse: " + parsed.error();
  auto translated = parse_sparql::translate_sparql_statement(*parsed, {});
  if (!translated) return "query does not translate";
  const algebra::AlgebraOp& root = strip_projection(translated->root);
  if (!std::holds_alternative<algebra::Bgp>(root)) {
    return "needs " + std::string(algebra::kind_name(root));
  }
  auto [variables, expected] = test.result.extension() == ".srx" ? read_srx(read_all(test.result))
                                                                   : read_result_graph(test.result);
  TestStore store;
  for (const fs::path& data : test.data) {
    rdf_turtle::TurtleOptions options;
    options.base = "file://" + data.string();
    auto triples = rdf_turtle::parse_turtle(read_all(data), options);
    if (!triples) return "data does not parse: " + triples.error().to_string();
    store.add_triples(*triples, std::nullopt, data.stem().string());
  }
  std::string failure;
  for (ReadMode mode : {ReadMode::Eager, ReadMode::Lazy}) {
    const storage::StorageContext& state = store.read(mode);
    runtime::CancellationToken cancel;
    QueryDataset dataset;
    ExecutionContext context{state, dataset, cancel};
    auto solutions = run_sync(evaluate_operator(root, context));
    if (!solutions) return "evaluation failed: " + solutions.error().to_string();
    std::vector<Row> actual;
    for (const Solution& s : *solutions) {
      Row row;
      for (const std::string& name : variables) {
        if (const auto* value = s.find(name)) row[name] = actual_value(*value);
      }
      actual.push_back(std::move(row));
    }
    if (!isomorphic(expected, actual)) {
      failure += std::string(read_mode_name(mode)) + ": expected\n" + rows_text(expected) +
                 "got\n" + rows_text(actual);
    }
  }
  return failure;
}

class W3cBgpEvaluation : public ::testing::TestWithParam<EvalTest> {};

TEST_P(W3cBgpEvaluation, MatchesExpectedResults) {
  const EvalTest& test = GetParam();
  const std::string failure = run_test(test);
  const auto waiting = load_waiting();
  if (auto listed = waiting.find(test.id); listed != waiting.end()) {
    EXPECT_FALSE(failure.empty()) << test.id << " now passes: take it off " << kWaiting;
    return;
  }
  EXPECT_TRUE(failure.empty()) << test.id << ": " << failure;
}

std::string test_name(const ::testing::TestParamInfo<EvalTest>& info) {
  std::string name = info.param.id;
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Sparql10, W3cBgpEvaluation, ::testing::ValuesIn(load_tests()), test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(W3cBgpEvaluation);

}  // namespace
}  // namespace zinq::executor::w3c_bgp_test
