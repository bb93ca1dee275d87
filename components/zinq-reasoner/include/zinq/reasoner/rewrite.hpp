// Reasoning by rewriting: each basic graph pattern is replaced by joins and unions of the
// alternatives that the schema entails. An expanded pattern yields the distinct solutions of its
// own variables, so a resource typed with a class and with one of its sub-classes, or reached
// through an equivalence, answers once; the fresh variables of domain and range alternatives
// are projected away there.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <zinq/algebra/algebra.hpp>
#include <zinq/reasoner/schema.hpp>

namespace zinq::reasoner {

enum class ReasoningProfile : std::uint8_t { Rdfs, OwlRl };

// Fresh variables of the rewrite begin with this; result columns leave them out.
inline constexpr std::string_view kFreshVariablePrefix = "__rdfs_";

// "rdfs, owl-rl" and the like: pieces split at ",", trimmed, case-folded. "none" or "off"
// anywhere gives no reasoning; unknown pieces are skipped; owl-rl brings rdfs in at the front.
[[nodiscard]] std::vector<ReasoningProfile> parse_reasoning_profiles(std::string_view value);

// Rewrites for the profiles present (their order does not matter); the OWL rewrite runs on the
// output of the RDFS one. `axioms` may be null.
[[nodiscard]] algebra::AlgebraOp rewrite_query_for_reasoning(
    algebra::AlgebraOp op, const std::vector<ReasoningProfile>& profiles,
    const RewriteSchema& schema, const OwlPropertyAxioms* axioms);

// For a query read from a current inferred workspace instead of rewritten: each pattern outside
// GRAPH that the rewrite for the profiles would expand answers its distinct solutions, as the
// expansion does. The workspace keeps an inference in the graph of its premise, so a statement
// held by two graphs (asserted in one and inferred in the other, or inferred in both) is read
// twice through the default graph, where the rewrite answers it once. Under GRAPH a statement
// is one quad, and a pattern the rewrite leaves alone is read alike by both: those stay.
[[nodiscard]] algebra::AlgebraOp distinct_entailed_patterns(
    algebra::AlgebraOp op, const std::vector<ReasoningProfile>& profiles,
    const RewriteSchema& schema, const OwlPropertyAxioms* axioms);

using BgpRewrite = std::function<algebra::AlgebraOp(std::vector<algebra::TriplePattern>)>;

// Depth first, left to right: every Bgp becomes what `rewrite` makes of its patterns; patterns
// inside expressions (EXISTS) are not entered.
[[nodiscard]] algebra::AlgebraOp rewrite_bgps(algebra::AlgebraOp op, const BgpRewrite& rewrite);

// `counter` numbers the fresh variables across every Bgp of one query.
[[nodiscard]] algebra::AlgebraOp rewrite_bgp_rdfs(std::vector<algebra::TriplePattern> patterns,
                                                  const RewriteSchema& schema,
                                                  std::uint32_t& counter);
[[nodiscard]] algebra::AlgebraOp rewrite_bgp_owl(std::vector<algebra::TriplePattern> patterns,
                                                 const OwlPropertyAxioms& axioms);

// a, [b, c] -> Join(Join(a, b), c).
[[nodiscard]] algebra::AlgebraOp join_all_left_deep(algebra::AlgebraOp first,
                                                    std::vector<algebra::AlgebraOp> rest);

}  // namespace zinq::reasoner
