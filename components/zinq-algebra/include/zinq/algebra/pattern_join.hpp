// Joins of triple patterns some of which stand for a union of alternatives: the shape the
// reasoning rewrite gives a basic graph pattern, one part per pattern, where a pattern that the
// schema expands becomes the distinct solutions of its own variables over its alternatives.
//
// The optimiser orders the parts of such a join by estimated cardinality (selective parts
// first, each next part sharing a variable with those before it when one does), and the
// executor evaluates every part after the first only for the values of the shared variables
// that the parts before it found, instead of on its own over the whole store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <zinq/algebra/algebra.hpp>
#include <zinq/algebra/rewrite_rules.hpp>
#include <zinq/algebra/variables.hpp>

namespace zinq::algebra {

// Distinct(Project(variables, Union(branches))) whose branches are basic graph patterns or
// property paths, each maybe under filters (a range alternative keeps literals out that way),
// whose patterns mention every projected variable (so every branch solution binds them all).
struct PatternAlternatives {
  const std::vector<std::string>* variables;
  const std::vector<AlgebraOp>* branches;
};
[[nodiscard]] std::optional<PatternAlternatives> pattern_alternatives(const AlgebraOp& op);

// An alternative's branch taken apart: its Bgp or Path, null when the branch is of another
// shape, and the Filter nodes it stands in, innermost first (the order they apply in).
struct AlternativePattern {
  const AlgebraOp* pattern = nullptr;
  std::vector<const AlgebraOp*> filters;
};
[[nodiscard]] AlternativePattern alternative_pattern(const AlgebraOp& branch);

// The operands of a join tree, left to right (the tree's own nodes, not copies).
[[nodiscard]] std::vector<const AlgebraOp*> join_operands(const AlgebraOp& op);

// Whether a join's operands make a pattern join: each a Bgp, a Path or pattern alternatives,
// and at least one of them alternatives.
[[nodiscard]] bool is_pattern_join(const std::vector<const AlgebraOp*>& operands);

// The variables of a Bgp's patterns, a path's ends and graph, or the alternatives' projected
// ones: what a solution of the operand binds.
[[nodiscard]] VariableSet pattern_part_variables(const AlgebraOp& op);

// Rule: a pattern join becomes a left-deep join of its parts in greedy order of estimated
// cardinality, every Bgp split into its patterns and each run of adjacent patterns joined back
// into one Bgp in the chosen order. Anything else is returned unchanged. Run it after the
// optimiser's own ordering of Bgps, which does not know what earlier parts bind.
[[nodiscard]] AlgebraOp order_pattern_join(AlgebraOp op, const StatisticsSource& statistics);

}  // namespace zinq::algebra
