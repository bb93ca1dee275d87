// Deep copy, structural equality and children of the algebra types.
#include <gtest/gtest.h>

#include <zinq/algebra/algebra.hpp>

namespace zinq::algebra {
namespace {

TriplePattern spo() {
  return TriplePattern{variable_term("s"), variable_term("p"), variable_term("o"), std::nullopt};
}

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
  auto& left_join = std::get<LeftJoin>(*project.input);
  auto& filter = std::get<Filter>(*left_join.left);
  auto& binary = std::get<Binary>(filter.expression);
  auto& exists = std::get<Exists>(*binary.right);
  std::get<Bgp>(*exists.pattern).patterns.clear();
  EXPECT_NE(copy, original);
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
  ASSERT_EQ(join_children.size(), 2u);
  EXPECT_EQ(kind_name(*join_children[0]), "Filter");
  EXPECT_EQ(children(*join_children[0]).size(), 1u);  // the Bgp, not the EXISTS pattern
  EXPECT_EQ(children(*join_children[1]).size(), 2u);
  EXPECT_TRUE(children(AlgebraOp{Empty{}}).empty());
}

}  // namespace
}  // namespace zinq::algebra
