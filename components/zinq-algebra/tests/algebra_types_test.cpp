// Deep copy, structural equality and children of the algebra types.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include <zinq/algebra/algebra.hpp>

namespace zinq::algebra {
namespace {

// One triple of three variables in no named graph, the smallest pattern whose removal the copy
// test can notice.
TriplePattern spo() {
  return TriplePattern{variable_term("s"), variable_term("p"), variable_term("o"), std::nullopt};
}

// Builds Project over LeftJoin, with a Filter on the left and a Union of two branches on the
// right. The filter's condition holds a second Bgp inside a negated EXISTS. The tests below reach
// into this shape with std::get, which throws on another kind, so a change here has to be followed
// there.
AlgebraOp sample_tree() {
  Expression exists = Exists{AlgebraOp{Bgp{{spo()}}}, true};
  Expression cond = Binary{BinaryOperator::And, Expression{Leaf{variable_term("x")}}, exists};
  AlgebraOp left = Filter{AlgebraOp{Bgp{{spo()}}}, cond};
  AlgebraOp right = Union{{AlgebraOp{Empty{}}, AlgebraOp{Values{{"a"}, {{std::nullopt}}}}}};
  return Project{AlgebraOp{LeftJoin{left, right, std::nullopt}}, {"s"}};
}

TEST(AlgebraTypes, CopyIsEqualAndIndependent) {
  AlgebraOp original = sample_tree();
  AlgebraOp copy = original;
  EXPECT_EQ(copy, original);
  // Changing the copy deep inside (the pattern of the EXISTS) leaves the source alone.
  auto& project = std::get<Project>(copy);
  // Each step binds a reference; a plain auto would copy the node, and the clear below would then
  // change that copy instead of the tree.
  auto& left_join = std::get<LeftJoin>(*project.input);
  auto& filter = std::get<Filter>(*left_join.left);
  auto& binary = std::get<Binary>(filter.expression);
  auto& exists = std::get<Exists>(*binary.right);
  std::get<Bgp>(*exists.pattern).patterns.clear();
  // Had the two trees shared the nested pattern, both would have been cleared and would still
  // compare equal.
  EXPECT_NE(copy, original);
  // Walks the same way down the original to see that its single triple is still there.
  EXPECT_EQ(std::get<Bgp>(*std::get<Exists>(*std::get<Binary>(
                std::get<Filter>(*std::get<LeftJoin>(*std::get<Project>(original).input).left)
                    .expression).right).pattern).patterns.size(),
            1u);
}

TEST(AlgebraTypes, ChildrenSkipExistsPatterns) {
  AlgebraOp tree = sample_tree();
  auto top = children(tree);
  ASSERT_EQ(top.size(), 1u);
  auto join_children = children(*top[0]);
  // The left operand comes first in the list, which the two indexes below depend on.
  ASSERT_EQ(join_children.size(), 2u);
  EXPECT_EQ(kind_name(*join_children[0]), "Filter");
  EXPECT_EQ(children(*join_children[0]).size(), 1u);  // the Bgp, not the EXISTS pattern
  // The Union on the right lists each of its branches as a child.
  EXPECT_EQ(children(*join_children[1]).size(), 2u);
  EXPECT_TRUE(children(AlgebraOp{Empty{}}).empty());
}


// Pairs of values that differ in exactly one field: equality must tell them apart, and a copy
// of each must equal it.
TEST(AlgebraTypes, OneChangedFieldBreaksEquality) {
  // The name is printed when a check fails, since all pairs go through the same loop.
  struct Pair {
    const char* name;
    AlgebraOp a;
    AlgebraOp b;
  };
  // Only the base direction varies; the text x and the language en stay fixed.
  const auto lit = [](std::optional<BaseDirection> direction) {
    return TermPattern{PatternLiteral{"x", "en", direction, std::nullopt}};
  };
  // Places a term as the object of a one-triple Bgp, so a difference in the term has to show
  // through the triple, the list and the operator around it.
  const auto pattern_with = [](TermPattern object) {
    return AlgebraOp{Bgp{{TriplePattern{variable_term("s"), variable_term("p"), std::move(object),
                                        std::nullopt}}}};
  };
  // Sums ?x; only the distinct flag and the separator vary.
  const auto sum = [](bool distinct, std::optional<std::string> separator) {
    return Aggregate{AggregateKind::Sum, std::nullopt, distinct, Expression{Leaf{variable_term("x")}},
                     std::move(separator)};
  };
  std::vector<Pair> pairs;
  // An absent limit lets all rows through while 0 lets none, so equality must not treat the
  // missing value as 0.
  pairs.push_back({"slice limit absent or 0", Slice{Empty{}, 0, std::nullopt}, Slice{Empty{}, 0, 0}});
  pairs.push_back({"slice offset", Slice{Empty{}, 1, 5}, Slice{Empty{}, 2, 5}});
  // Both would read urn:x when written out, yet one is a full IRI and the other a prefix with a
  // local name still to be resolved.
  pairs.push_back({"full and prefixed IRI", pattern_with(iri_term("urn:x")),
                   pattern_with(IriRef{PrefixedName{"urn", "x"}})});
  pairs.push_back({"IRI text", pattern_with(iri_term("urn:x")), pattern_with(iri_term("urn:y"))});
  pairs.push_back({"literal direction absent or ltr", pattern_with(lit(std::nullopt)),
                   pattern_with(lit(BaseDirection::Ltr))});
  // The label is x in both, so comparing the text without the kind of term would miss the
  // difference.
  pairs.push_back({"blank node and variable", pattern_with(BlankNodeLabel{"x"}),
                   pattern_with(variable_term("x"))});
  // RdfType fills the three positions because it needs no data, which leaves the graph as the sole
  // difference.
  pairs.push_back({"pattern graph absent or present",
                   Bgp{{TriplePattern{RdfType{}, RdfType{}, RdfType{}, std::nullopt}}},
                   Bgp{{TriplePattern{RdfType{}, RdfType{}, RdfType{}, variable_term("g")}}}});
  // The branches are identical, so a comparison that stops at the end of the shorter list would
  // call these equal.
  pairs.push_back({"union of one branch or two", Union{{AlgebraOp{Empty{}}}},
                   Union{{AlgebraOp{Empty{}}, AlgebraOp{Empty{}}}}});
  pairs.push_back({"project lists", Project{Empty{}, {}}, Project{Empty{}, {"a"}}});
  pairs.push_back({"left join condition", LeftJoin{Empty{}, Empty{}, std::nullopt},
                   LeftJoin{Empty{}, Empty{}, Expression{Bound{"x"}}}});
  pairs.push_back({"exists negated", Filter{Empty{}, Exists{Empty{}, false}},
                   Filter{Empty{}, Exists{Empty{}, true}}});
  // Both inner patterns have no children; they differ only in the kind of operator.
  pairs.push_back({"exists pattern", Filter{Empty{}, Exists{Empty{}, false}},
                   Filter{Empty{}, Exists{Bgp{}, false}}});
  pairs.push_back({"aggregate distinct", Group{Empty{}, {}, {AggregateBinding{"c", sum(false, {})}}},
                   Group{Empty{}, {}, {AggregateBinding{"c", sum(true, {})}}}});
  pairs.push_back({"aggregate separator", Group{Empty{}, {}, {AggregateBinding{"c", sum(false, {})}}},
                   Group{Empty{}, {}, {AggregateBinding{"c", sum(false, ",")}}}});
  pairs.push_back({"group keys", Group{Empty{}, {variable_term("a")}, {}},
                   Group{Empty{}, {variable_term("b")}, {}}});
  pairs.push_back({"order direction", Order{Empty{}, {OrderCondition{Bound{"x"}, true}}},
                   Order{Empty{}, {OrderCondition{Bound{"x"}, false}}}});
  pairs.push_back({"values cell undef or bound", Values{{"a"}, {{std::nullopt}}},
                   Values{{"a"}, {{variable_term("a")}}}});
  // The bounds differ by 1 at the top of the 64-bit range. Compared as doubles, both would round
  // to the same number, so this needs an exact integer comparison.
  pairs.push_back({"expansion bound", VarLengthExpand{Empty{}, "a", "e", "b", ExpandDirection::Out, 1,
                                                      std::numeric_limits<std::uint64_t>::max(), {}},
                   VarLengthExpand{Empty{}, "a", "e", "b", ExpandDirection::Out, 1,
                                   std::numeric_limits<std::uint64_t>::max() - 1, {}}});
  pairs.push_back({"service silent", Service{Empty{}, iri_term("urn:s"), false},
                   Service{Empty{}, iri_term("urn:s"), true}});
  // A dataset that is present but default-constructed must differ from none at all.
  pairs.push_back({"modify dataset", Modify{Empty{}, {}, {}, std::nullopt},
                   Modify{Empty{}, {}, {}, DatasetGraphs{}}});
  pairs.push_back({"load destination", Load{false, iri::Iri::known("urn:s"), std::nullopt},
                   Load{false, iri::Iri::known("urn:s"), iri::Iri::known("urn:g")}});
  // Copy and move carry the same flag and graphs, so only the operation type tells them apart.
  pairs.push_back({"graph operation kind", GraphManagement{CopyGraph{false, DefaultGraph{}, AllGraphs{}}},
                   GraphManagement{MoveGraph{false, DefaultGraph{}, AllGraphs{}}}});
  pairs.push_back({"create branch source", BranchManagement{CreateBranch{"b", std::nullopt}},
                   BranchManagement{CreateBranch{"b", "main"}}});
  // The operands are the same on both sides, so the operator itself has to be compared.
  pairs.push_back({"binary operator",
                   Filter{Empty{}, Binary{BinaryOperator::Less, Bound{"x"}, Bound{"y"}}},
                   Filter{Empty{}, Binary{BinaryOperator::Greater, Bound{"x"}, Bound{"y"}}}});
  // The inner predicate and both ends match; only the repetition differs, zero or more against one
  // or more.
  pairs.push_back({"path kind",
                   Path{PathPattern{variable_term("s"),
                                    PathZeroOrMore{PathPredicate{IriRef{iri::Iri::known("urn:p")}}},
                                    variable_term("o"), std::nullopt}},
                   Path{PathPattern{variable_term("s"),
                                    PathOneOrMore{PathPredicate{IriRef{iri::Iri::known("urn:p")}}},
                                    variable_term("o"), std::nullopt}}});
  for (const auto& pair : pairs) {
    // An equality that always answered no would pass this check, which is why each side is also
    // compared with its own copy below. EXPECT rather than ASSERT lets the loop go on and report
    // every failing pair.
    EXPECT_NE(pair.a, pair.b) << pair.name;
    const AlgebraOp copy_a = pair.a;
    const AlgebraOp copy_b = pair.b;
    EXPECT_EQ(copy_a, pair.a) << pair.name;
    EXPECT_EQ(copy_b, pair.b) << pair.name;
  }
}

}  // namespace
}  // namespace zinq::algebra
