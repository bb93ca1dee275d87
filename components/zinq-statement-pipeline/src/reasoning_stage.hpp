// The reasoning stage of the query pipeline: reads a current inferred workspace when one serves
// the profiles asked for, otherwise rewrites the tree against the schema of the query's state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/algebra/algebra.hpp>
#include <zinq/algebra/plan_text.hpp>
#include <zinq/reasoner/rewrite.hpp>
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

// The tree rewritten for the profiles against the schema stored in the context (the OWL
// equivalences and property axioms loaded too when a profile is not RDFS); unchanged for no
// profile. The schema of a committed state is read once and kept by its head.
[[nodiscard]] asio::awaitable<algebra::AlgebraOp> rewrite_for_reasoning(
    const std::vector<reasoner::ReasoningProfile>& profiles, const storage::StorageContext& context,
    algebra::AlgebraOp tree);

// Never fails: a view that cannot be loaded is logged and the tree is rewritten instead.
[[nodiscard]] asio::awaitable<ReasoningStageOutput> run_reasoning_stage(
    const DirectiveList& directives, const storage::StorageContext& context,
    algebra::AlgebraOp tree, bool explain, const algebra::PrefixMap& prefixes);

}  // namespace zinq::statement_pipeline
