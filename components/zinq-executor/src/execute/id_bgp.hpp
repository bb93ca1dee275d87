// Basic graph patterns evaluated on rows of stored term ids (see id_bgp.cpp).
#pragma once

#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/executor/execute.hpp>

namespace zinq::executor {

// evaluate_bgp's solutions, in the same order, computed on rows of stored ids and decoded once
// at the end; none for fewer than two patterns, and when the patterns or the input need what only
// the general evaluation does (terms without a stored id, a full scan, an index that cannot list a
// pattern's subjects, a quoted triple met as an object, a variable bound in some inputs only).
[[nodiscard]] asio::awaitable<std::optional<ExecResult<SolutionList>>> evaluate_bgp_by_ids(
    const SolutionList& input, const std::vector<algebra::TriplePattern>& patterns,
    const ExecutionContext& context);

}  // namespace zinq::executor
