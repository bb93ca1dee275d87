// The reasoning stage of the query pipeline: reads a current inferred workspace when one serves
// the profiles asked for, otherwise rewrites the tree against the schema of the query's state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include <zinq/algebra/algebra.hpp>
#include <zinq/algebra/plan_text.hpp>
#include <zinq/statement_pipeline/directives.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::statement_pipeline {

struct InferredViewAvailability {
  bool rdfs = false;
  bool owl_rl = false;
};

// Each profile's inferred workspace is current and its cached view names a commit.
[[nodiscard]] InferredViewAvailability inferred_view_availability(
    const storage::StorageContext& context);

struct ReasoningStageOutput {
  // The loaded inferred workspace when one is read; the caller's context otherwise.
  std::unique_ptr<storage::StorageContext> inferred_context;
  algebra::AlgebraOp tree;
  ReasoningReadStrategy strategy;
  // With EXPLAIN, when the tree was rewritten.
  std::optional<std::string> reasoned_plan;
};

// Never fails: a view that cannot be loaded is logged and the tree is rewritten instead.
[[nodiscard]] asio::awaitable<ReasoningStageOutput> run_reasoning_stage(
    const DirectiveList& directives, const storage::StorageContext& context,
    algebra::AlgebraOp tree, bool explain, const algebra::PrefixMap& prefixes);

}  // namespace zinq::statement_pipeline
