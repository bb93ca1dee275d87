// The W3C SPARQL query evaluation tests that pass through the query pipeline (the pipeline's own
// list of passing tests) asked again through the SPARQL service on 127.0.0.1: the data is loaded
// into the workspace's context, the query goes over the stream, and the answer comes back as
// the document its expected result is written in (SPARQL XML, SPARQL JSON, CSV, TSV; ASK as
// native rows), read back by the suite's readers and compared with the expected result as a
// multiset with blank nodes up to renaming. Tests that need named graphs, RDF/XML or graph
// results are left to the pipeline's own run. Registered only when ZINQ_SHARED_DIR holds the
// suites.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../zinq-executor/tests/w3c_suite.hpp"
#include "statement_handler_support.hpp"

namespace zinq::network {
namespace {

using namespace executor::w3c;  // NOLINT
using executor::testing::ReadMode;
using executor::testing::TestStore;
using testing::Answer;

const fs::path kW3cRoot = fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql";
const fs::path kPipelinePassing = fs::path(ZINQ_PIPELINE_TEST_DATA_DIR) / "w3c_pipeline_passing.txt";

// Reads whichever context the test put in place; one test at a time.
class SwitchedNode final : public ContextResolver, public ContextReader {
 public:
  asio::awaitable<std::expected<ResolvedContext, ResolveError>> resolve(
      std::optional<std::string>, StatementCaller, StatementAccess) override {
    co_return ResolvedContext{shared_from_this_reader(), false};
  }
  asio::awaitable<ContextRead> read() override {
    ContextRead out;
    out.context = current;
    co_return out;
  }
  std::shared_ptr<ContextReader> shared_from_this_reader() { return self.lock(); }
  const storage::StorageContext* current = nullptr;
  std::weak_ptr<SwitchedNode> self;
};

std::optional<std::string> load_into(TestStore& store, const fs::path& file) {
  rdf_turtle::TurtleOptions options;
  options.base = "file://" + file.string();
  auto triples = rdf_turtle::parse_turtle(executor::w3c::read_all(file), options);
  if (!triples) return triples.error().to_string();
  store.add_triples(*triples, std::nullopt, file.stem().string());
  return std::nullopt;
}

TEST(StatementW3c, PipelinePassingTestsPassThroughTheService) {
  const auto tests = all_evaluation_tests(kW3cRoot);
  if (tests.empty()) GTEST_SKIP() << "no W3C suites under " << kW3cRoot;
  std::set<std::string> passing;
  {
    std::istringstream lines(executor::w3c::read_all(kPipelinePassing));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.front() != '#') passing.insert(line);
    }
  }
  ASSERT_FALSE(passing.empty());

  runtime::Runtime rt{2};
  testing::LoopbackPair net{rt};
  auto node = std::make_shared<SwitchedNode>();
  node->self = node;
  net.server.register_handler(std::string(SPARQL_ALPN),
                              std::make_shared<SparqlHandler>(SparqlServices{node, nullptr, nullptr, std::nullopt},
                                                              sparql_statement_body()));
  auto conn = rt.block_on(net.dial(std::string(SPARQL_ALPN))).value();

  std::size_t ran = 0;
  std::set<std::string> families;
  for (const EvalTest& test : tests) {
    if (!passing.contains(test.id) || !test.graph_data.empty()) continue;
    const std::string extension = test.result.extension().string();
    if (extension != ".srx" && extension != ".srj" && extension != ".csv" && extension != ".tsv") continue;
    bool readable = true;
    for (const auto& data : test.data) readable = readable && (data.extension() == ".ttl" || data.extension() == ".nt");
    if (!readable) continue;
    SCOPED_TRACE(test.id);
    TestStore store;
    for (const auto& data : test.data) ASSERT_FALSE(load_into(store, data));
    if (test.data.empty()) store.add_turtle("");
    node->current = &store.read(ReadMode::Written);

    const std::string text = executor::w3c::read_all(test.query);
    auto request = testing::sparql(text);
    const bool ask = text.find("ASK") != std::string::npos || text.find("ask") != std::string::npos;
    std::optional<bool> expected_boolean;
    if (extension == ".srx") expected_boolean = read_boolean_result(test.result);
    if (extension == ".srj") {
      auto json = nlohmann::json::parse(executor::w3c::read_all(test.result), nullptr, false);
      if (json.is_object() && json.contains("boolean")) expected_boolean = json["boolean"].get<bool>();
    }
    if (!(ask && expected_boolean)) {
      request.format = extension == ".srx"   ? protocol::ResultFormat::Xml
                       : extension == ".srj" ? protocol::ResultFormat::Json
                       : extension == ".csv" ? protocol::ResultFormat::Csv
                                             : protocol::ResultFormat::Tsv;
    }
    Answer answer = rt.block_on(testing::exchange_bytes(conn, testing::request_frame(request))).value();
    ASSERT_FALSE(answer.error()) << answer.error()->message;
    ++ran;
    families.insert(test.id.substr(0, test.id.rfind('/')));
    if (ask && expected_boolean) {
      auto batches = answer.batches();
      ASSERT_EQ(batches.size(), 1U);
      EXPECT_EQ(batches[0].rows.at(0).at(0), *expected_boolean ? "true" : "false");
      continue;
    }
    const std::string document = answer.document();
    const std::string want = executor::w3c::read_all(test.result);
    std::vector<Row> expected, actual;
    std::optional<std::vector<std::string>> variables;
    if (extension == ".srx") {
      std::tie(variables, expected) = read_srx(want);
      actual = read_srx(document).second;
    } else if (extension == ".srj") {
      std::tie(variables, expected) = read_srj(want);
      actual = read_srj(document).second;
    } else if (extension == ".csv") {
      expected = read_csv(want).second;
      actual = read_csv(document).second;
    } else {
      expected = read_tsv(want).second;
      actual = read_tsv(document).second;
    }
    if (variables) {
      // Compared on the expected result's variables, as the pipeline's own run compares them.
      for (Row& row : actual) {
        Row kept;
        for (const std::string& name : *variables) {
          if (auto it = row.find(name); it != row.end()) kept[name] = it->second;
        }
        row = std::move(kept);
      }
    }
    EXPECT_TRUE(isomorphic(expected, actual)) << "expected\n" << rows_text(expected) << "got\n" << rows_text(actual);
  }
  std::cout << "through the service: " << ran << " tests\n";
  EXPECT_GE(ran, 100U);
  EXPECT_TRUE(families.contains("sparql11/json-res")) << "the JSON result documents ran";
  EXPECT_TRUE(families.contains("sparql11/csv-tsv-res")) << "the CSV and TSV documents ran";
}

}  // namespace
}  // namespace zinq::network
