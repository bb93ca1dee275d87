// Queries through the real parser and translation, evaluated over a small stored graph: joins,
// OPTIONAL, UNION, MINUS, FILTER with EXISTS, BIND, projection, DISTINCT, ORDER BY and slicing.
// The expected rows are what the SPARQL text's definitions of these operators give.
#include <cstdlib>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/executor/operators.hpp>
#include <zinq/executor/values.hpp>

#include "store_fixture.hpp"

namespace zinq::executor::operators_test {
namespace {

using testing::ReadMode;
using testing::TestStore;
using testing::run_sync;
using testing::translate;

// The gaps matter as much as the triples: :b has no :q, :c has no :name and no :knows, and :d has
// no :p. Joins, OPTIONAL, MINUS and EXISTS thus each meet both a match and a miss. The :p values
// 1, 2 and 10 sort differently as numbers and as texts, where 10 would come before 2. Changing a
// triple here changes expected rows in many of the cases below.
constexpr const char* kData = R"(
@prefix : <http://e/> .
:a :p 1 ; :q "x" ; :name "A" ; :knows :b .
:b :p 2 ; :name "B" ; :knows :c .
:c :p 10 ; :q "y" .
:d :name "D" .
)";

// A term as the cases write it: :local for <http://e/local>, bare integers and booleans.
std::string short_text(const algebra::TermPattern& term) {
  // Only the notation is shortened, and the lexical form is kept: the integer 01 becomes 01 and
  // not 1, and the string "1" keeps its quotes. Cases can therefore tell apart terms that are
  // equal only as numbers. Decimals and doubles stay written out with their datatype.
  std::string text = algebra::render_term(term);
  // Static, so that the two expressions are compiled once and not for each term.
  static const std::regex iri(R"(<http://e/([^>]*)>)");
  static const std::regex number(
      R"re("([^"]*)"\^\^<http://www.w3.org/2001/XMLSchema#(integer|boolean)>)re");
  text = std::regex_replace(text, iri, ":$1");
  return std::regex_replace(text, number, "$1");
}

// All bindings of a solution, by variable name.
std::string solution_text(const Solution& solution) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : solution) parts.push_back(name + "=" + short_text(value));
  // Sorting makes the text independent of the order in which the solution lists its bindings, so
  // expected rows must name their variables alphabetically, as in n="A" s=:a v=1. An unbound
  // variable leaves no part. A solution with nothing bound gives the empty text, so an expected
  // {""} means one empty row while {} means no row.
  std::ranges::sort(parts);
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
  return out;
}

// The settings and counters that one evaluation refers to. A test can change the dataset or the
// budget before calling query and read the stats after it. The members live in the runner because
// the execution context built inside query takes them from here, with the stats passed by address.
struct Runner {
  runtime::CancellationToken cancel;
  QueryDataset dataset;
  QueryBudget budget;
  ExecutionStats stats;

  ExecResult<SolutionList> query(const storage::StorageContext& state, std::string_view where) {
    // The prefix is put before the whole query, so a case can use :name directly. A case with its
    // own BASE still parses, since the prologue of a query may mix PREFIX and BASE in either
    // order.
    const std::string sparql = std::string("PREFIX : <http://e/>\n") + std::string(where);
    auto statement = translate(sparql);
    ExecutionContext context{state, dataset, cancel, budget, &stats};
    // The evaluation is run to its end here, while the translated statement and the context, both
    // locals, still exist.
    return run_sync(evaluate_operator(statement.root, context));
  }
};

// One query with the rows it must give, each written in the form solution_text produces. The query
// is a bare pointer, so the text behind it has to live as long as the case does.
struct Case {
  const char* what;
  const char* query;
  std::vector<std::string> rows;
  bool ordered = false;  // the rows' order is part of the answer
};

// Runs the cases once per read mode, over one new store for each mode and a new Runner for each
// case. A query that fails to evaluate ends the whole call, so later cases do not run, while a
// wrong answer is recorded and the loop goes on.
void check_cases(const std::vector<Case>& cases) {
  for (ReadMode mode : {ReadMode::Written, ReadMode::Lazy}) {
    TestStore store;
    store.add_turtle(kData);
    const storage::StorageContext& state = store.read(mode);
    for (const Case& c : cases) {
      Runner runner;
      auto result = runner.query(state, c.query);
      ASSERT_TRUE(result) << c.what << ": " << result.error().to_string();
      std::vector<std::string> got;
      for (const auto& solution : *result) got.push_back(solution_text(solution));
      std::vector<std::string> want = c.rows;
      // Without a promised order both sides are sorted and compared as multisets: a missing or an
      // extra duplicate still fails. Ordered cases are compared in exactly the order they are
      // written in.
      if (!c.ordered) {
        std::ranges::sort(got);
        std::ranges::sort(want);
      }
      EXPECT_EQ(got, want) << c.what << " (" << testing::read_mode_name(mode) << ")\n" << c.query;
    }
  }
}

// In the UNDEF case the left row (1 UNDEF) is compatible with both right rows and takes y from
// them, giving y=5 and y=6, while (2 5) matches only y=5. In the last MINUS case (1 2) and (1 5)
// share both variables but disagree on y, so the row stays, while (3 4) meets its equal and goes.
TEST(Combining, JoinsOptionalUnionMinus) {
  // The two OPTIONAL filters fail in different ways with the same effect. For :a, ?v > 1 is false
  // as v is 1, and for both :a and :c comparing the strings "x" and "y" with 1 is an error. Either
  // way the left solution survives without w and is not dropped, as it would be by a FILTER
  // outside the OPTIONAL.
  check_cases({
      {"a join on a shared variable", "SELECT * { { ?s :p ?v } { ?s :name ?n } }",
       {"n=\"A\" s=:a v=1", "n=\"B\" s=:b v=2"}},
      {"a join without shared variables is the cross product, left-major",
       "SELECT * { { VALUES ?x { 1 2 } } { VALUES ?y { 3 4 } } }",
       {"x=1 y=3", "x=1 y=4", "x=2 y=3", "x=2 y=4"}, true},
      {"a variable some left solutions leave unbound joins with every value",
       "SELECT * { { VALUES (?x ?y) { (1 UNDEF) (2 5) } } { VALUES ?y { 5 6 } } }",
       {"x=1 y=5", "x=1 y=6", "x=2 y=5"}, true},
      {"a join keeps left order and, per left solution, right order",
       "SELECT * { { VALUES (?k ?l) { (1 \"a\") (2 \"b\") (1 \"c\") } } "
       "{ VALUES (?k ?r) { (1 \"x\") (2 \"y\") (1 \"z\") } } }",
       {"k=1 l=\"a\" r=\"x\"", "k=1 l=\"a\" r=\"z\"", "k=2 l=\"b\" r=\"y\"",
        "k=1 l=\"c\" r=\"x\"", "k=1 l=\"c\" r=\"z\""},
       true},
      {"values that are equal as numbers but not as terms do not join",
       "SELECT * { { VALUES ?x { 1 } } { VALUES ?x { 01 1.0 } } }", {}},
      {"OPTIONAL keeps left solutions without a match",
       "SELECT * { ?s :p ?v OPTIONAL { ?s :q ?w } }",
       {"s=:a v=1 w=\"x\"", "s=:b v=2", "s=:c v=10 w=\"y\""}},
      {"the OPTIONAL filter sees both sides",
       "SELECT * { ?s :p ?v OPTIONAL { ?s :q ?w FILTER(?v > 1) } }",
       {"s=:a v=1", "s=:b v=2", "s=:c v=10 w=\"y\""}},
      {"an OPTIONAL filter in error keeps the left solution alone",
       "SELECT * { ?s :p ?v OPTIONAL { ?s :q ?w FILTER(?w > 1) } }",
       {"s=:a v=1", "s=:b v=2", "s=:c v=10"}},
      {"UNION gives the first branch, then the second",
       "SELECT * { { VALUES ?x { 2 1 } } UNION { VALUES ?y { 3 } } UNION { VALUES ?x { 2 } } }",
       {"x=2", "x=1", "y=3", "x=2"}, true},
      {"MINUS removes solutions with a compatible match on shared variables",
       "SELECT * { ?s :p ?v MINUS { ?s :q ?w } }", {"s=:b v=2"}},
      {"MINUS with no shared variable removes nothing",
       "SELECT * { ?s :p ?v MINUS { ?x :q ?w } }", {"s=:a v=1", "s=:b v=2", "s=:c v=10"}},
      {"MINUS of an incompatible solution removes nothing",
       "SELECT * { VALUES (?x ?y) { (1 2) (3 4) } MINUS { VALUES (?x ?y) { (1 5) (3 4) } } }",
       {"x=1 y=2"}},
  });
}

// The error case rests on three-valued logic: ?nothing > 1 is an error, error or true is true, and
// error or false is an error. Only :a, where ?v = 1 holds, is kept. In the substitution case :a
// with 1 finds 2 and 10, :b with 2 finds 10, and :c with 10 finds nothing greater.
TEST(Modifying, FilterExistsBindProject) {
  // In the case with EXISTS inside OPTIONAL, :a knows :b, which has no :q, so :a stays alone; :b
  // knows :c, which has one, so o is bound; :c knows nobody. The REDUCED case is stricter than the
  // language, which would also allow one row: it fixes that both duplicates come out.
  check_cases({
      {"FILTER keeps solutions whose condition is true", "SELECT * { ?s :p ?v FILTER(?v >= 2) }",
       {"s=:b v=2", "s=:c v=10"}},
      {"FILTER drops solutions whose condition is an error",
       "SELECT * { ?s :p ?v FILTER(?nothing > 1 || ?v = 1) }", {"s=:a v=1"}},
      {"FILTER EXISTS", "SELECT ?s { ?s :p ?v FILTER EXISTS { ?s :q ?w } }", {"s=:a", "s=:c"}},
      {"FILTER NOT EXISTS", "SELECT ?s { ?s :p ?v FILTER NOT EXISTS { ?s :q ?w } }", {"s=:b"}},
      {"EXISTS under negation", "SELECT ?s { ?s :p ?v FILTER(!EXISTS { ?s :q ?w }) }",
       {"s=:b"}},
      {"EXISTS inside a conjunction",
       "SELECT ?s { ?s :p ?v FILTER(EXISTS { ?s :q ?w } && ?v > 1) }", {"s=:c"}},
      {"a filter inside EXISTS sees the outer binding (substitution)",
       "SELECT ?s { ?s :p ?v FILTER EXISTS { ?t :p ?u FILTER(?u > ?v) } }", {"s=:a", "s=:b"}},
      {"an empty EXISTS pattern holds", "SELECT ?s { ?s :p ?v FILTER EXISTS { } }",
       {"s=:a", "s=:b", "s=:c"}},
      {"EXISTS in BIND",
       "SELECT ?s ?h { ?s :p ?v BIND(EXISTS { ?s :q ?w } AS ?h) }",
       {"h=true s=:a", "h=false s=:b", "h=true s=:c"}},
      {"EXISTS in a select expression",
       "SELECT ?s (NOT EXISTS { ?s :knows ?o } AS ?leaf) { ?s :p ?v }",
       {"leaf=false s=:a", "leaf=false s=:b", "leaf=true s=:c"}},
      {"EXISTS inside OPTIONAL's filter",
       "SELECT * { ?s :p ?v OPTIONAL { ?s :knows ?o FILTER EXISTS { ?o :q ?w } } }",
       {"s=:a v=1", "o=:c s=:b v=2", "s=:c v=10"}},
      {"BIND binds the value", "SELECT ?s ?d { ?s :p ?v BIND(?v * 2 AS ?d) }",
       {"d=2 s=:a", "d=4 s=:b", "d=20 s=:c"}},
      {"BIND of an error leaves the variable unbound",
       "SELECT ?s ?d { ?s :p ?v BIND(?v / 0 AS ?d) }", {"s=:a", "s=:b", "s=:c"}},
      {"projection keeps the listed variables only", "SELECT ?v { ?s :p ?v }",
       {"v=1", "v=2", "v=10"}},
      {"DISTINCT keeps first occurrences in order; terms, not values, are compared",
       "SELECT DISTINCT ?k { VALUES ?k { 2 1 2 \"1\" 01 1 } }", {"k=2", "k=1", "k=\"1\"", "k=01"},
       true},
      {"DISTINCT compares whole solutions, unbound included",
       "SELECT DISTINCT * { VALUES (?x ?y) { (1 UNDEF) (1 2) (1 UNDEF) (UNDEF 2) } }",
       {"x=1", "x=1 y=2", "y=2"}, true},
      {"REDUCED keeps at least the distinct solutions",
       "SELECT REDUCED ?k { VALUES ?k { 1 1 } }", {"k=1", "k=1"}},
  });
}

TEST(Ordering, OrderByAndSlices) {
  // The second column is a tag that shows which input row came out where. Rows a and c tie on 1, b
  // and d tie on 0, and e has no key, so ascending order is e, b, d, a, c.
  const char* ties = "VALUES (?k ?i) { (1 \"a\") (0 \"b\") (1 \"c\") (0 \"d\") (UNDEF \"e\") }";
  // Case stores only a pointer to its query, so the composed text is kept in a static vector and
  // not in a temporary that would be gone when the lambda returns.
  auto with = [](const char* head, const char* values, const char* tail) {
    static std::vector<std::string> keep;
    keep.push_back(std::string(head) + " { " + values + " } " + tail);
    return keep.back().c_str();
  };
  // DESC(?k) over the tied rows gives a, c, b, d, e: the keys are reversed but ties keep their
  // input order, so OFFSET 1 LIMIT 2 yields c and b. The huge LIMIT is the largest 64-bit value.
  // Adding the offset 3 to it would wrap round to 2, and cutting there before skipping three rows
  // would leave nothing, where d and e are expected.
  check_cases({
      {"numbers order by value, not by text", "SELECT ?v { ?s :p ?v } ORDER BY ?v",
       {"v=1", "v=2", "v=10"}, true},
      {"DESC reverses", "SELECT ?v { ?s :p ?v } ORDER BY DESC(?v)", {"v=10", "v=2", "v=1"},
       true},
      {"unbound sorts first ascending, the second key breaks ties",
       "SELECT ?n ?v { ?s :name ?n OPTIONAL { ?s :p ?v } } ORDER BY ?v DESC(?n)",
       {"n=\"D\"", "n=\"A\" v=1", "n=\"B\" v=2"}, true},
      {"kinds: IRIs before literals; numbers by value before other literals, those by text",
       "SELECT ?x { VALUES ?x { \"b\" <http://e/z> 3 \"10\" } } ORDER BY ?x",
       {"x=:z", "x=3", "x=\"10\"", "x=\"b\""}, true},
      {"the sort is stable", with("SELECT ?i", ties, "ORDER BY ?k"),
       {"i=\"e\"", "i=\"b\"", "i=\"d\"", "i=\"a\"", "i=\"c\""}, true},
      {"an expression key", "SELECT ?v { ?s :p ?v } ORDER BY (-?v)", {"v=10", "v=2", "v=1"},
       true},
      {"LIMIT over ORDER BY takes the first of the full order, ties in input order",
       with("SELECT ?i", ties, "ORDER BY ?k LIMIT 3"), {"i=\"e\"", "i=\"b\"", "i=\"d\""}, true},
      {"OFFSET and LIMIT over ORDER BY",
       with("SELECT ?i", ties, "ORDER BY DESC(?k) LIMIT 2 OFFSET 1"), {"i=\"c\"", "i=\"b\""},
       true},
      {"LIMIT without ORDER BY keeps input order", with("SELECT ?i", ties, "LIMIT 2"),
       {"i=\"a\"", "i=\"b\""}, true},
      {"OFFSET past the end", with("SELECT ?i", ties, "OFFSET 9"), {}, true},
      {"LIMIT 0", with("SELECT ?i", ties, "ORDER BY ?k LIMIT 0"), {}, true},
      {"a huge LIMIT after OFFSET", with("SELECT ?i", ties, "ORDER BY ?i LIMIT 18446744073709551615 OFFSET 3"),
       {"i=\"d\"", "i=\"e\""}, true},
  });
}

// For COUNT, the y values 1, 1 and unbound give 2 for the argument and 1 for its distinct terms,
// while DISTINCT * sees three different rows. In SUM the string "4" takes part and "abc" is passed
// over: 1 + 2 + 3 + 4 = 10. HAVING drops :a, whose sum is 1, and doubles the others to 4.0 and
// 20.0.
TEST(Grouping, GroupsAndTheSevenAggregates) {
  // Over an empty input the expected row has no m and no p: MIN and SAMPLE have no value to give
  // and stay unbound, while COUNT and AVG give 0, SUM a decimal 0 and GROUP_CONCAT an empty
  // string. MIN over mixed kinds follows the ORDER BY ranking, so the IRI comes out lowest and
  // "pear"@en highest.
  check_cases({
      {"groups come out in the order of their first solution, unbound forms its own group",
       "SELECT ?x (COUNT(*) AS ?n) { VALUES (?x ?y) { (2 1) (1 1) (2 3) (UNDEF 4) (1 5) (UNDEF 6) } }"
       " GROUP BY ?x",
       {"n=2 x=2", "n=2 x=1", "n=2"}, true},
      {"numerically equal terms are different groups",
       "SELECT ?x (COUNT(*) AS ?n) { VALUES ?x { 1 01 1 } } GROUP BY ?x",
       {"n=2 x=1", "n=1 x=01"}, true},
      {"COUNT of an argument counts its values; DISTINCT drops equal terms",
       "SELECT (COUNT(?y) AS ?c) (COUNT(DISTINCT ?y) AS ?d) (COUNT(DISTINCT *) AS ?e)"
       " { VALUES (?x ?y) { (1 1) (2 1) (3 UNDEF) } }",
       {"c=2 d=1 e=3"}},
      {"aggregates over an empty input without GROUP BY: one solution",
       "SELECT (COUNT(*) AS ?c) (SUM(?v) AS ?s) (AVG(?v) AS ?a) (MIN(?v) AS ?m) (SAMPLE(?v) AS ?p)"
       " (GROUP_CONCAT(?v) AS ?g) { ?s :nothing ?v }",
       {"a=0 c=0 g=\"\" s=\"0\"^^<http://www.w3.org/2001/XMLSchema#decimal>"}},
      {"GROUP BY over an empty input: no solution",
       "SELECT ?v (COUNT(*) AS ?c) { ?s :nothing ?v } GROUP BY ?v", {}},
      {"SUM of integers is an xsd:decimal; strings that read as numbers count",
       "SELECT (SUM(?v) AS ?s) { VALUES ?v { 1 2 3 \"4\" \"abc\" } }",
       {"s=\"10\"^^<http://www.w3.org/2001/XMLSchema#decimal>"}},
      {"SUM and AVG of mixed numbers",
       "SELECT (SUM(?v) AS ?s) (AVG(?v) AS ?a) { VALUES ?v { 1 2.5 } }",
       {"a=\"1.75\"^^<http://www.w3.org/2001/XMLSchema#decimal> "
        "s=\"3.5\"^^<http://www.w3.org/2001/XMLSchema#decimal>"}},
      {"MIN and MAX of integer forms are integers, of numbers decimals",
       "SELECT (MIN(?v) AS ?lo) (MAX(?v) AS ?hi) { VALUES ?v { 10 \"9\" } }",
       {"hi=10 lo=9"}},
      {"MIN of number forms with a fraction",
       "SELECT (MIN(?v) AS ?lo) { VALUES ?v { 2 1.5 } }",
       {"lo=\"1.5\"^^<http://www.w3.org/2001/XMLSchema#decimal>"}},
      {"MIN and MAX of other values keep the value itself",
       "SELECT (MIN(?v) AS ?lo) (MAX(?v) AS ?hi) { VALUES ?v { \"pear\"@en \"apple\" <http://e/z> } }",
       {"hi=\"pear\"@en lo=:z"}},
      {"SAMPLE is the first value, GROUP_CONCAT joins texts",
       "SELECT (SAMPLE(?v) AS ?s) (GROUP_CONCAT(?v; SEPARATOR=\",\") AS ?g)"
       " { VALUES ?v { \"a\"@en <http://x/b> 3 } }",
       {"g=\"a,<http://x/b>,3\" s=\"a\"@en"}},
      {"HAVING and an expression over aggregates",
       "SELECT ?s (SUM(?v) * 2 AS ?t) { ?s :p ?v } GROUP BY ?s HAVING (SUM(?v) > 1)",
       {"s=:b t=\"4.0\"^^<http://www.w3.org/2001/XMLSchema#decimal>",
        "s=:c t=\"20.0\"^^<http://www.w3.org/2001/XMLSchema#decimal>"}},
      {"GROUP BY a bound expression, then ORDER BY the key",
       "SELECT ?big (COUNT(*) AS ?n) { ?s :p ?v BIND(?v > 1 AS ?big) } GROUP BY ?big ORDER BY ?big",
       {"big=false n=1", "big=true n=2"}, true},
  });
}

// Each query form answers with ordinary solutions. ASK gives a single row binding __ask_result,
// DESCRIBE gives one row per triple in s, p and o, and CONSTRUCT returns the rows of its WHERE
// part, so the template's :r appears nowhere in the expected text.
TEST(QueryForms, AskDescribeConstruct) {
  // The WHERE part of the constant DESCRIBE matches :a and :c, the two subjects with a :q, so the
  // single triple of :d is listed twice. Duplicates are part of that answer.
  check_cases({
      {"ASK with a solution", "ASK { ?s :p 2 }", {"__ask_result=true"}},
      {"ASK without one", "ASK { ?s :p 3 }", {"__ask_result=false"}},
      {"DESCRIBE without WHERE gives the resource's triples", "DESCRIBE :d",
       {"o=\"D\" p=:name s=:d"}},
      {"DESCRIBE of a variable describes each of its values",
       "DESCRIBE ?s WHERE { ?s :p ?v FILTER(?v > 2) }",
       {"o=10 p=:p s=:c", "o=\"y\" p=:q s=:c"}},
      {"a constant target is described once per WHERE solution",
       "DESCRIBE :d WHERE { ?s :q ?w }",
       {"o=\"D\" p=:name s=:d", "o=\"D\" p=:name s=:d"}},
      {"a variable the WHERE solutions never bind describes nothing",
       "DESCRIBE ?x WHERE { ?s :p ?v }", {}},
      {"a resource without triples contributes nothing", "DESCRIBE :nobody", {}},
      {"CONSTRUCT yields the WHERE solutions for the caller's template",
       "CONSTRUCT { ?s :r ?v } WHERE { ?s :p ?v FILTER(?v > 1) }",
       {"s=:b v=2", "s=:c v=10"}},
  });
}

// The EXISTS pattern is evaluated once per distinct binding of its variables: solutions that
// differ only in a variable the pattern does not mention reuse the answer, so the stored
// positions read do not grow with them.
TEST(Modifying, ExistsIsEvaluatedOncePerDistinctBinding) {
  TestStore store;
  store.add_turtle(kData);
  const storage::StorageContext& state = store.read(ReadMode::Written);
  // Runs the same query with a given list for ?x and returns the number of rows and of stored
  // positions read. The list multiplies the solutions that reach the filter, but ?x does not occur
  // in the EXISTS pattern.
  auto positions = [&](const char* values) {
    Runner runner;
    const std::string query = std::string("SELECT * { { VALUES ?x { ") + values +
                              " } } { ?s :p ?v } FILTER EXISTS { ?s :q ?w } }";
    auto result = runner.query(state, query);
    // An EXPECT, since a fatal assertion cannot be used in a lambda that returns a value. On
    // failure the row count falls back to 0, and the checks below then fail as well.
    EXPECT_TRUE(result) << query;
    return std::pair{result ? result->size() : 0, runner.stats.bound_positions};
  };
  // One value of ?x leaves three candidates, of which :a and :c have a :q, so two rows remain.
  // Eight values make 24 candidates and 16 rows, but still only three distinct bindings of ?s.
  const auto [one_rows, one_positions] = positions("1");
  const auto [many_rows, many_positions] = positions("1 2 3 4 5 6 7 8");
  EXPECT_EQ(one_rows, 2u);
  EXPECT_EQ(many_rows, 16u);
  // Guards the comparison that follows: if nothing were counted, 0 would equal 0 and the test
  // would prove nothing.
  EXPECT_GT(one_positions, 0u);
  EXPECT_EQ(many_positions, one_positions);
}

TEST(Budget, OperatorOutputsCountAgainstTheRowBudget) {
  TestStore store;
  store.add_turtle(kData);
  const storage::StorageContext& state = store.read(ReadMode::Written);
  // The outputs are 2 x 3 = 6 rows for the join, 6 for the OPTIONAL and 2 + 3 = 5 for the UNION.
  // Each input list alone fits the limit of 4, so it is the combined result that goes over it.
  for (const char* query : {
           "SELECT * { { VALUES ?x { 1 2 } } { VALUES ?y { 3 4 5 } } }",
           "SELECT * { VALUES ?x { 1 2 } OPTIONAL { VALUES ?y { 3 4 5 } } }",
           "SELECT * { { VALUES ?x { 1 2 } } UNION { VALUES ?x { 3 4 5 } } }",
       }) {
    Runner runner;
    runner.budget.max_rows = 4;
    auto result = runner.query(state, query);
    ASSERT_FALSE(result) << query;
    EXPECT_EQ(result.error().to_string(),
              "execution error: query exceeds its row budget of 4 solutions");
    // Six is exactly the largest of the outputs, so reaching the limit is allowed and only going
    // past it is an error. It also means that the input rows, five in each query, must not be
    // added on top of the output.
    runner.budget.max_rows = 6;
    EXPECT_TRUE(runner.query(state, query)) << query;
  }
}

// GRAPH over the empty group answers from the dataset's named graphs: ?g takes each of them
// (the default graph and graphs outside the dataset are not named graphs), an IRI gives one
// empty solution when it names one and none otherwise.
TEST(GraphOperator, EmptyGroupListsTheNamedGraphs) {
  TestStore store;
  store.add_turtle(kData);
  store.add_turtle("<http://e/x> <http://e/p> 1 .", "http://e/g1", "g1");
  store.add_turtle("<http://e/x> <http://e/p> 2 .", "http://e/g2", "g2");
  // Stored but not put into the dataset below, unlike :nowhere, which is not stored at all. GRAPH
  // has to answer both with no solution.
  store.add_turtle("<http://e/x> <http://e/p> 3 .", "http://e/outside", "g3");
  const storage::StorageContext& state = store.read(ReadMode::Written);
  Runner runner;
  // Engages the optional with an empty set, which the loop then fills with g1 and g2 only.
  runner.dataset.named_graphs.emplace();
  for (const char* name : {"http://e/g1", "http://e/g2"}) {
    // The set holds term ids, so each name is converted first. The term is a constant, so an empty
    // solution is enough: there is no variable to look up. The result is dereferenced directly, so
    // the conversion has to succeed.
    runner.dataset.named_graphs->insert(*pattern_term_id(algebra::iri_term(name), Solution{}));
  }
  // An expected {""} is one solution that binds nothing, the answer for a graph that exists, and
  // {} is no solution. In the counting case g1 holds only 1, which the filter removes, giving c=0,
  // while the 2 in g2 gives c=1. Counting over all graphs together would lose the row for g1.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"SELECT ?g { GRAPH ?g { } }", {"g=:g1", "g=:g2"}},
      {"SELECT * { GRAPH :g2 { } }", {""}},
      {"SELECT * { GRAPH :outside { } }", {}},
      {"SELECT * { GRAPH :nowhere { } }", {}},
      {"SELECT ?g ?o { GRAPH ?g { ?s :p ?o } }", {"g=:g1 o=1", "g=:g2 o=2"}},
      // A grouping inside groups each graph on its own: a graph without matches counts 0.
      {"SELECT ?g ?c { GRAPH ?g { SELECT (COUNT(*) AS ?c) { ?s :p ?o FILTER(?o > 1) } } }",
       {"c=0 g=:g1", "c=1 g=:g2"}},
      {"SELECT ?g ?o ?c { GRAPH ?g { SELECT ?o (COUNT(*) AS ?c) { ?s :p ?o } GROUP BY ?o } }",
       {"c=1 g=:g1 o=1", "c=1 g=:g2 o=2"}},
      {"SELECT ?g ?c { VALUES ?g { :g2 } GRAPH ?g { SELECT (COUNT(*) AS ?c) { ?s :p ?o } } }",
       {"c=1 g=:g2"}},
  };
  for (const auto& [query, rows] : cases) {
    auto result = runner.query(state, query);
    ASSERT_TRUE(result) << query << ": " << result.error().to_string();
    std::vector<std::string> got;
    for (const auto& solution : *result) got.push_back(solution_text(solution));
    // Only the result is sorted, so the expected rows above have to be written in sorted order
    // already.
    std::ranges::sort(got);
    EXPECT_EQ(got, rows) << query;
  }
}

// The order of values alone, on pairs whose answer the ORDER BY rules fix.
TEST(Ordering, CompareValuesForOrder) {
  auto lit = [](std::string text, std::string_view datatype) { return typed_literal(std::move(text), datatype); };
  // Two terms and how the first stands to the second. The loop below also checks each pair the
  // other way round, so a pair needs to be listed only once.
  struct Case {
    algebra::TermPattern a, b;
    std::strong_ordering want;
  };
  // Together the pairs fix the ranking blank node, IRI, number, other literal. The string pair
  // "1a" and "10" is decided at the second character, where a comes after 0. The integer
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: converted, it would round to
  // 9007199254740992 and the pair would wrongly tie.
  const std::vector<Case> cases = {
      {integer_literal(2), integer_literal(10), std::strong_ordering::less},
      // A string is not a number, whatever its text: numbers come first.
      {lit("2", vocab::kXsdString), integer_literal(10), std::strong_ordering::greater},
      {string_literal("1a"), string_literal("10"), std::strong_ordering::greater},
      {lit("1e1", vocab::kXsdDouble), integer_literal(10), std::strong_ordering::equal},
      // NaN ties with nothing but NaN: it comes before every number.
      {lit("NaN", vocab::kXsdDouble), integer_literal(10), std::strong_ordering::less},
      {lit("NaN", vocab::kXsdDouble), lit("-INF", vocab::kXsdDouble), std::strong_ordering::less},
      {lit("NaN", vocab::kXsdDouble), lit("NaN", vocab::kXsdFloat), std::strong_ordering::equal},
      // Integers beyond a double's precision still order exactly against doubles.
      {integer_literal(9007199254740993), lit("9007199254740992", vocab::kXsdDouble),
       std::strong_ordering::greater},
      {lit("2.5", vocab::kXsdDecimal), integer_literal(2), std::strong_ordering::greater},
      {string_literal("a"), lit("a", vocab::kXsdString), std::strong_ordering::equal},
      {algebra::PatternLiteral{"a", "en", std::nullopt, std::nullopt}, string_literal("a"),
       std::strong_ordering::greater},
      {lit("-INF", vocab::kXsdDouble), integer_literal(-10), std::strong_ordering::less},
      {string_literal("b"), string_literal("ab"), std::strong_ordering::greater},
      {string_literal("a"), string_literal("ab"), std::strong_ordering::less},
      {algebra::iri_term("http://e/z"), string_literal("a"), std::strong_ordering::less},
      {algebra::BlankNodeLabel{"z"}, algebra::iri_term("http://e/a"), std::strong_ordering::less},
      {algebra::iri_term("http://e/a"), algebra::iri_term("http://e/b"), std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_values_for_order(c.a, c.b), c.want)
        << algebra::render_term(c.a) << " vs " << algebra::render_term(c.b);
    // The answer expected with the operands swapped: less and greater change places and equal
    // stays.
    const auto reverse = c.want == std::strong_ordering::less      ? std::strong_ordering::greater
                         : c.want == std::strong_ordering::greater ? std::strong_ordering::less
                                                                   : std::strong_ordering::equal;
    EXPECT_EQ(compare_values_for_order(c.b, c.a), reverse);
  }
}

}  // namespace
}  // namespace zinq::executor::operators_test

namespace zinq::executor::operators_test {
namespace {

// Terms of every kind ORDER BY meets, in Turtle: numbers of each type (NaN, infinities, values
// equal across types), strings whose texts read as numbers, ill-typed numbers, tagged strings,
// booleans, dates, IRIs and blank nodes.
std::vector<std::string> random_turtle_terms(std::mt19937& random, std::size_t count) {
  // Chosen to collide or nearly collide: ten appears as a double, a decimal, a plain string, a
  // typed string and with the language tag in two cases, and zero appears also as a negative
  // double. Such neighbours are where an order that mixes comparison rules stops being consistent.
  const std::vector<std::string> fixed = {
      "\"9\"", "\"10\"", "\"1a\"", "\"8\"", "\"100\"", "\"1b\"", "\"7\"", "\"\"",
      "\"NaN\"^^xsd:double", "\"INF\"^^xsd:double", "\"-INF\"^^xsd:float",
      "\"abc\"^^xsd:integer", "\"1e1\"^^xsd:double", "\"10\"^^xsd:decimal", "\"10\"@en",
      "\"10\"@EN", "\"10\"^^xsd:string", "true", "false", "\"2020-01-01T00:00:00Z\"^^xsd:dateTime",
      "<http://e/a>", "<http://e/10>", "_:b1", "_:b2", "\"7\"^^xsd:short", "-0.0e0", "0"};
  std::uniform_int_distribution<int> kind(0, 5);
  // The range includes negative numbers, and its size makes repeated values likely, so ties occur
  // as well as differences.
  std::uniform_int_distribution<int> small(-20, 120);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    // The generator is taken by reference and advances with each draw, so a fixed seed repeats the
    // same terms on a given standard library. The number is drawn before the kind, and swapping
    // the two would change the whole sequence.
    const int n = small(random);
    switch (kind(random)) {
      // The absolute value runs from 0 to 120, which is more than the list is long, so the
      // remainder can reach each fixed term.
      case 0: out.push_back(fixed[static_cast<std::size_t>(std::abs(n)) % fixed.size()]); break;
      case 1: out.push_back(std::to_string(n)); break;
      case 2: out.push_back("\"" + std::to_string(n) + ".5\"^^xsd:decimal"); break;
      // Scaled by a tenth so that some doubles equal integers and decimals from the other
      // branches: 100 gives 100e-1, which is 10.
      case 3: out.push_back("\"" + std::to_string(n) + "e-1\"^^xsd:double"); break;
      // Strings with and without a letter at the end: 9 gives "9x" and 10 gives "10". Only the
      // second reads as a number, which is the mixture that tempts a comparison to switch rules
      // between pairs.
      case 4: out.push_back("\"" + std::to_string(n) + (n % 3 == 0 ? "x" : "") + "\""); break;
      default: out.push_back(n % 2 == 0 ? "<http://e/i" + std::to_string(n) + ">"
                                        : "_:n" + std::to_string(n));
    }
  }
  return out;
}

// The result a comparison must give once its operands are swapped; equal is its own mirror image.
std::strong_ordering flipped(std::strong_ordering c) {
  return c == std::strong_ordering::less      ? std::strong_ordering::greater
         : c == std::strong_ordering::greater ? std::strong_ordering::less
                                              : c;
}

// The order of values is a total order (antisymmetric, transitive, its ties an equivalence),
// which is what makes every sort and every top-k selection agree.
TEST(Ordering, ValueOrderIsTotalOverMixedTerms) {
  std::mt19937 random(88);
  std::string turtle = "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n";
  const auto texts = random_turtle_terms(random, 160);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Each term gets its own subject. Two equal terms under one subject would be one triple, and
    // the size check below would then find fewer terms than were generated.
    turtle += "<http://e/s" + std::to_string(i) + "> <http://e/p> " + texts[i] + " .\n";
  }
  TestStore store;
  store.add_turtle(turtle);
  Runner runner;
  auto result = runner.query(store.read(ReadMode::Written), "SELECT ?o { ?s :p ?o }");
  ASSERT_TRUE(result) << result.error().to_string();
  std::vector<algebra::TermPattern> terms;
  // The terms are taken from a query result, so they are compared in the form the executor
  // produces for them. The pattern binds ?o in each solution, so the lookup can be dereferenced.
  for (const auto& solution : *result) terms.push_back(*solution.find("o"));
  ASSERT_EQ(terms.size(), texts.size());
  for (const auto& a : terms) {
    for (const auto& b : terms) {
      const auto ab = compare_values_for_order(a, b);
      // The pairs include each term with itself, where only equal can pass, as it is the only
      // result that equals its own flip.
      ASSERT_EQ(ab, flipped(compare_values_for_order(b, a)))
          << algebra::render_term(a) << " vs " << algebra::render_term(b);
      // Every seventh term serves as the third one, which keeps 160 terms at 160 x 160 x 23 =
      // 588800 triples in place of about four million.
      for (std::size_t k = 0; k < terms.size(); k += 7) {
        const auto& c = terms[k];
        const auto bc = compare_values_for_order(b, c);
        // Two results of less must give less, and two ties must give a tie. A chain of greater is
        // left out because it is a chain of less read backwards.
        if (ab == bc && ab != std::strong_ordering::greater) {
          ASSERT_EQ(compare_values_for_order(a, c), ab)
              << algebra::render_term(a) << ", " << algebra::render_term(b) << ", "
              << algebra::render_term(c);
        }
      }
    }
  }
}

// ORDER BY ... LIMIT k answers the first k rows of the full ORDER BY, on both the top-k
// selection over a scanned pattern and the partial sort of an evaluated input, ascending and
// descending, over random mixed terms.
TEST(Ordering, TopKAgreesWithTheFullSortOverMixedTerms) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 random(seed);
    std::string turtle = "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n";
    const auto texts = random_turtle_terms(random, 120);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The second property takes the values 0 to 4, so each is shared by 24 of the 120 subjects.
      // Sorting by ?k first then leaves large tied groups for ?o to settle.
      turtle += "<http://e/s" + std::to_string(i) + "> <http://e/p> " + texts[i] +
                " ; <http://e/q> " + std::to_string(i % 5) + " .\n";
    }
    TestStore store;
    store.add_turtle(turtle);
    const storage::StorageContext& state = store.read(ReadMode::Written);
    // The first body never binds ?k. With the keys that start with ?k, each row then ties on the
    // unbound first key and the order rests on ?o alone.
    for (const char* body : {"{ ?s :p ?o }", "{ ?s :p ?o ; :q ?k }"}) {
      for (const char* key : {"?o", "DESC(?o)", "?k ?o", "DESC(?k) DESC(?o)"}) {
        const std::string head = std::string("SELECT ?s ?o ") + body + " ORDER BY " + key;
        Runner runner;
        // The unlimited query is the reference: no expected order is written down, only that both
        // ways of answering agree.
        auto full = runner.query(state, head);
        ASSERT_TRUE(full) << head << ": " << full.error().to_string();
        // Each k is below the 120 rows available, so a limited query must return exactly k rows.
        for (const std::size_t k : {1, 3, 10, 50}) {
          const std::string limited = head + " LIMIT " + std::to_string(k);
          auto top = runner.query(state, limited);
          ASSERT_TRUE(top) << limited << ": " << top.error().to_string();
          ASSERT_EQ(top->size(), k) << limited;
          for (std::size_t i = 0; i < k; ++i) {
            // The text includes ?s, so two rows with equal keys are still told apart. The limited
            // query must therefore also break ties as the full sort does, not merely return equal
            // values.
            ASSERT_EQ(solution_text((*top)[i]), solution_text((*full)[i]))
                << "seed " << seed << ", row " << i << " of " << limited;
          }
        }
      }
    }
  }
}

// The strings from the report that found the fault: texts are ordered as texts, so the
// first three are the same with and without LIMIT.
TEST(Ordering, StringsThatReadAsNumbersOrderAsStrings) {
  TestStore store;
  // Compared as texts, "10", "100" and "1a" come first, since they start with 1 and the shorter
  // "10" is a prefix of "100". Compared as numbers, "7" and "8" would lead.
  store.add_turtle(R"(@prefix : <http://e/> .
:a :p "9" . :b :p "10" . :c :p "1a" . :d :p "8" . :e :p "100" . :f :p "1b" . :g :p "7" .)");
  const storage::StorageContext& state = store.read(ReadMode::Written);
  for (const char* query : {"SELECT ?o { ?s :p ?o } ORDER BY ?o LIMIT 3",
                            "SELECT ?o { ?s :p ?o } ORDER BY ?o"}) {
    Runner runner;
    auto result = runner.query(state, query);
    ASSERT_TRUE(result) << query << ": " << result.error().to_string();
    std::vector<std::string> got;
    // The second query returns all seven rows, and only its first three are compared, so both
    // queries share one expectation.
    for (std::size_t i = 0; i < 3; ++i) got.push_back(solution_text((*result)[i]));
    EXPECT_EQ(got, (std::vector<std::string>{"o=\"10\"", "o=\"100\"", "o=\"1a\""})) << query;
  }
}

}  // namespace
}  // namespace zinq::executor::operators_test

namespace zinq::executor::operators_test {
namespace {

// BNODE(text) is one blank node for one text within a solution, and another in every other
// solution: over the full evaluation and over the top-k selection of ORDER BY with LIMIT.
TEST(SparqlSemantics, BnodeOfTextIsOneNodePerSolution) {
  TestStore store;
  store.add_turtle(kData);
  const storage::StorageContext& state = store.read(ReadMode::Written);
  // Both settings are run because the promise about BNODE must hold whether or not the evaluation
  // may take its shortcuts.
  for (const bool fast : {true, false}) {
    // The LIMIT of 10 is larger than the three solutions, so the second query goes through ORDER
    // BY with LIMIT and still returns them all, and the same checks fit both queries.
    for (const char* query :
         {"SELECT ?s ?a ?b ?c { ?s :p ?v BIND(BNODE(\"x\") AS ?a) BIND(BNODE(\"x\") AS ?b) "
          "BIND(BNODE(\"y\") AS ?c) }",
          "SELECT ?s ?a ?b ?c { ?s :p ?v BIND(BNODE(\"x\") AS ?a) BIND(BNODE(\"x\") AS ?b) "
          "BIND(BNODE(\"y\") AS ?c) } ORDER BY ?s LIMIT 10"}) {
      auto statement = translate(std::string("PREFIX : <http://e/>\n") + query);
      runtime::CancellationToken cancel;
      QueryDataset dataset;
      // Built here and not through Runner, because fast_paths is set on the context itself before
      // the evaluation starts.
      ExecutionContext context{state, dataset, cancel};
      context.fast_paths = fast;
      auto rows = run_sync(evaluate_operator(statement.root, context));
      ASSERT_TRUE(rows) << rows.error().to_string();
      ASSERT_EQ(rows->size(), 3u) << query;
      // Collects the nodes of "x" and "y" from each row. Three rows with two nodes each must give
      // six labels; a node reused in another solution would make the set smaller.
      std::set<std::string> nodes;
      for (const Solution& row : *rows) {
        const std::string a = algebra::render_term(*row.find("a"));
        EXPECT_EQ(a, algebra::render_term(*row.find("b"))) << query << " fast " << fast;
        EXPECT_NE(a, algebra::render_term(*row.find("c"))) << query;
        nodes.insert(a);
        nodes.insert(algebra::render_term(*row.find("c")));
      }
      EXPECT_EQ(nodes.size(), 6u) << query << " fast " << fast;
    }
  }
}

// Where the evaluation departed from SPARQL 1.1: IF on an erroring condition, IRI() under BASE,
// the left bindings of LATERAL, and the string functions' argument types.
TEST(SparqlSemantics, IfIriLateralAndStringArguments) {
  // A failed BIND leaves its variable unbound but keeps the solution, so the error cases expect
  // one empty row. Had IF taken its else branch on an error, x=2 would appear. In the case on
  // argument types all six calls must fail for the row to be empty, so a single one that accepted
  // its argument would show up by its variable's name.
  check_cases({
      {"IF with an erroring condition is an error, not its else branch",
       "SELECT ?x { BIND(IF(?unbound, 1, 2) AS ?x) }", {""}},
      {"IF with a condition in error of type", "SELECT ?x { BIND(IF(\"a\" > 1, 1, 2) AS ?x) }",
       {""}},
      {"IF on a false condition", "SELECT ?x { BIND(IF(1 > 2, 1, 2) AS ?x) }", {"x=2"}},
      {"IRI of a relative text resolves against BASE",
       "BASE <http://b/dir/> SELECT ?x { BIND(IRI(\"rel\") AS ?x) }", {"x=<http://b/dir/rel>"}},
      {"URI too", "BASE <http://b/dir/> SELECT ?x { BIND(URI(\"../up\") AS ?x) }",
       {"x=<http://b/up>"}},
      {"an absolute text stays as it is", "BASE <http://b/> SELECT ?x { BIND(IRI(\"http://e/a\") AS ?x) }",
       {"x=:a"}},
      {"LATERAL keeps the left bindings its sub-select does not project",
       "SELECT ?s ?n { ?s :p ?v LATERAL { SELECT ?n { ?s :name ?n } } }",
       {"n=\"A\" s=:a", "n=\"B\" s=:b"}},
      {"string functions take string literals only",
       "SELECT ?a ?b ?c ?d ?e ?f { BIND(REPLACE(7, \"7\", \"8\") AS ?a) BIND(STRLEN(7) AS ?b) "
       "BIND(UCASE(<http://e/a>) AS ?c) BIND(CONCAT(\"a\", 1) AS ?d) "
       "BIND(CONTAINS(\"abc\", 1) AS ?e) BIND(STRSTARTS(\"1\"^^<http://www.w3.org/2001/XMLSchema#integer>, \"1\") AS ?f) }",
       {""}},
      {"string literals of each kind",
       "SELECT ?a ?b ?c ?d { BIND(STRLEN(\"ab\"@en) AS ?a) "
       "BIND(STRLEN(\"ab\"^^<http://www.w3.org/2001/XMLSchema#string>) AS ?b) "
       "BIND(CONTAINS(\"abc\"@en, \"b\") AS ?c) BIND(STRBEFORE(\"abc\", \"b\"@en) AS ?d) }",
       {"a=2 b=2 c=true"}},
  });
}

}  // namespace
}  // namespace zinq::executor::operators_test
