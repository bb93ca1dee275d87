// The optimiser: a fixed sequence of bottom-up passes over a statement's operator tree, each
// applying one rewrite rule (zinq/algebra/rewrite_rules.hpp) to every operator, children
// first. Pure and synchronous: it reads only the tree and the statistics.
//
//   1 split conjunctive filters      5 distribute joins over unions, to a fixpoint (at most 8)
//   2 push filters into joins        6 merge joined Bgps again
//   3 flatten joins, unions last     7 order each Bgp's patterns by estimated cardinality
//   4 merge joined Bgps              8 fold constant filter conditions
//
// LeftJoin, Minus, Lateral, Graph, Service, Path, Values and the operators above a pattern are
// never restructured (their children are optimised), and trees inside EXISTS are left as they
// are.
#pragma once

#include <cstddef>
#include <functional>

#include <zinq/algebra/algebra.hpp>
#include <zinq/algebra/rewrite_rules.hpp>

namespace zinq::statement_pipeline {

using RewriteRule = std::function<algebra::AlgebraOp(algebra::AlgebraOp)>;

// Rewrites every child (in order), rebuilds the operator, then applies the rule once to it;
// what the rule returns is not visited again in the same pass.
[[nodiscard]] algebra::AlgebraOp rewrite_bottom_up(algebra::AlgebraOp op, const RewriteRule& rule);

// Join(Union(b1..bn), R) becomes Union(Join(b1, R1)..Join(bn, Rn)) with a copy of R per branch
// when R's join spine holds no Union; then the mirrored case; a join of two unions stays.
[[nodiscard]] algebra::AlgebraOp distribute_join_over_union(algebra::AlgebraOp op);

// Whether a Union is reached from `op` through Join operators only.
[[nodiscard]] bool join_spine_has_union(const algebra::AlgebraOp& op);

// The bound of the distribution fixpoint loop.
inline constexpr std::size_t kMaxDistributionRounds = 8;

struct OptimizeReport {
  // Rounds of the distribution loop that changed the tree.
  std::size_t distribution_rounds = 0;
};

[[nodiscard]] algebra::AlgebraOp optimize_algebra(algebra::AlgebraOp op,
                                                  const algebra::StatisticsSource& statistics,
                                                  OptimizeReport* report = nullptr);

}  // namespace zinq::statement_pipeline
