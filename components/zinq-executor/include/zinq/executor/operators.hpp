// The list operations under the combining and modifying operators: compatibility and merging of
// solutions, the order of values under ORDER BY, and duplicate detection. The operator bodies
// that use them live with the interpreter (`evaluate_operator`).
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zinq/algebra/algebra.hpp>
#include <zinq/executor/expression.hpp>
#include <zinq/executor/solution.hpp>

namespace zinq::executor {

// Two solutions are compatible when every variable both bind has equal (sameTerm) values.
[[nodiscard]] bool solutions_compatible(const Solution& a, const Solution& b);
// A copy of `a` with every binding of `b` added (a variable bound in both keeps `b`'s value,
// which compatibility makes the same).
[[nodiscard]] Solution merge_solutions(const Solution& a, const Solution& b);

// A hash of a term that agrees with structural equality.
[[nodiscard]] std::size_t hash_term(const algebra::TermPattern& term);
// A hash of a solution that does not depend on the order of its bindings.
[[nodiscard]] std::size_t hash_solution(const Solution& solution);
// Same variables bound to structurally equal values.
[[nodiscard]] bool same_solution(const Solution& a, const Solution& b);

// The text that orders terms of different kinds: blank nodes, IRIs, lists, literals, the
// rdf:type keyword, quoted triples, variables, in that order of their first bytes.
[[nodiscard]] std::string diagnostic_text(const algebra::TermPattern& term);

// ORDER BY's order of two values, a total order (so that the first k of a full sort and a top-k
// selection agree): blank nodes, then IRIs, then literals, then quoted triples. Among literals,
// numeric ones (a numeric datatype and a lexical form that reads as a number) come first, by
// value, exactly, NaN first (equal values of different numeric types are equal here); the others
// follow by lexical form, tag, direction and datatype.
[[nodiscard]] std::strong_ordering compare_values_for_order(const algebra::TermPattern& a,
                                                            const algebra::TermPattern& b);

// The order keys of one solution: one value (or none) per condition.
using OrderKeys = std::vector<std::optional<algebra::TermPattern>>;
// Condition by condition: no value before any value, descending conditions reversed.
[[nodiscard]] std::strong_ordering compare_order_keys(
    const OrderKeys& a, const OrderKeys& b, const std::vector<algebra::OrderCondition>& conditions);

// The value of one aggregate over the members of a group, or no value. Argument values are
// gathered in member order (members where the argument has no value are left out; DISTINCT keeps
// the first of equal terms). COUNT counts; SUM adds every value whose lexical form reads as a
// number, whatever its datatype, and writes the sum as xsd:decimal ("0" for nothing); AVG
// divides that sum by the count (xsd:integer 0 for nothing); MIN and MAX give an xsd:integer
// when every value's lexical form is an integer, an xsd:decimal when every one reads as a
// number, and otherwise the value itself that ORDER BY puts first (the first of ties) or last
// (the last of ties); SAMPLE the first value; GROUP_CONCAT a plain literal of the values' texts
// joined by the separator (one space by default). A custom aggregate has no value.
[[nodiscard]] std::optional<algebra::TermPattern> compute_aggregate(
    const algebra::Aggregate& aggregate, std::span<const Solution> members,
    const EvalContext& context = {});

}  // namespace zinq::executor
