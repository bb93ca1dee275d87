// The steps every query road shares once its algebra is built: the statistics snapshot and the
// optimiser, and the evaluation by the executor.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/algebra/algebra.hpp>
#include <zinq/executor/execute.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>

namespace zinq::statement_pipeline {

struct PlanTimings {
  std::uint64_t stats_ms = 0;
  std::uint64_t optimize_ms = 0;
};

// The tree optimised with the context's statistics, the index lists its patterns' estimates
// read loaded first (a lazily read state holds none until asked), or the load's error.
[[nodiscard]] asio::awaitable<std::expected<algebra::AlgebraOp, core::SystemError>>
optimize_for_context(algebra::AlgebraOp tree, const storage::StorageContext& context,
                     PlanTimings& timings);

// The executor's rows of the tree over the context, or its error as it came. With a node
// meter, the query's memory counts there too (a pointer, not a defaulted shared_ptr: GCC 12
// destroys twice a temporary made in the arguments of an awaited call).
[[nodiscard]] asio::awaitable<std::expected<std::vector<executor::Solution>, core::SystemError>>
evaluate_plan(const algebra::AlgebraOp& tree, const storage::StorageContext& context,
              const QueryDataset& dataset, const runtime::CancellationToken& cancellation,
              bool fast_paths = true,
              const std::shared_ptr<executor::NodeQueryMemory>* node_memory = nullptr);

// The evaluation's error as the query's: a query error keeps its kind (a cancelled query is
// cancelled, an execution error keeps its one prefix); any other error, storage's for one, is
// an execution error with its text.
[[nodiscard]] QueryError query_error_of(const core::SystemError& error);

}  // namespace zinq::statement_pipeline
