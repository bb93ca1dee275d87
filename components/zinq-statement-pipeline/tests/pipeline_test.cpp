// The pipeline over a small stored graph: result shapes, errors, the dataset of FROM and FROM
// NAMED, CONSTRUCT instantiation, hidden variables, EXPLAIN texts, the statistics snapshot and
// the completion events.
#include <gtest/gtest.h>

#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/statistics.hpp>
#include <zinq/telemetry/capture.hpp>

#include "../../zinq-executor/tests/store_fixture.hpp"

namespace zinq::statement_pipeline {
namespace {

using executor::testing::run_sync;
using executor::testing::TestStore;
using executor::testing::ReadMode;

constexpr std::string_view kData = R"(
@prefix ex: <http://example.org/> .
ex:a ex:p ex:b ; ex:name "A" .
ex:b ex:p ex:c ; ex:name "B" .
ex:c ex:q 3 .
)";

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.add_turtle(kData);
    store_.add_turtle("<http://example.org/g1s> <http://example.org/in> \"g1\" .",
                      "http://example.org/g1");
    store_.add_turtle("<http://example.org/g2s> <http://example.org/in> \"g2\" .",
                      "http://example.org/g2");
  }
  QueryRun run(std::string_view text, const DirectiveList& directives = {}) {
    return run_sync(execute_query(store_.read(ReadMode::Written), text, directives, cancel_));
  }
  QueryRun run_with(std::string_view text, const QueryOptions& options,
                    const QueryDataset& dataset = {}) {
    auto parsed = parse_sparql::parse_sparql(text);
    EXPECT_TRUE(parsed) << text;
    return run_sync(run_query_pipeline(*parsed, store_.read(ReadMode::Written), {}, options,
                                       dataset, cancel_));
  }
  const SolutionsResult& solutions(const QueryRun& run) {
    EXPECT_TRUE(run) << run.error().to_string();
    return std::get<SolutionsResult>(run->result);
  }
  // The values of one variable over the rows, sorted.
  std::vector<std::string> column(const QueryRun& run, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& row : solutions(run).rows) {
      const auto* value = row.find(name);
      out.push_back(value ? algebra::render_term(*value) : "-");
    }
    std::ranges::sort(out);
    return out;
  }

  TestStore store_;
  runtime::CancellationToken cancel_;
};

TEST_F(PipelineTest, ResultShapes) {
  EXPECT_EQ(column(run("SELECT ?s WHERE { ?s <http://example.org/p> ?o }"), "s"),
            (std::vector<std::string>{"<http://example.org/a>", "<http://example.org/b>"}));
  // A condition that folds to false leaves no row, with and without optimisation.
  for (const bool skip : {false, true}) {
    auto none = run_with("SELECT * WHERE { ?s ?p ?o FILTER(1 = 2) }", {{}, skip});
    EXPECT_TRUE(solutions(none).rows.empty()) << skip;
  }
  auto ask = run("ASK { ?s <http://example.org/q> 3 }");
  ASSERT_TRUE(ask);
  EXPECT_TRUE(std::get<BooleanResult>(ask->result).value);
  auto no = run("ASK { ?s <http://example.org/q> 4 }");
  ASSERT_TRUE(no);
  EXPECT_FALSE(std::get<BooleanResult>(no->result).value);
  auto describe = run("DESCRIBE <http://example.org/c>");
  EXPECT_TRUE(solutions(describe).variables.empty());
  EXPECT_EQ(solutions(describe).rows.size(), 1u);
  EXPECT_EQ(describe->reasoning_read_strategy.debug_text(), "QueryRewrite");
}

TEST_F(PipelineTest, SelectStarLeavesOutMadeUpVariables) {
  // The blank node of the pattern becomes a variable the translation makes up.
  auto rows = run("SELECT * WHERE { ?s <http://example.org/p> [ <http://example.org/name> ?n ] }");
  EXPECT_EQ(solutions(rows).variables, (std::vector<std::string>{"n", "s"}));
  EXPECT_EQ(solution_variables_from_rows(
                {executor::Solution{{"s", algebra::variable_term("x")},
                                    {"__rdfs_0", algebra::variable_term("x")},
                                    {"a", algebra::variable_term("x")}}}),
            (std::vector<std::string>{"a", "s"}));
  // Rows that bind other names than the row before them, in another order or after a row
  // like the first: every name any row binds is there once, in order.
  const auto x = algebra::variable_term("x");
  EXPECT_EQ(solution_variables_from_rows({executor::Solution{{"s", x}},
                                          executor::Solution{{"s", x}},
                                          executor::Solution{{"s", x}, {"o", x}},
                                          executor::Solution{{"s", x}},
                                          executor::Solution{{"o", x}, {"b", x}},
                                          executor::Solution{{"b", x}, {"o", x}},
                                          executor::Solution{{"z", x}, {"o", x}}}),
            (std::vector<std::string>{"b", "o", "s", "z"}));
}

TEST_F(PipelineTest, ConstructInstantiatesPerSolution) {
  auto graph = run(R"(PREFIX ex: <http://example.org/>
    CONSTRUCT { _:n ex:of ?s . ?s ex:kind ex:K . ?name ex:bad ?s }
    WHERE { ?s ex:p ?o ; ex:name ?name })");
  ASSERT_TRUE(graph) << graph.error().to_string();
  const auto& triples = std::get<GraphResult>(graph->result).triples;
  // Two fresh blank nodes, two kinds; the literal subjects are dropped.
  ASSERT_EQ(triples.size(), 4u);
  std::set<std::string> blanks;
  for (const auto& t : triples) {
    if (const auto* b = std::get_if<algebra::BlankNodeLabel>(&t.subject)) blanks.insert(b->label);
  }
  EXPECT_EQ(blanks, (std::set<std::string>{"c0_n", "c1_n"}));
  // The same triple from two solutions is kept once.
  auto once = run("CONSTRUCT { <http://x/s> <http://x/p> <http://x/o> } WHERE { ?s ?p ?o }");
  ASSERT_TRUE(once);
  EXPECT_EQ(std::get<GraphResult>(once->result).triples.size(), 1u);
}

TEST_F(PipelineTest, DatasetFromClauses) {
  QueryOptions options;
  options.prefix_mappings.push_back({"ex", iri::Iri::known("http://example.org/")});
  // The prefix is the caller's: the clause resolves as the translation resolves it.
  EXPECT_EQ(column(run_with("SELECT ?o FROM ex:g1 WHERE { ?s ?p ?o }", options), "o"),
            (std::vector<std::string>{"\"g1\""}));
  EXPECT_EQ(column(run_with("SELECT ?g ?o FROM NAMED ex:g2 WHERE { GRAPH ?g { ?s ?p ?o } }",
                            options), "o"),
            (std::vector<std::string>{"\"g2\""}));
  // A caller's graph sets take the place of the clauses.
  QueryDataset dataset;
  dataset.default_graphs.emplace();
  dataset.default_graphs->insert(blockstore::iri_id128("http://example.org/g2"));
  EXPECT_EQ(column(run_with("SELECT ?o FROM ex:g1 WHERE { ?s ?p ?o }", options, dataset), "o"),
            (std::vector<std::string>{"\"g2\""}));
}

TEST_F(PipelineTest, Errors) {
  auto parse = run("# zinq-reasoner: rdfs\nSELECT WHERE {");
  ASSERT_FALSE(parse);
  EXPECT_TRUE(parse.error().to_string().starts_with("parse error: ")) << parse.error().to_string();
  auto translate = run("SELECT * WHERE { ?s undeclared:p ?o }");
  ASSERT_FALSE(translate);
  EXPECT_TRUE(translate.error().to_string().starts_with("execution error: "))
      << translate.error().to_string();
  // An evaluation's error keeps its kind and its one prefix.
  auto service = run("SELECT * WHERE { SERVICE <http://example.org/s> { ?s ?p ?o } }");
  ASSERT_FALSE(service);
  EXPECT_TRUE(service.error().get_if<QueryError::Execution>() != nullptr);
  EXPECT_EQ(service.error().to_string(), "execution error: SERVICE not supported");
}

// A cancelled query ends as cancelled, not as an execution error: a join over 40000 rows
// reaches the evaluation's cancellation checks.
TEST_F(PipelineTest, CancelledQueryIsCancelled) {
  std::string values;
  for (int i = 0; i < 200; ++i) values += " " + std::to_string(i);
  const std::string query = "SELECT * WHERE { { VALUES ?a {" + values + "} VALUES ?b {" + values +
                            "} } VALUES ?c { 1 2 } }";
  cancel_.cancel();
  auto cancelled = run(query);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().get_if<QueryError::Cancelled>() != nullptr)
      << cancelled.error().to_string();
  EXPECT_EQ(cancelled.error().to_string(), "query cancelled");
}

TEST_F(PipelineTest, CompletionEvents) {
  telemetry::LogCapture capture;
  ASSERT_TRUE(run("SELECT ?s WHERE { ?s <http://example.org/p> ?o }"));
  auto events = capture.with_message("query pipeline completed");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events.front();
  EXPECT_EQ(event.target, "zinq_statement_pipeline::query");
  EXPECT_EQ(event.level, telemetry::LogLevel::Info);
  std::vector<std::string> names;
  for (const auto& f : event.fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"translate_ms", "reasoning_ms", "stats_ms",
                                             "optimize_ms", "execute_ms", "rows",
                                             "reasoning_read_strategy"}));
  ASSERT_NE(event.field("rows"), nullptr);
  EXPECT_EQ(std::get<std::uint64_t>(*event.field("rows")), 2u);

  capture.clear();
  ASSERT_TRUE(run_with("EXPLAIN SELECT * WHERE { ?s ?p ?o }", {{}, true}));
  ASSERT_TRUE(run("EXPLAIN SELECT * WHERE { ?s ?p ?o }"));
  EXPECT_TRUE(capture.with_message("query pipeline completed").empty());
  for (const char* message :
       {"query pipeline completed (EXPLAIN, optimization skipped)",
        "query pipeline completed (EXPLAIN)"}) {
    auto explained = capture.with_message(message);
    ASSERT_EQ(explained.size(), 1u) << message;
    names.clear();
    for (const auto& f : explained.front().fields) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"translate_ms", "reasoning_ms", "stats_ms",
                                               "optimize_ms", "reasoning_read_strategy"}));
  }
}

TEST_F(PipelineTest, StatisticsSnapshot) {
  const QueryStatistics stats = collect_query_statistics(store_.read(ReadMode::Written));
  // ex:p is used by two subjects, ex:name by two, ex:q by one, ex:in by two (one per graph).
  EXPECT_EQ(stats.predicate_triples("http://example.org/p"), 2u);
  EXPECT_EQ(stats.predicate_distinct_objects("http://example.org/q"), 1u);
  EXPECT_EQ(stats.predicate_triples("http://example.org/none"), std::nullopt);
  EXPECT_EQ(stats.total_triples(), 7u);
  EXPECT_EQ(stats.distinct_subjects(), 5u);
  EXPECT_EQ(stats.distinct_predicates(), 4u);
  EXPECT_EQ(stats.graph_count, 3u);

  // A fresh load with every list read counts the same; one whose lists are not in memory
  // knows only its subjects and terms.
  const QueryStatistics eager = collect_query_statistics(store_.read(ReadMode::Eager));
  EXPECT_EQ(eager.predicates, stats.predicates);
  EXPECT_EQ(eager.total_triples(), stats.total_triples());
  const QueryStatistics lazy = collect_query_statistics(store_.read(ReadMode::Lazy));
  EXPECT_TRUE(lazy.predicates.empty());
  EXPECT_EQ(lazy.total_triples(), 0u);
  EXPECT_EQ(lazy.distinct_subjects(), 5u);
  EXPECT_EQ(lazy.graph_count, 1u);

  TestStore empty;
  empty.add_turtle("");
  const QueryStatistics none = collect_query_statistics(empty.read(ReadMode::Written));
  EXPECT_TRUE(none.predicates.empty());
  EXPECT_EQ(none.total_triples() + none.distinct_subjects() + none.distinct_objects() +
                none.graph_count,
            0u);
  EXPECT_EQ(saturating_add(~std::uint64_t{0} - 1, 5), ~std::uint64_t{0});
}

// The plan texts of EXPLAIN, shortened with the statement's prefixes.
TEST_F(PipelineTest, ExplainGoldenTexts) {
  const std::string query = R"(PREFIX ex: <http://example.org/>
EXPLAIN SELECT ?s WHERE { ?s ?p ?o . ?s ex:q 3 FILTER(?o != "A" && 1 < 2) })";
  auto optimised = run(query);
  ASSERT_TRUE(optimised) << optimised.error().to_string();
  const auto& plans = std::get<ExplainResult>(optimised->result);
  EXPECT_FALSE(plans.reasoned_plan);
  constexpr std::string_view kInt = "^^<http://www.w3.org/2001/XMLSchema#integer>";
  EXPECT_EQ(plans.translated_plan, std::string(R"(Project [?s]
└── Filter [((?o != "A") && ("1")") + std::string(kInt) + R"( < "2")" +
                                       std::string(kInt) + R"())]
    └── Bgp {
            ?s ?p ?o .
            ?s ex:q "3")" + std::string(kInt) + R"(
        }
)");
  // The conjunction is split and its constant half folded; the selective pattern goes first.
  EXPECT_EQ(plans.final_plan, std::string(R"(Project [?s]
└── Filter [(?o != "A")]
    └── Bgp {
            ?s ex:q "3")" + std::string(kInt) + R"( .
            ?s ?p ?o
        }
)"));
  // EXPLAIN may also stand before the prologue.
  auto first = run("EXPLAIN PREFIX ex: <http://example.org/>\n" + query.substr(query.find("SELECT")));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(std::get<ExplainResult>(first->result).final_plan, plans.final_plan);
  auto skipped = run_with(query, {{}, true});
  ASSERT_TRUE(skipped);
  const auto& same = std::get<ExplainResult>(skipped->result);
  EXPECT_EQ(same.final_plan, same.translated_plan);
}

}  // namespace
}  // namespace zinq::statement_pipeline
