/*
 * Rewrites a query's algebra tree by running one rule after another over the whole tree. Filters
 * are split and pushed first, then joins are flattened and their basic graph patterns merged.
 * Joins over unions are distributed in bounded rounds, and the statistics are read only by the two
 * ordering passes near the end.
 */
#include <zinq/statement_pipeline/optimizer.hpp>

#include <zinq/algebra/pattern_join.hpp>

namespace zinq::statement_pipeline {

using algebra::AlgebraOp;

AlgebraOp rewrite_bottom_up(AlgebraOp op, const RewriteRule& rule) {
  for (AlgebraOp* child : algebra::children(op)) {
    *child = rewrite_bottom_up(std::move(*child), rule);
  }
  // The rule sees a node whose children are already rewritten; what it returns is not visited
  // again in the same pass.
  return rule(std::move(op));
}

bool join_spine_has_union(const AlgebraOp& op) {
  const AlgebraOp* current = &op;
  while (const auto* join = std::get_if<algebra::Join>(current)) {
    // Left sides are searched by recursion, right sides by the loop; a union below any other
    // operator, such as a filter, does not count.
    if (join_spine_has_union(*join->left)) return true;
    current = &*join->right;
  }
  return std::holds_alternative<algebra::Union>(*current);
}

AlgebraOp distribute_join_over_union(AlgebraOp op) {
  auto* join = std::get_if<algebra::Join>(&op);
  if (join == nullptr) return op;
  AlgebraOp& left = *join->left;
  AlgebraOp& right = *join->right;
  // With A and B as branches on the left and C on the right, the result is the union of A-join-C
  // and B-join-C. Unions on both sides would multiply the branches, so such a join is left alone.
  if (auto* u = std::get_if<algebra::Union>(&left); u != nullptr && !join_spine_has_union(right)) {
    algebra::Union out;
    out.branches.reserve(u->branches.size());
    for (AlgebraOp& branch : u->branches) {
      out.branches.push_back(algebra::Join{std::move(branch), AlgebraOp(right)});
    }
    return out;
  }
  if (auto* u = std::get_if<algebra::Union>(&right); u != nullptr && !join_spine_has_union(left)) {
    algebra::Union out;
    out.branches.reserve(u->branches.size());
    for (AlgebraOp& branch : u->branches) {
      out.branches.push_back(algebra::Join{AlgebraOp(left), std::move(branch)});
    }
    return out;
  }
  return op;
}

AlgebraOp optimize_algebra(AlgebraOp op, const algebra::StatisticsSource& statistics,
                           OptimizeReport* report) {
  op = rewrite_bottom_up(std::move(op), algebra::split_filter_conjunctions);
  op = rewrite_bottom_up(std::move(op), algebra::push_filter_into_join);
  op = rewrite_bottom_up(std::move(op), algebra::flatten_join_tree);
  op = rewrite_bottom_up(std::move(op), algebra::merge_joined_bgps);
  std::size_t rounds = 0;
  while (rounds < kMaxDistributionRounds) {
    // A firing turns a join into a union, so a round without one left the tree as it was:
    // no copy of the tree to compare with is needed.
    bool changed = false;
    op = rewrite_bottom_up(std::move(op), [&changed](AlgebraOp node) {
      const bool was_join = std::holds_alternative<algebra::Join>(node);
      AlgebraOp out = distribute_join_over_union(std::move(node));
      if (was_join && std::holds_alternative<algebra::Union>(out)) changed = true;
      return out;
    });
    if (!changed) break;
    ++rounds;
  }
  if (report != nullptr) report->distribution_rounds = rounds;
  // Distribution puts each branch beside the operand it was joined with, so patterns the union
  // kept apart can now merge.
  op = rewrite_bottom_up(std::move(op), algebra::merge_joined_bgps);
  op = rewrite_bottom_up(std::move(op), [&statistics](AlgebraOp node) {
    return algebra::order_bgp_patterns(std::move(node), statistics);
  });
  // Last, so that no later rule reorders or merges the parts it put in order.
  op = rewrite_bottom_up(std::move(op), [&statistics](AlgebraOp node) {
    return algebra::order_pattern_join(std::move(node), statistics);
  });
  return rewrite_bottom_up(std::move(op), algebra::fold_constant_filter);
}

}  // namespace zinq::statement_pipeline
