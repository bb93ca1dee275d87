// The reasoning stage: the reasoner directive rewrites the query against the stored schema, or
// reads a current inferred workspace instead; "none" asks for nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include <zinq/reasoner/schema_cache.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/telemetry/capture.hpp>

#include "../../zinq-executor/tests/store_fixture.hpp"

namespace zinq::statement_pipeline::reasoning_stage_test {
namespace {

using executor::testing::ReadMode;
using executor::testing::run_sync;
using executor::testing::TestStore;

// ex:ann is a Person by statement and again through Student; ex:bob has no type and is a Person
// only through the domain of ex:teaches. Plain reading thus gives one answer and entailment two,
// with ann reachable in two ways.
constexpr const char* kData = R"(
@prefix ex: <http://example.org/> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
ex:Student rdfs:subClassOf ex:Person .
ex:teaches rdfs:domain ex:Person .
ex:ann a ex:Student , ex:Person .
ex:bob ex:teaches ex:c1 .
)";

constexpr const char* kQuery = "PREFIX ex: <http://example.org/> SELECT ?x WHERE { ?x a ex:Person }";

class ReasoningStageTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.add_turtle(kData); }
  // An empty reasoner leaves the directive line out; otherwise it stands as a SPARQL comment
  // before the query.
  QueryRun run(const std::string& reasoner) {
    const std::string text = (reasoner.empty() ? "" : "# zinq-reasoner: " + reasoner + "\n") + kQuery;
    return run_sync(execute_query(store_.read(ReadMode::Written), text, {}, cancel_));
  }
  // Sorted, because the query sets no order. Duplicates are kept, so a fact answered twice makes
  // the comparison fail.
  static std::vector<std::string> xs(const QueryRun& run) {
    std::vector<std::string> out;
    EXPECT_TRUE(run) << run.error().to_string();
    // EXPECT_TRUE doesn't stop the function, so a failed run has to leave before its result is
    // read.
    if (!run) return out;
    for (const auto& row : std::get<SolutionsResult>(run->result).rows) {
      out.push_back(algebra::render_term(*row.find("x")));
    }
    std::ranges::sort(out);
    return out;
  }
  // GoogleTest builds a new fixture for each test, so a commit made in one test doesn't change the
  // data of the next.
  TestStore store_;
  runtime::CancellationToken cancel_;
};

TEST_F(ReasoningStageTest, DirectiveChoosesTheReasoning) {
  const std::vector<std::string> plain = {"<http://example.org/ann>"};
  // ann is typed with Person and its sub-class, and answers once; bob through the domain.
  const std::vector<std::string> entailed = {"<http://example.org/ann>", "<http://example.org/bob>"};
  struct Case {
    const char* reasoner;
    std::vector<std::string> expected;
  };
  for (const Case& c : {Case{"", plain}, Case{"none", plain}, Case{"rdfs", entailed},
                        Case{"owl-rl", entailed}}) {
    SCOPED_TRACE(c.reasoner);
    const auto got = run(c.reasoner);
    EXPECT_EQ(xs(got), c.expected);
    ASSERT_TRUE(got);
    // The strategy reads "QueryRewrite" even where no reasoning was asked for, so only the rows
    // tell the plain cases from the entailed ones.
    EXPECT_EQ(got->reasoning_read_strategy.debug_text(), "QueryRewrite");
  }
}

TEST_F(ReasoningStageTest, CurrentInferredWorkspaceIsRead) {
  const auto& context = store_.read(ReadMode::Written);
  ASSERT_TRUE(context.head.has_value());
  // An rdfs view derived from the current head whose inferred workspace is the head itself:
  // reading it gives the plain answers, which shows that the query was not rewritten.
  blockstore::Cid revision{};
  revision.bytes[0] = 1;
  // The last two fields are the head the view was derived from and the workspace to read. Both are
  // the current head here, so the view counts as current and can be loaded.
  ASSERT_TRUE(context.inferred_view_cache_insert({"rdfs", revision, 0, 0, context.head, context.head}));
  const auto by_view = run("rdfs");
  EXPECT_EQ(xs(by_view), std::vector<std::string>{"<http://example.org/ann>"});
  ASSERT_TRUE(by_view);
  EXPECT_EQ(by_view->reasoning_read_strategy.debug_text(), "InferredWorkspace(Rdfs)");
  // owl-rl needs its own current view: with only rdfs current the query is rewritten.
  const auto owl = run("owl-rl");
  // Two rows, ann and bob, show that the rewriting took place; reading the rdfs view would give
  // ann alone.
  EXPECT_EQ(xs(owl).size(), 2U);
  ASSERT_TRUE(owl);
  EXPECT_EQ(owl->reasoning_read_strategy.debug_text(), "QueryRewrite");
  // A view built from another head is stale.
  blockstore::Cid other{};
  other.bytes[0] = 2;
  // Same profile and revision as the first view, but with another source head. Its workspace could
  // still be loaded, so it is the source head that rules it out, and the earlier entry no longer
  // serves either.
  ASSERT_TRUE(context.inferred_view_cache_insert({"rdfs", revision, 0, 0, other, context.head}));
  EXPECT_EQ(run("rdfs")->reasoning_read_strategy.debug_text(), "QueryRewrite");
}

TEST_F(ReasoningStageTest, RewrittenPatternsThroughTheOptimiser) {
  // Filters, joins, OPTIONAL and aggregates over expanded patterns keep one row per entailed
  // fact after the optimiser has reordered and pushed filters.
  struct Case {
    const char* where;
    std::vector<std::string> expected;
  };
  // Over the entailed persons ann and bob, the filter removes ann, the join with ex:teaches keeps
  // bob, and OPTIONAL keeps ann although she has no ?c. The last case joins two type patterns that
  // both match ann, who must still come out once.
  const std::vector<Case> cases = {
      {"{ ?x a ex:Person FILTER(?x != ex:ann) }", {"<http://example.org/bob>"}},
      {"{ ?x a ex:Person . ?x ex:teaches ?c }", {"<http://example.org/bob>"}},
      {"{ ?x a ex:Person OPTIONAL { ?x ex:teaches ?c } }",
       {"<http://example.org/ann>", "<http://example.org/bob>"}},
      {"{ ?x a ex:Student . ?x a ex:Person }", {"<http://example.org/ann>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string text = std::string("# zinq-reasoner: rdfs\nPREFIX ex: <http://example.org/> SELECT ?x WHERE ") + c.where;
    EXPECT_EQ(xs(run_sync(execute_query(store_.read(ReadMode::Written), text, {}, cancel_))), c.expected);
  }
  // COUNT(*) counts rows, not distinct values: ann once and bob once make 2. If ann's stated type
  // and her sub-class type each gave a row, the count would be 3.
  const auto count = run_sync(execute_query(
      store_.read(ReadMode::Written),
      "# zinq-reasoner: rdfs\nPREFIX ex: <http://example.org/> SELECT (COUNT(*) AS ?n) WHERE { ?x a ex:Person }",
      {}, cancel_));
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(algebra::render_term(*std::get<SolutionsResult>(count->result).rows.at(0).find("n")),
            "\"2\"^^<http://www.w3.org/2001/XMLSchema#integer>");
}

TEST_F(ReasoningStageTest, SchemaIsKeptByHeadAndReadAgainForANewOne) {
  auto& cache = reasoner::shared_reasoning_schema_cache();
  // The cache is shared beyond this fixture, so entries left by other tests in the process would
  // upset the sizes checked below.
  cache.clear();
  const std::vector<std::string> entailed = {"<http://example.org/ann>", "<http://example.org/bob>"};
  EXPECT_EQ(xs(run("rdfs")), entailed);
  EXPECT_EQ(cache.size(), 1U);
  const auto& state = store_.read(ReadMode::Written);
  const auto kept = run_sync(cache.get(state, false));
  // A second read under the same head gives back the kept schema, and the query after it adds no
  // entry.
  EXPECT_EQ(run_sync(cache.get(state, false)), kept);
  EXPECT_EQ(xs(run("rdfs")), entailed);
  EXPECT_EQ(cache.size(), 1U);

  // A commit makes a new head, whose schema (now with Teacher under Person) is read anew.
  store_.add_turtle(R"(
    @prefix ex: <http://example.org/> .
    @prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
    ex:Teacher rdfs:subClassOf ex:Person .
    ex:cy a ex:Teacher .
  )");
  // cy is typed only as Teacher, so the answer needs the new sub-class statement; a schema kept
  // from the old head would miss it.
  EXPECT_EQ(xs(run("rdfs")), (std::vector<std::string>{"<http://example.org/ann>", "<http://example.org/bob>",
                                                        "<http://example.org/cy>"}));
  // The schema of the old head stays in the cache beside the new one.
  EXPECT_EQ(cache.size(), 2U);

  // Changes not yet committed: the head no longer names the state, nothing is kept.
  store_.writer().changed_blocks.push_back(blockstore::Cid{});
  const auto first = run_sync(cache.get(store_.writer(), false));
  // Two reads of the same state differ because each builds its own schema, while the size stays at
  // 2.
  EXPECT_NE(run_sync(cache.get(store_.writer(), false)), first);
  EXPECT_EQ(cache.size(), 2U);
  store_.writer().changed_blocks.clear();
}

TEST_F(ReasoningStageTest, ExplainShowsTheRewrittenPlan) {
  const std::string explain =
      "PREFIX ex: <http://example.org/> EXPLAIN SELECT ?x WHERE { ?x a ex:Person }";
  const auto rewritten = run_sync(execute_query(store_.read(ReadMode::Written),
                                                "# zinq-reasoner: rdfs\n" + explain, {}, cancel_));
  ASSERT_TRUE(rewritten) << rewritten.error().to_string();
  const auto& plans = std::get<ExplainResult>(rewritten->result);
  // Must hold before the plan is dereferenced in the checks below.
  ASSERT_TRUE(plans.reasoned_plan);
  // The type pattern has become a union of alternatives, one of which names the sub-class. The
  // name appears in its short form because the statement declares ex:.
  EXPECT_NE(plans.reasoned_plan->find("Union"), std::string::npos) << *plans.reasoned_plan;
  EXPECT_NE(plans.reasoned_plan->find("ex:Student"), std::string::npos) << *plans.reasoned_plan;
  const auto plain = run_sync(execute_query(store_.read(ReadMode::Written), explain, {}, cancel_));
  ASSERT_TRUE(plain);
  // Without a directive there is no reasoned plan at all, rather than a copy of the translated
  // one.
  EXPECT_FALSE(std::get<ExplainResult>(plain->result).reasoned_plan);
}

TEST_F(ReasoningStageTest, UnloadableViewIsLoggedAndRewritten) {
  const auto& context = store_.read(ReadMode::Written);
  blockstore::Cid missing{};
  missing.bytes[0] = 7;  // names no stored commit
  // The source head is the current one, so the view is chosen; the failure comes only when its
  // workspace is loaded.
  ASSERT_TRUE(context.inferred_view_cache_insert({"rdfs", missing, 0, 0, context.head, missing}));
  // The capture has to exist before the query runs, as the warning is logged during the run.
  telemetry::LogCapture capture;
  const auto got = run("rdfs");
  // The fallback still gives the entailed answers, ann and bob, so a view that can't be loaded
  // costs a warning and not the query.
  EXPECT_EQ(xs(got).size(), 2U);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reasoning_read_strategy.debug_text(), "QueryRewrite");
  const auto events =
      capture.with_message("failed to load inferred workspace view; falling back to query rewrite");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events.front().level, telemetry::LogLevel::Warn);
  std::vector<std::string> names;
  for (const auto& f : events.front().fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"profile", "error"}));
  // get_if gives null for a missing field as well as for one that holds no string, so the one
  // check below covers both.
  const auto* error = std::get_if<std::string>(events.front().field("error"));
  ASSERT_NE(error, nullptr);
  // Only the start of the text is fixed, the part that names the profile; the cause after it is
  // left open.
  EXPECT_TRUE(error->starts_with("load inferred workspace view for rdfs: ")) << *error;
}

}  // namespace
}  // namespace zinq::statement_pipeline::reasoning_stage_test
