// Variable-length walks of the property-graph languages.
#pragma once

#include <asio/awaitable.hpp>

#include <zinq/algebra/algebra.hpp>
#include <zinq/executor/execute.hpp>

namespace zinq::executor {

// The solutions of `expand`: each solution of its input extended by every node the walk reaches
// from the start node within the bounds. The walk is breadth first and reaches each node at
// most once per start, at its shortest distance, so cycles end; the start itself counts as
// reached at length 0 only when the minimum is 0, and otherwise may be reached again through a
// cycle. A relationship is a quad whose object is not a literal and whose predicate is one of
// the listed types, or with no types any predicate but rdf:type (labels and properties are no
// relationships). An unbound start ranges over the nodes of the default graphs; a walk of
// several relationships has no one term for the relationship variable, which stays unbound.
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> evaluate_var_length_expand(
    const algebra::VarLengthExpand& expand, const ExecutionContext& context);

}  // namespace zinq::executor
