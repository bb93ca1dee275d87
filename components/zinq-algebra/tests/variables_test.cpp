// Which variables each operator and expression contributes to a variable set.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <zinq/algebra/variables.hpp>

namespace zinq::algebra::variables_test {
namespace {

TermPattern var(const char* name) { return variable_term(name); }
Expression leaf(const char* name) { return Leaf{var(name)}; }
// The graph term stays empty; the case about graph terms builds its pattern directly.
TriplePattern triple(TermPattern s, TermPattern p, TermPattern o) {
  return TriplePattern{std::move(s), std::move(p), std::move(o), std::nullopt};
}
// Each name is both subject and object of a pattern with a constant predicate, so a pattern adds
// just that one variable although it meets it twice.
AlgebraOp bgp_of(std::vector<const char*> names) {
  Bgp out;
  for (const char* n : names) out.patterns.push_back(triple(var(n), iri_term("urn:p"), var(n)));
  return out;
}

// Copying into an ordered set makes the comparison independent of the order in which VariableSet
// iterates.
std::set<std::string> sorted(const VariableSet& set) { return {set.begin(), set.end()}; }

// The expected set is exact: a variable collected by mistake fails the case just as a missing one
// does.
struct Case {
  const char* name;
  AlgebraOp op;
  std::set<std::string> expected;
};

TEST(Variables, EachKindContributesItsOwnFields) {
  // Its argument y must stay out of the group's result; only the name it is bound to, c, counts.
  Aggregate sum_y{AggregateKind::Sum, std::nullopt, false, leaf("y"), std::nullopt};
  std::vector<Case> cases;
  cases.push_back({"empty bgp, Empty, values without variables", Join{Bgp{}, Join{Empty{}, Values{}}},
                   {}});
  // Only terms directly in a pattern's positions count: a, b and c inside the quoted triple and l
  // inside the list are passed over, leaving the predicate p.
  cases.push_back({"quoted triple hides its variables",
                   Bgp{{triple(TripleTerm{var("a"), var("b"), var("c")}, var("p"),
                               TermList{{var("l")}})}},
                   {"p"}});
  cases.push_back({"graph term of a pattern", Bgp{{TriplePattern{var("s"), RdfType{}, var("o"),
                                                                 var("g")}}},
                   {"s", "o", "g"}});
  // The projection does not narrow the set: y is collected though only x is projected, so the
  // result is not the list of visible columns.
  cases.push_back({"project keeps unprojected variables", Project{bgp_of({"x", "y"}), {"x"}},
                   {"x", "y"}});
  // Here the walk stops at the operator: y and z from the input are missing, and x is present only
  // because it is a key.
  cases.push_back({"group: keys and aggregate variables, not its input",
                   Group{bgp_of({"x", "y", "z"}), {var("x")}, {AggregateBinding{"c", sum_y}}},
                   {"x", "c"}});
  // The right side of a MINUS binds nothing in the results, yet b is collected.
  cases.push_back({"minus includes its right side", Minus{bgp_of({"a"}), bgp_of({"b"})},
                   {"a", "b"}});
  cases.push_back({"order conditions are not read",
                   Order{bgp_of({"a"}), {OrderCondition{leaf("hidden"), true}}}, {"a"}});
  // The input is Empty, so e can only come from the pattern inside the expression.
  cases.push_back({"filter with NOT EXISTS", Filter{Empty{}, Exists{bgp_of({"e"}), true}}, {"e"}});
  cases.push_back({"left join condition", LeftJoin{bgp_of({"a"}), bgp_of({"b"}), leaf("c")},
                   {"a", "b", "c"}});
  // Bound holds a bare name instead of a term, and that name must count as well.
  cases.push_back({"extend", Extend{Empty{}, "v", Binary{BinaryOperator::Add, leaf("a"),
                                                         Expression{Bound{"b"}}}},
                   {"v", "a", "b"}});
  // The walk goes through Service into its input for s, but leaves the endpoint variable out.
  cases.push_back({"graph, service endpoint is not read",
                   Graph{AlgebraOp{Service{bgp_of({"s"}), var("endpoint"), false}}, var("g")},
                   {"g", "s"}});
  cases.push_back({"path ends and graph", Path{PathPattern{var("s"), PathPredicate{IriRef{iri::Iri::known("urn:p")}}, var("o"), var("g")}},
                   {"s", "o", "g"}});
  cases.push_back({"expansion, types not read",
                   VarLengthExpand{Empty{}, "a", "e", "b", ExpandDirection::In, 0, 1, {var("t")}},
                   {"a", "e", "b"}});
  cases.push_back({"values variables, rows not read", Values{{"a"}, {{var("row")}}}, {"a"}});
  // Both operators only pass the walk on to their input, so w is all that remains of five
  // variables.
  cases.push_back({"construct templates and describe targets are not read",
                   Construct{AlgebraOp{Describe{bgp_of({"w"}), {var("t")}}},
                             {TripleTemplate{var("x"), var("y"), var("z")}}},
                   {"w"}});
  cases.push_back({"update templates are not read",
                   Modify{bgp_of({"w"}), {triple(var("d"), var("d"), var("d"))}, {}, std::nullopt},
                   {"w"}});
  // The inserted triples hold the variable i on purpose, to show that the data is not looked at.
  cases.push_back({"data and management add nothing",
                   Union{{AlgebraOp{InsertData{{triple(var("i"), var("i"), var("i"))}}},
                          AlgebraOp{GraphManagement{ClearGraph{false, AllGraphs{}}}}}},
                   {}});
  {
    // Each operand has a name of its own, so a branch the walk skips shows up as one missing
    // letter.
    std::vector<Expression> args;
    args.push_back(leaf("f"));
    Expression e = If{Expression{Coalesce{{leaf("c")}}},
                      Expression{In{leaf("i"), {leaf("l")}}},
                      Expression{FunctionCall{BuiltinFunction::Str, args}}};
    Expression agg_star = Aggregate{};
    // The inner filter yields c, i, l and f, the outer one u; the aggregate has no argument and
    // adds nothing.
    cases.push_back({"expression kinds",
                     Filter{Filter{Empty{}, e}, Binary{BinaryOperator::Or,
                                                       Expression{Unary{UnaryOperator::Not, leaf("u")}},
                                                       agg_star}},
                     {"c", "i", "l", "f", "u"}});
  }
  for (const auto& c : cases) {
    // The collector adds to the set it is given, so every case needs a fresh one.
    VariableSet set;
    collect_pattern_variables(c.op, set);
    EXPECT_EQ(sorted(set), c.expected) << c.name;
    collect_pattern_variables(c.op, set);  // a second walk adds nothing
    EXPECT_EQ(sorted(set), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zinq::algebra::variables_test
