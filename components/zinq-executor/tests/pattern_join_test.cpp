// Joins of patterns with alternatives (DISTINCT sub-selects over a UNION, the shape the reasoning
// rewrite writes) evaluate each later part only for the values found so far. They must give the
// multiset of solutions that evaluating every part on its own and joining gives; the reference
// here hides the shape behind FILTER(true), which the ordinary join then evaluates.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/algebra/pattern_join.hpp>

#include "store_fixture.hpp"

namespace zinq::executor::pattern_join_test {
namespace {

using testing::ReadMode;

constexpr std::string_view kData = R"(
@prefix : <http://e/> .
:a :memberOf :d ; a :Student ; :name "A" ; :sub :b .
:b :worksFor :d ; a :Professor ; :name "B" ; :knows :a ; :sub :c .
:c :memberOf :e ; a :Student , :Person ; :advisor :b .
:e a :Person .
:f :memberOf :d .
:g :memberOf "d" ; :tutor "d" .
)";
// The same member twice in a named graph: the left side then holds a solution twice.
constexpr std::string_view kGraphData = R"(
@prefix : <http://e/> .
:a :memberOf :d .
:b :knows :c .
)";

algebra::AlgebraOp hide_alternatives(algebra::AlgebraOp op) {
  if (algebra::pattern_alternatives(op)) {
    return algebra::Filter{std::move(op), algebra::boolean_literal(true)};
  }
  for (algebra::AlgebraOp* child : algebra::children(op)) *child = hide_alternatives(std::move(*child));
  return op;
}

std::vector<std::string> rows(const SolutionList& solutions) {
  std::vector<std::string> out;
  for (const Solution& solution : solutions) {
    std::vector<std::string> names;
    for (const auto& [name, value] : solution) names.push_back(name);
    std::ranges::sort(names);
    out.push_back(testing::row_text(solution, names));
  }
  std::ranges::sort(out);
  return out;
}

TEST(PatternJoin, SameSolutionsAsJoiningPartsEvaluatedAlone) {
  // Each: a query, and the rows it must give (a guard that the comparison compares something).
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      // The type's alternatives by subject, by object (range) and over a predicate the store
      // lacks, joined to a selective pattern; ?x = :a twice from the named graph.
      {"SELECT * { ?x :memberOf :d { SELECT DISTINCT ?x { { ?x a :Person } UNION { ?x a :Student }"
       " UNION { ?x :knows ?k } UNION { ?v :advisor ?x } UNION { ?v :absent ?x } } } }", 2},
      // Alternatives first, then patterns bound through them, then a part sharing nothing.
      {"SELECT * { { SELECT DISTINCT ?x ?y { { ?x :memberOf ?y } UNION { ?x :worksFor ?y } } }"
       " ?x :name ?n . ?z :advisor ?w }", 2},
      // A path branch keyed by its subject, and alternatives keyed by two variables.
      {"SELECT * { ?x :knows ?y { SELECT DISTINCT ?x ?y { { ?x :sub+ ?y } UNION { ?y :knows ?x } } }"
       " { SELECT DISTINCT ?y { { ?y a :Student } UNION { ?y :memberOf ?m } } } }", 1},
      // Range alternatives under the filters that keep literals out, as the rewrite writes
      // them: the literal "d" and :e are keys the branches find and their filters drop; :e,
      // dropped by the first branch's filter, is still for the later ones to find.
      {"SELECT * { ?s :memberOf ?x { SELECT DISTINCT ?x {"
       " { ?v :memberOf ?x FILTER(!isLiteral(?x)) FILTER(?x != :e) } UNION { ?x a :Person } UNION"
       " { ?v :tutor ?x FILTER(!isLiteral(?x)) } } } }", 4},
      // No solution on the left: nothing to look up.
      {"SELECT * { ?x :absent ?y { SELECT DISTINCT ?x { { ?x a :Student } UNION { ?x :name ?n } } } }", 0},
  };
  for (const ReadMode mode : {ReadMode::Written, ReadMode::Eager, ReadMode::Lazy}) {
    testing::TestStore store;
    store.add_turtle(kData);
    store.add_turtle(kGraphData, "http://e/g");
    const storage::StorageContext& state = store.read(mode);
    for (const auto& [text, count] : cases) {
      SCOPED_TRACE(std::string(testing::read_mode_name(mode)) + ": " + text);
      const auto statement = testing::translate("PREFIX : <http://e/>\n" + text);
      const algebra::AlgebraOp& root = testing::strip_projection(statement.root);
      ASSERT_TRUE(algebra::is_pattern_join(algebra::join_operands(root))) << algebra::render_plan(root);
      runtime::CancellationToken cancel;
      QueryDataset dataset;
      ExecutionContext context{state, dataset, cancel};
      auto bound = testing::run_sync(evaluate_operator(root, context));
      auto alone = testing::run_sync(evaluate_operator(hide_alternatives(root), context));
      ASSERT_TRUE(bound && alone);
      EXPECT_EQ(rows(*bound), rows(*alone));
      EXPECT_EQ(bound->size(), count);
    }
  }
}

// An index that lacks a predicate answers "no subject" instead of sending the pattern to a scan
// of every block: a complete in-memory one at once, a lazily opened one once it has looked the
// key up in its stored state; one the branch's profile does not keep up to date still scans,
// with the same answer.
TEST(PatternJoin, AbsentPredicateScansOnlyWithoutACompleteIndex) {
  struct Case {
    ReadMode mode;
    bool indexed;
    bool scans;
  };
  for (const Case c : {Case{ReadMode::Written, true, false}, Case{ReadMode::Eager, true, false},
                       Case{ReadMode::Lazy, true, false}, Case{ReadMode::Written, false, true}}) {
    SCOPED_TRACE(std::string(testing::read_mode_name(c.mode)) + (c.indexed ? "" : ", not indexed"));
    testing::TestStore store;
    store.add_turtle(kData);
    store.writer().profile.predicate_index = c.indexed;
    const storage::StorageContext& state = store.read(c.mode);
    const auto statement = testing::translate("PREFIX : <http://e/>\nSELECT * { ?s :absent ?o }");
    runtime::CancellationToken cancel;
    QueryDataset dataset;
    ExecutionStats stats;
    ExecutionContext context{state, dataset, cancel, {}, &stats};
    auto solutions = testing::run_sync(evaluate_operator(statement.root, context));
    ASSERT_TRUE(solutions);
    EXPECT_TRUE(solutions->empty());
    EXPECT_EQ(stats.full_scans > 0 || stats.scanned_quads > 0, c.scans);
  }
}

}  // namespace
}  // namespace zinq::executor::pattern_join_test
