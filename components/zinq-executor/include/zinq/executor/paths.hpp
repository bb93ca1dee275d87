// Property paths and correlated (LATERAL) evaluation.
//
// A path pattern `s path o` is answered with SPARQL 1.1 path semantics: sequences and
// alternatives keep duplicates (a diamond gives `p/p` twice), `*`, `+` and `?` give each pair of
// ends once and include the zero-length step at every depth, negated property sets follow every
// other predicate (an inverse member arrives as the inverse of a set of its own), a bound end is
// never ignored (a literal end is matched through its stored id), and `?x path ?x` keeps only the
// pairs whose ends are equal.
//
// Every quad a path follows passes a `GraphScope`: the dataset's graph restriction, the graph of
// an enclosing GRAPH clause, and the hidden system graphs (the keyring is hidden from every reader
// without keyring access). Closures are iterative; each node expanded is a counted step of the
// cancellation checkpoint, and the ends and pairs collected count against the row budget.
#pragma once

#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/algebra/algebra.hpp>
#include <zinq/executor/execute.hpp>

namespace zinq::executor {

// From which graphs a quad may be used while a path is followed.
struct GraphScope {
  // Absent: any graph; present and empty: none.
  std::optional<TermIdSet> allowed_graphs;
  // Absent: no such restriction.
  std::optional<TermId> fixed_graph;
  bool hide_system_graphs = false;
  bool keyring_access = false;
};

[[nodiscard]] bool graph_scope_matches(const GraphScope& scope, const TermId& graph);

// The scope of a path pattern from the term of its graph clause (absent outside one): a
// variable or an IRI reads the named graphs (an IRI fixes its graph), anything else the default
// graphs.
[[nodiscard]] GraphScope path_graph_scope(const std::optional<algebra::TermPattern>& graph,
                                          const QueryDataset& dataset);

// The ids of the predicates a path names, depth first, repeats kept.
[[nodiscard]] std::vector<TermId> path_predicate_ids(const algebra::PathExpression& path);

// The graphs holding a quad of the predicate, limited to the named graphs of the dataset and
// without hidden system graphs; every graph of the manifest when the predicate index has no
// subjects for it.
[[nodiscard]] asio::awaitable<ExecResult<std::vector<TermId>>> predicate_graphs(
    const TermId& predicate, const ExecutionContext& context);

// The graphs a path pattern under GRAPH ?g is evaluated in: those of the path's predicates, or
// every visible named graph when the path can match without a step or negates a set (a
// zero-length match and a negated set need no named predicate).
[[nodiscard]] asio::awaitable<ExecResult<std::vector<TermId>>> path_candidate_graphs(
    const algebra::PathExpression& path, const ExecutionContext& context);

// Ends of paths: a multiset of term ids (multiplicity per id). An id stands for a stored node
// unless `values` holds the object it stands for (a literal or a quoted triple).
using PathEnds = std::unordered_map<TermId, std::uint64_t, blockstore::TermIdHash>;
using PathValues = std::unordered_map<TermId, blockstore::EncodedObject, blockstore::TermIdHash>;

struct PathPair {
  TermId subject;
  TermId object;
  std::uint64_t count = 1;
};

// The solutions extending `input` by one path pattern, evaluated in the graph the context
// names (`graph_id`, with the variable of the graph clause bound to it) or, when none, in the
// scope alone.
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> evaluate_path_pattern(
    const algebra::PathPattern& pattern, const Solution& input, const GraphScope& scope,
    const std::optional<TermId>& graph_id, const ExecutionContext& context);

// The `Path` operator under the bindings of `input` (an empty solution in the interpreter):
// GRAPH ?g with ?g unbound evaluates once per candidate graph; a bound ?g fixes its graph.
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> evaluate_path_operator(
    const algebra::Path& path, const Solution& input, const ExecutionContext& context);

// The `Lateral` operator under the bindings of `input`: the right side once per left solution.
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> evaluate_lateral(
    const algebra::Lateral& lateral, const Solution& input, const ExecutionContext& context);

// Evaluates `op` under the bindings of `input`; every solution extends `input` (unless a
// projection inside drops its variables). Operators the input cannot be threaded through
// (grouping, DESCRIBE, ASK, updates) are evaluated without it and joined with it.
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> evaluate_with_input(
    const algebra::AlgebraOp& op, const Solution& input, const ExecutionContext& context);

}  // namespace zinq::executor
