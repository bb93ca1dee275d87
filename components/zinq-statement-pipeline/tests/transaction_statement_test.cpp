// Statements of a transaction on its working state (a fork of the branch's state): what they
// answer, that the branch outside sees none of their changes, that a failed statement leaves
// the working state as the earlier statements left it, and that a failing store does the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zinq/statement_pipeline/transaction_statement.hpp>
#include <zinq/storage/storage_context.hpp>

#include "state_dump.hpp"

namespace zinq::statement_pipeline {
namespace {

using executor::testing::run_sync;
using executor::testing::TestStore;
using testing::dump_quads;
using testing::snapshot_state;
using Cells = std::vector<std::optional<std::string>>;

constexpr std::string_view kPrefix = "PREFIX : <http://x/> ";

// Each test starts from a new store and a fork of it: `branch()` is what the outside sees,
// `working()` is what the transaction changes. Comparing the two shows whether a change has
// leaked.
class TransactionStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only `:c` has a `:name`, so a query over the subjects of `:p` (`:a` and `:b`) finds no name
    // for them, while a match on the name 'c' finds exactly one node.
    store_.add_turtle("@prefix : <http://x/> . :a :p :b . :b :p :c . :c :name \"c\" .");
    // The fork is taken after the load so that it holds these three triples. A test that loads
    // more into the store has to fork again, as the system graph test does.
    working_ = std::make_unique<storage::StorageContext>(storage::fork_storage_context(branch()));
  }
  storage::StorageContext& branch() { return store_.writer(); }
  storage::StorageContext& working() { return *working_; }

  // A null `on` means the working state; passing `&branch()` or another fork runs the same text
  // there instead.
  StatementOutcome run(std::string_view text, storage::StorageContext* on = nullptr,
                       StatementLanguage language = StatementLanguage::Sparql) {
    return run_sync(execute_transaction_statement(std::string(kPrefix) + std::string(text), language,
                                                  on ? *on : working(), cancel_));
  }
  // Flattens an outcome to one line so that a test can compare it whole: the column names, then "
  // |" before each row, with an unbound cell as "(absent)". A table without rows is just its
  // header, so "Table o" means that nothing matched.
  static std::string describe(const StatementOutcome& outcome) {
    if (std::holds_alternative<StatementUpdated>(outcome)) return "Updated";
    if (const auto* failed = std::get_if<StatementFailed>(&outcome)) return "Failed: " + failed->message;
    const auto& table = std::get<StatementTable>(outcome).table;
    std::string out = "Table";
    for (const auto& column : table.columns) out += " " + column;
    for (const auto& row : table.rows) {
      out += " |";
      for (const auto& cell : row) out += " " + cell.value_or("(absent)");
    }
    return out;
  }

  // Declared before `working_`, so the fork is destroyed before the store it was taken from.
  TestStore store_;
  std::unique_ptr<storage::StorageContext> working_;
  runtime::CancellationToken cancel_;
};

TEST_F(TransactionStatementTest, OutcomesOfEachKindOfStatement) {
  // The cases run one after another on the same working state. The two that answer "Updated" have
  // nothing to insert or no matching row, so they change no quad and the order of the cases does
  // not matter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ASK { :a :p :b }", "Table result | true"},
      {"ASK { :a :p :c }", "Table result | false"},
      {"SELECT ?s ?n WHERE { ?s :p ?o OPTIONAL { ?s :name ?n } } ORDER BY ?s",
       "Table s n | <http://x/a> (absent) | <http://x/b> (absent)"},
      {"SELECT ?n WHERE { ?s :name ?n }", "Table n | \"c\""},
      {"CONSTRUCT { ?s :q ?n } WHERE { ?s :name ?n }",
       "Table subject predicate object | <http://x/c> <http://x/q> \"c\""},
      // A comment directive of the query pipeline has no effect on this road.
      {"#pragma reasoner rdfs\nASK { :a :p :b }", "Table result | true"},
      {"SELEKT * WHERE {}", "Failed: parse error: "},
      {"INSERT DATA { }", "Updated"},
      {"DELETE { ?s :p ?o } WHERE { ?s :none ?o }", "Updated"},
      // The parser itself refuses variables in DATA blocks, as the SPARQL grammar does.
      {"DELETE DATA { ?s :p :b }", "Failed: parse error: "},
      {"LOAD <http://x/doc>", "Failed: execution error: unsupported update operation"},
      {"CREATE BRANCH 'feature' FROM 'main'", "Failed: execution error: unsupported update operation"},
      {"DROP BRANCH 'feature'", "Failed: execution error: unsupported update operation"},
      {"CREATE GRAPH :g", "Failed: execution error: unsupported graph management operation"},
      {"COPY :g TO :h", "Failed: execution error: unsupported graph management operation"},
      {"INSERT DATA { GRAPH <urn:zinq:namespaces> { :a :p :b } }",
       "Failed: execution error: system graph is read-only: <urn:zinq:namespaces>"},
  };
  const auto before = dump_quads(working());
  for (const auto& [text, expected] : cases) {
    const std::string got = describe(run(text));
    // An expected text ending in "parse error: " is compared as a prefix only, which leaves the
    // parser's own wording free; the other outcomes must match in full.
    if (expected.ends_with("parse error: ")) {
      EXPECT_TRUE(got.starts_with(expected)) << text << " -> " << got;
    } else {
      EXPECT_EQ(got, expected) << text;
    }
  }
  // Covers the whole table at once: neither the queries, the empty updates nor the refused
  // operations may have added or removed a quad.
  EXPECT_EQ(dump_quads(working()), before);

  const auto explain = run("EXPLAIN SELECT * WHERE { ?s :p ?o }");
  ASSERT_TRUE(std::holds_alternative<StatementTable>(explain)) << describe(explain);
  const auto& table = std::get<StatementTable>(explain).table;
  // Fatal on a mismatch, because the next line reads the single cell that holds the whole plan
  // text.
  ASSERT_EQ(table.columns, std::vector<std::string>{"plan"});
  const std::string plan = table.rows.at(0).at(0).value();
  EXPECT_TRUE(plan.starts_with("## Reasoning Strategy\n\n`QueryRewrite`\n\n## Unoptimized Plan\n\n```\n")) << plan;
  // The first plan's fence must close before the second heading opens, so both plans are present
  // as separate blocks.
  EXPECT_NE(plan.find("\n```\n\n## Optimized Plan\n\n```\n"), std::string::npos) << plan;

  // Cypher and GQL read the working state, its uncommitted change included; a mutation is the
  // parser's error, unchanged, and changes nothing.
  EXPECT_EQ(describe(run("INSERT DATA { :d :p :c }")), "Updated");
  // With `:d :p :c` just inserted, two nodes point at the one named 'c': `:b` from the loaded data
  // and `:d` from the uncommitted change. Both languages must return both.
  for (const auto language : {StatementLanguage::Cypher, StatementLanguage::Gql}) {
    const auto outcome = run_sync(execute_transaction_statement(
        "MATCH (x)-[:p]->(y {name: 'c'}) RETURN x", language, working(), cancel_));
    ASSERT_TRUE(std::holds_alternative<StatementTable>(outcome)) << describe(outcome);
    auto table = std::get<StatementTable>(outcome).table;
    // The MATCH asks for no order, so the rows are sorted before they are compared.
    std::ranges::sort(table.rows);
    EXPECT_EQ(table, (ResultTable{{"x"}, {Cells{"<http://x/b>"}, Cells{"<http://x/d>"}}}));
  }
  // A new baseline is needed here, since the insert of `:d` has already made the state differ from
  // `before`.
  const auto after_insert = dump_quads(working());
  const auto create = run_sync(execute_transaction_statement("CREATE (n:Person) RETURN n",
                                                             StatementLanguage::Cypher, working(),
                                                             cancel_));
  ASSERT_TRUE(std::holds_alternative<StatementFailed>(create)) << describe(create);
  EXPECT_NE(std::get<StatementFailed>(create).message.find("'MATCH' (mutations not supported)"),
            std::string::npos)
      << describe(create);
  EXPECT_EQ(dump_quads(working()), after_insert);
}

TEST_F(TransactionStatementTest, ChangesAreSeenInsideTheTransactionOnly) {
  const auto branch_before = snapshot_state(branch());
  EXPECT_EQ(describe(run("INSERT DATA { :d :p :e }")), "Updated");
  const std::string query = "SELECT ?o WHERE { :d :p ?o }";
  EXPECT_EQ(describe(run(query)), "Table o | <http://x/e>");
  // The same query on the branch gives the bare header: no row for `:d`.
  EXPECT_EQ(describe(run(query, &branch())), "Table o");
  EXPECT_EQ(describe(run("DELETE { :a :p ?o } INSERT { :a :moved ?o } WHERE { :a :p ?o }")), "Updated");
  // One row shows that the DELETE half took effect too: had `:a :p :b` stayed beside `:a :moved
  // :b`, `?o` would be listed twice.
  EXPECT_EQ(describe(run("SELECT ?o WHERE { :a ?p ?o }")), "Table o | <http://x/b>");
  // Nothing was committed, and the branch's state is untouched.
  EXPECT_EQ(working().head, branch().head);
  // The snapshot also holds the uncommitted blocks and the pending index lists, so it would show a
  // leak that leaves the quads themselves equal.
  EXPECT_EQ(snapshot_state(branch()), branch_before);
}

TEST_F(TransactionStatementTest, AFailedStatementKeepsTheEarlierStatementsAndNothingOfItself) {
  ASSERT_EQ(describe(run("INSERT DATA { :d :p :e }")), "Updated");
  const auto before = snapshot_state(working());
  // Its first operation succeeds, its second fails: the whole statement leaves no trace.
  EXPECT_EQ(describe(run("DELETE DATA { :a :p :b } ; CREATE GRAPH :g")),
            "Failed: execution error: unsupported graph management operation");
  // Compared with the state after the first insert, not with the branch: the rollback must stop at
  // the start of the failed statement.
  EXPECT_EQ(snapshot_state(working()), before);
  EXPECT_EQ(describe(run("SELECT ?o WHERE { :d :p ?o }")), "Table o | <http://x/e>");
}

TEST_F(TransactionStatementTest, AFailingStoreLeavesTheWorkingStateAndTheBranchAsTheyWere) {
  // Three operations that each depend on the one before. `:x` gets a triple in the default graph
  // and one in `:g`; the second turns `:p` into `:q` for the other subjects, so `:a :p :b` becomes
  // `:a :q :b` while `:x :p :y` stays; the last removes the triple in `:g`.
  const std::string statement =
      "INSERT DATA { :x :p :y . GRAPH :g { :x :p :z } } ; "
      "DELETE { ?s :p ?o } INSERT { ?s :q ?o } WHERE { ?s :p ?o FILTER(?s != :x) } ; CLEAR GRAPH :g";
  // The expected quads come from a run without faults on a separate fork, which leaves both the
  // branch and `working_` as they are.
  const auto expected = [&] {
    auto reference = storage::fork_storage_context(branch());
    EXPECT_EQ(describe(run(statement, &reference)), "Updated");
    return dump_quads(reference);
  }();
  ASSERT_EQ(describe(run("INSERT DATA { :d :p :e }")), "Updated");
  const auto branch_before = snapshot_state(branch());
  // Lets one more put succeed in each round, so the failure moves through the statement's writes
  // one by one. The walk ends at the first `k` for which the statement completes.
  for (std::size_t k = 0;; ++k) {
    SCOPED_TRACE("puts before failure " + std::to_string(k));
    // Taken anew in each round; as a failed round must change nothing, every attempt starts from
    // the same state.
    const auto before = snapshot_state(working());
    store_.client().fail_puts_after(k);
    const auto outcome = run(statement);
    store_.client().clear_faults();
    if (std::holds_alternative<StatementUpdated>(outcome)) {
      EXPECT_GT(k, 0u);  // the graph writes store blocks, so the first k fail
      break;
    }
    EXPECT_TRUE(describe(outcome).starts_with("Failed: execution error: ")) << describe(outcome);
    EXPECT_EQ(snapshot_state(working()), before);
    EXPECT_EQ(snapshot_state(branch()), branch_before);
    // Keeps the loop from running forever if the statement never succeeds.
    ASSERT_LT(k, 1000u);
  }
  auto got = dump_quads(working());
  // The working state also held `:d :p :e`, which the reference fork lacked. The second operation
  // renamed it to `:d :q :e`, so that line must be there and is taken out before the comparison.
  EXPECT_TRUE(got.erase("<http://x/d> <http://x/q> <http://x/e> -"));
  EXPECT_EQ(got, expected);

  const auto before = snapshot_state(working());
  store_.client().fail_gets();
  const auto outcome = run("DELETE { ?s ?p ?o } WHERE { ?s ?p ?o }");
  // The faults have to be cleared before the snapshots below, which read the pages through the
  // same store.
  store_.client().clear_faults();
  EXPECT_TRUE(describe(outcome).starts_with("Failed: execution error: ")) << describe(outcome);
  EXPECT_EQ(snapshot_state(working()), before);
  EXPECT_EQ(snapshot_state(branch()), branch_before);
}

// A query inside a transaction is a user's query: the system graphs stay out of its answers,
// and with the metadata a checked caller may ask for, the keyring still does.
TEST_F(TransactionStatementTest, QueriesDoNotSeeSystemGraphs) {
  store_.add_turtle("<urn:x:u> <urn:x:role> \"admin\" .", "urn:zinq:auth");
  store_.add_turtle("<urn:x:k> <urn:x:key> \"secret\" .", "urn:zinq:keyring");
  store_.add_turtle("<urn:x:n> <urn:x:in> \"g\" .", "http://x/g");
  // Replaces the fork from `SetUp`, which was taken before these three graphs were loaded.
  working_ = std::make_unique<storage::StorageContext>(storage::fork_storage_context(branch()));
  // `run` has no parameter for the metadata flag, so this calls the statement function itself.
  const auto query = [&](std::string_view text, bool include_metadata) {
    return describe(run_sync(execute_transaction_statement(
        std::string(kPrefix) + std::string(text), StatementLanguage::Sparql, working(), cancel_,
        include_metadata)));
  };
  const std::string graphs = "SELECT DISTINCT ?g WHERE { GRAPH ?g { ?s ?p ?o } } ORDER BY ?g";
  EXPECT_EQ(query(graphs, false), "Table g | <http://x/g>");
  EXPECT_EQ(query("SELECT ?o WHERE { GRAPH <urn:zinq:auth> { ?s ?p ?o } }", false), "Table o");
  EXPECT_EQ(query("SELECT ?o WHERE { ?s <urn:x:key> ?o }", false), "Table o");
  // The flag adds the auth graph to the answer but not the keyring, although both were loaded in
  // the same way.
  EXPECT_EQ(query(graphs, true), "Table g | <http://x/g> | <urn:zinq:auth>");
  // Asks for the keyring's own predicate over all graphs: an empty answer shows that its quads are
  // out of reach, not merely its name missing from the list.
  EXPECT_EQ(query("SELECT ?o WHERE { GRAPH ?g { ?s <urn:x:key> ?o } }", true), "Table o");
}

TEST_F(TransactionStatementTest, TheCallersTokenCancelsTheStatement) {
  // Cancelled before anything runs and never reset, so every statement below meets a token that is
  // already cancelled.
  cancel_.cancel();
  EXPECT_EQ(describe(run("DELETE { ?s ?p ?o } WHERE { ?s ?p ?o }")), "Failed: query cancelled");
  EXPECT_EQ(describe(run("SELECT * WHERE { ?s ?p ?o }")), "Failed: query cancelled");
  for (const auto language : {StatementLanguage::Cypher, StatementLanguage::Gql}) {
    EXPECT_EQ(describe(run_sync(execute_transaction_statement("MATCH (n) RETURN n", language,
                                                              working(), cancel_))),
              "Failed: query cancelled");
  }
  // The DELETE would have matched every quad of the default graph; equal dumps show that it
  // removed none.
  EXPECT_EQ(dump_quads(working()), dump_quads(branch()));
}

}  // namespace
}  // namespace zinq::statement_pipeline
