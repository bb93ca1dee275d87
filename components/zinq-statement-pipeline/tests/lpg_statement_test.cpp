// The property-graph road of the pipeline: the column names of an answer, for both front ends,
// and the vocabulary a state gives its statements.
#include <zinq/statement_pipeline/lpg_statement.hpp>

#include <gtest/gtest.h>

#include <zinq/parse_cypher/parse_cypher.hpp>
#include <zinq/parse_gql/parse_gql.hpp>

#include "../../zinq-executor/tests/store_fixture.hpp"

namespace zinq::statement_pipeline {
namespace {

using executor::testing::ReadMode;
using executor::testing::run_sync;
using executor::testing::TestStore;

// Column names come from the parsed query alone, so no store is needed. An alias wins; a property
// joins variable and key with an underscore; a function call gives its lower-cased name and
// `_result`, as `toUpper(n.name)` gives `toupper_result`; other expressions such as `1 + 2` give
// `_expr`.
TEST(LpgColumns, NamedByItemOrByThePatternsForReturnStar) {
  struct Case {
    const char* cypher;
    const char* gql;  // null: the same text; empty: no twin (GQL has no RETURN *)
    std::vector<std::string> columns;
  };
  // For RETURN * the names follow their first appearance in the patterns, so `r` stands between
  // `a` and `b`, and a name met again is not repeated. Nodes and relationships without a variable
  // add no column. WITH narrows the scope: after `WITH b, count(a) AS k` the name `a` is gone, and
  // the columns are `b`, `k` and then the newly matched `c`.
  const Case cases[] = {
      {"MATCH (a)-[r]->(b), (b)-->(c) RETURN *", "", {"a", "r", "b", "c"}},
      {"MATCH (n) RETURN n.name", nullptr, {"n_name"}},
      {"MATCH (n) RETURN count(n)", nullptr, {"count_result"}},
      {"MATCH (n) RETURN COUNT(n), toUpper(n.name)", nullptr, {"count_result", "toupper_result"}},
      {"MATCH (n) RETURN n.name AS name, n", nullptr, {"name", "n"}},
      {"MATCH (n) RETURN 1 + 2", nullptr, {"_expr"}},
      {"MATCH (a)<-[:KNOWS]-(b) WITH a, b MATCH (b)-[k]-(c)-->(a) RETURN *", "",
       {"a", "b", "k", "c"}},
      {"MATCH (a)-[*1..2]->(b) RETURN *", "", {"a", "b"}},
      {"MATCH (a)-->(b) WITH b, count(a) AS k MATCH (b)-->(c) RETURN *", "", {"b", "k", "c"}},
      {"MATCH (a)-[r]->(b) WITH a MATCH (a)-->(c) RETURN *", "", {"a", "c"}},
      {"MATCH (a)-[r*1..2]->(b) RETURN a, r, b.name", "MATCH (a)-[r]->{1,2}(b) RETURN a, r, b.name",
       {"a", "r", "b_name"}},
  };
  for (const Case& c : cases) {
    auto cypher = parse_cypher::parse_cypher(c.cypher);
    ASSERT_TRUE(cypher) << c.cypher << ": " << cypher.error();
    EXPECT_EQ(lpg_column_names(*cypher), c.columns) << c.cypher;
    // Null must be ruled out before the first character is read; only an empty text skips the GQL
    // half.
    if (c.gql != nullptr && *c.gql == 0) continue;
    const char* gql_text = c.gql != nullptr ? c.gql : c.cypher;
    auto gql = parse_gql::parse_gql(gql_text);
    ASSERT_TRUE(gql) << gql_text << ": " << gql.error();
    // The same expected list serves both languages, so a GQL twin cannot drift to names of its
    // own.
    EXPECT_EQ(lpg_column_names(*gql), c.columns) << gql_text;
  }
}

TEST(LpgVocabulary, UniqueLocalNamesOfTheVisibleStateKeptByHead) {
  TestStore store;
  // The local names `Person` and `name` each occur under both prefixes, while the others occur
  // under one, so the tables must drop the first two and keep the rest.
  store.add_turtle(R"(@prefix ex: <http://example.org/> . @prefix o: <http://other.org/ns#> .
ex:ann a ex:Person, ex:Agent ; ex:name "Ann" ; ex:knows ex:bob ; o:age 30 .
ex:bob a o:Person ; o:name "Bob" ; ex:worksAt ex:acme .
ex:acme a o:Company .)");
  // The keyring's predicate has a local name found nowhere else, so it would enter the tables if
  // that graph were scanned. Its absence from the expected predicates is what shows the graph is
  // left out.
  store.add_turtle("<urn:k:1> <urn:zinq:keyring#masterKey> \"00ff\" .", "urn:zinq:keyring");
  const storage::StorageContext& state = store.read(ReadMode::Eager);
  const runtime::CancellationToken live;
  auto vocabulary = run_sync(state_lpg_vocabulary(state, live));
  ASSERT_NE(vocabulary, nullptr);
  // Copying into an ordered map of plain strings gives the tables a type that compares directly
  // with the literals below and prints in a steady order when a check fails.
  auto names = [](const std::unordered_map<std::string, iri::Iri>& table) {
    std::map<std::string, std::string> out;
    for (const auto& [name, iri] : table) out.emplace(name, std::string(iri.text()));
    return out;
  };
  // Person and name are shared by two namespaces: each takes the fallback.
  EXPECT_EQ(names(vocabulary->labels),
            (std::map<std::string, std::string>{{"Agent", "http://example.org/Agent"},
                                                {"Company", "http://other.org/ns#Company"}}));
  // One list is expected for both tables, because predicates are not sorted by what they point to:
  // `age`, which has a literal value, and `knows`, which links two nodes, stand in each. `type` is
  // there as well, since rdf:type is a predicate like the rest.
  const std::map<std::string, std::string> predicates = {
      {"age", "http://other.org/ns#age"},
      {"knows", "http://example.org/knows"},
      {"type", "http://www.w3.org/1999/02/22-rdf-syntax-ns#type"},
      {"worksAt", "http://example.org/worksAt"}};
  EXPECT_EQ(names(vocabulary->property_keys), predicates);
  EXPECT_EQ(names(vocabulary->relationship_types), predicates);
  // The same head gives the vocabulary made for it.
  EXPECT_EQ(run_sync(state_lpg_vocabulary(state, live)), vocabulary);
  // A second read of the same commit, in another mode, must still find the kept vocabulary, so
  // what counts is the head and not the way its state was read.
  const storage::StorageContext& again = store.read(ReadMode::Lazy);
  EXPECT_EQ(run_sync(state_lpg_vocabulary(again, live)), vocabulary);
}

TEST(LpgVocabulary, ACancelledScanIsNotKeptAndTheStatementReportsTheCancellation) {
  TestStore store;
  store.add_turtle(R"(@prefix ex: <http://example.org/cancel/> .
ex:cat a ex:Animal ; ex:says "meow" .)");
  const storage::StorageContext& state = store.read(ReadMode::Eager);
  const runtime::CancellationToken cancelled;
  // Cancelling before the scan starts makes the outcome certain: the vocabulary comes back present
  // but without labels, with no dependence on timing.
  cancelled.cancel();
  auto partial = run_sync(state_lpg_vocabulary(state, cancelled));
  ASSERT_NE(partial, nullptr);
  EXPECT_TRUE(partial->labels.empty());
  auto parsed = parse_cypher::parse_cypher("MATCH (a:Animal) RETURN a.says");
  ASSERT_TRUE(parsed);
  // With no labels known, `Animal` could not be resolved to the stored class, and an empty answer
  // would look like a true one. The statement gets the same cancelled token and must report that
  // instead.
  auto run = run_sync(run_lpg_statement(*parsed, *partial, state, {}, {}, cancelled));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "query cancelled");
  // The next query over the same head scans again, and keeps what it read whole.
  const runtime::CancellationToken live;
  auto whole = run_sync(state_lpg_vocabulary(state, live));
  // A different object proves that the cut-short vocabulary was not kept for this head; otherwise
  // every later query would miss the labels. The single label is `Animal`, and the next call must
  // return this whole one again.
  ASSERT_NE(whole, partial);
  EXPECT_EQ(whole->labels.size(), 1U);
  EXPECT_EQ(run_sync(state_lpg_vocabulary(state, live)), whole);
}

}  // namespace
}  // namespace zinq::statement_pipeline

namespace zinq::statement_pipeline {
namespace {

// The names each row binds to its first column, sorted.
std::vector<std::string> first_column(const QueryResult& result) {
  const auto& solutions = std::get<SolutionsResult>(result);
  std::vector<std::string> out;
  for (const auto& row : solutions.rows) {
    // A row without a value for the column gives a null pointer, shown as "-" so that it still
    // counts as a row. The query must return at least one column, as `front()` needs one.
    const algebra::TermPattern* value = row.find(solutions.variables.front());
    out.push_back(value == nullptr ? "-" : algebra::render_term(*value));
  }
  // None of the queries orders its rows, so sorting makes the comparison independent of the plan
  // that produced them.
  std::ranges::sort(out);
  return out;
}

TEST(LpgRun, ReasoningGraphsOptionsAndErrors) {
  TestStore store;
  // Each person needs a different amount of reasoning to count as a `Person`: Ann is typed
  // directly, Stu follows through the subclass under RDFS, and Hum only through the equivalent
  // class once OWL RL is added.
  store.add_turtle(R"(@prefix ex: <http://example.org/> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
ex:Student rdfs:subClassOf ex:Person .
@prefix owl: <http://www.w3.org/2002/07/owl#> .
ex:Human owl:equivalentClass ex:Person .
ex:ann a ex:Person ; ex:name "Ann" . ex:stu a ex:Student ; ex:name "Stu" .
ex:hum a ex:Human ; ex:name "Hum" .)");
  // Both system graphs use the same `name` predicate as the people, so a query for `n.name` would
  // return "secret" or "system" if their graph were not hidden.
  store.add_turtle("<urn:k:1> <http://example.org/name> \"secret\" .", "urn:zinq:keyring");
  store.add_turtle("<urn:w:1> <http://example.org/name> \"system\" .", "urn:zinq:workspaces");
  const storage::StorageContext& state = store.read(ReadMode::Eager);
  runtime::CancellationToken cancel;
  auto vocabulary = run_sync(state_lpg_vocabulary(state, cancel));
  // All runs share one state and one vocabulary, so the cases differ only in query text, profiles
  // and options.
  auto run = [&](std::string_view text, std::vector<ReasoningProfile> profiles = {},
                 LpgRunOptions options = {}) {
    auto parsed = parse_cypher::parse_cypher(text);
    EXPECT_TRUE(parsed) << text;
    return run_sync(run_lpg_statement(*parsed, *vocabulary, state, profiles, options,
                                      cancel));
  };
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    const char* cypher;
    std::vector<ReasoningProfile> profiles;
    LpgRunOptions options;
    Names names;
  };
  LpgRunOptions plain;
  // Switching off both the optimiser and the fast paths sends the RDFS query along the plain
  // route, which must give the same two names as the case before it.
  LpgRunOptions unoptimised;
  unoptimised.skip_optimization = true;
  unoptimised.fast_paths = false;
  LpgRunOptions with_metadata;
  with_metadata.hide_system_graphs = false;
  // The expected names carry their quotation marks because `first_column` renders whole literals.
  // In the last case, showing system graphs adds "system" from the workspaces graph, while
  // "secret" from the keyring must stay out.
  const Case cases[] = {
      {"no reasoning", "MATCH (p:Person) RETURN p.name", {}, plain, {"\"Ann\""}},
      {"rdfs", "MATCH (p:Person) RETURN p.name", {ReasoningProfile::Rdfs}, plain,
       {"\"Ann\"", "\"Stu\""}},
      {"rdfs and owl-rl", "MATCH (p:Person) RETURN p.name",
       {ReasoningProfile::Rdfs, ReasoningProfile::OwlRl}, plain,
       {"\"Ann\"", "\"Hum\"", "\"Stu\""}},
      {"unoptimised", "MATCH (p:Person) RETURN p.name", {ReasoningProfile::Rdfs}, unoptimised,
       {"\"Ann\"", "\"Stu\""}},
      {"system graphs hidden", "MATCH (n) WHERE n.name IS NOT NULL RETURN n.name", {}, plain,
       {"\"Ann\"", "\"Hum\"", "\"Stu\""}},
      {"the keyring hidden whatever the options say",
       "MATCH (n) WHERE n.name IS NOT NULL RETURN n.name", {}, with_metadata,
       {"\"Ann\"", "\"Hum\"", "\"Stu\"", "\"system\""}},
  };
  for (const Case& c : cases) {
    auto result = run(c.cypher, c.profiles, c.options);
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(first_column(*result), c.names) << c.what;
  }

  // A translation error comes as the translator displays it.
  auto refused = run("MATCH (n) RETURN labels(n)");
  ASSERT_FALSE(refused);
  // Only the name of the refused function is looked for, so the rest of the message can be
  // reworded without breaking the test.
  EXPECT_NE(refused.error().find("labels"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace zinq::statement_pipeline
