// The optimiser's rewrite rules: each takes one operator (owned) and returns its replacement,
// leaving every operator it does not rewrite unchanged. The optimiser applies one rule at a
// time to a whole tree, children before parents; the rules themselves never descend.
//
// Two places differ from the plain textbook rules on purpose, so that optimisation never
// changes an answer:
// - a filter moves onto one side of a join only when the other side mentions none of its
//   variables (the variables of EXISTS patterns inside the filter counted); a variable shared
//   with the other side may be unbound on one side (OPTIONAL) and bound after the join; a
//   filter calling RAND, BNODE, UUID or STRUUID stays above the join;
// - a filter whose condition folds to false becomes an empty Union (no solution), never Empty,
//   which is the pattern with one solution.
// Boolean identities (false || e gives e, true && e gives e) are applied only where the result
// is read as a truth value: at the top of a filter, or when e itself yields a boolean.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <zinq/algebra/algebra.hpp>
#include <zinq/algebra/variables.hpp>

namespace zinq::algebra {

// What the pattern ordering reads of the statistics of the state a query will read.
class StatisticsSource {
 public:
  virtual ~StatisticsSource() = default;
  [[nodiscard]] virtual std::uint64_t total_triples() const = 0;
  [[nodiscard]] virtual std::uint64_t distinct_subjects() const = 0;
  [[nodiscard]] virtual std::uint64_t distinct_predicates() const = 0;
  [[nodiscard]] virtual std::uint64_t distinct_objects() const = 0;
  // By the predicate's full IRI text; none when nothing is recorded for it.
  [[nodiscard]] virtual std::optional<std::uint64_t> predicate_triples(
      std::string_view predicate) const = 0;
  [[nodiscard]] virtual std::optional<std::uint64_t> predicate_distinct_subjects(
      std::string_view predicate) const = 0;
  [[nodiscard]] virtual std::optional<std::uint64_t> predicate_distinct_objects(
      std::string_view predicate) const = 0;
  // The subjects that occur with the pattern's constant object: with its constant predicate
  // too when it has one (so, for rdf:type, the instances of the class), else with any
  // predicate. None when the object is not a constant term or nothing is known of it.
  [[nodiscard]] virtual std::optional<std::uint64_t> constant_object_subjects(
      const TriplePattern& pattern) const {
    (void)pattern;
    return std::nullopt;
  }
};

inline constexpr std::string_view kRdfTypeIri = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";

// ---------------------------------------------------------------------------------------------
// Supporting operations

// The conjuncts of nested `&&`, left to right; [e] for anything else.
[[nodiscard]] std::vector<Expression> split_conjunction(Expression expression);
// The operands of a join tree, left to right; [op] for anything else.
[[nodiscard]] std::vector<AlgebraOp> flatten_join(AlgebraOp op);
// The operators that are not Union, then the Union ones, each group in input order.
[[nodiscard]] std::pair<std::vector<AlgebraOp>, std::vector<AlgebraOp>> partition_algebra_nodes(
    std::vector<AlgebraOp> operators);
// Join(accumulated, next).
[[nodiscard]] AlgebraOp join_left_deep_step(AlgebraOp accumulated, AlgebraOp next);
// The names of the variables in subject, predicate, object and graph position.
[[nodiscard]] VariableSet pattern_variables(const TriplePattern& pattern);
// The estimated number of matches of the pattern once the `bound` variables have values. A
// pattern whose subject is free and whose object is a constant is estimated by the subjects
// the statistics count for that object, where they count them.
[[nodiscard]] std::uint64_t estimate_pattern_cardinality(const TriplePattern& pattern,
                                                         const VariableSet& bound,
                                                         const StatisticsSource& statistics);
// The expression with integer arithmetic and comparisons of constants computed and constant
// operands of ||, && and XOR taken out. `truth_context`: the value is read only as a truth
// value (a filter condition), which allows false || e to become e for any e.
[[nodiscard]] Expression fold_constant_expression(Expression expression,
                                                  bool truth_context = false);

// The integer value of a literal typed xsd:integer whose text is an integer in the signed
// 64-bit range.
[[nodiscard]] std::optional<std::int64_t> integer_value_of(const Expression& expression);
// The literal true or false typed xsd:boolean, exactly; none otherwise.
[[nodiscard]] std::optional<bool> boolean_value_of(const Expression& expression);
[[nodiscard]] Expression integer_literal(std::int64_t value);
[[nodiscard]] Expression boolean_literal(bool value);

// ---------------------------------------------------------------------------------------------
// Rules, in the order the optimiser runs them

// Filter(P, a && b && c) becomes Filter(Filter(Filter(P, a), b), c).
[[nodiscard]] AlgebraOp split_filter_conjunctions(AlgebraOp op);
// Filter(Join(L, R), e) becomes Join(Filter(L, e), R) when L mentions every variable of e and R
// none of them, and symmetrically; otherwise unchanged.
[[nodiscard]] AlgebraOp push_filter_into_join(AlgebraOp op);
// A join tree becomes a left-deep chain of its operands, the non-Union ones first.
[[nodiscard]] AlgebraOp flatten_join_tree(AlgebraOp op);
// Join(Bgp a, Bgp b) becomes Bgp(a's patterns, then b's).
[[nodiscard]] AlgebraOp merge_joined_bgps(AlgebraOp op);
// The patterns of a Bgp of two or more in greedy order of estimated cardinality: each step
// takes the first pattern with the smallest estimate and fills its slot with the last one;
// between estimates of one, a check (every position known, at least one bound variable) that
// the statistics expect to keep fewer rows goes before one that keeps more and before a pattern
// that binds a variable.
// Only patterns that share a variable with those already taken compete while any is left, so
// that no step joins a pattern it shares nothing with (a cross product) before it must.
[[nodiscard]] AlgebraOp order_bgp_patterns(AlgebraOp op, const StatisticsSource& statistics);
// A filter's condition folded: true drops the filter, false gives an empty Union.
[[nodiscard]] AlgebraOp fold_constant_filter(AlgebraOp op);

}  // namespace zinq::algebra
