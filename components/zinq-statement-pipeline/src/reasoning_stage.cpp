#include "reasoning_stage.hpp"

#include <algorithm>

#include <zinq/executor/execute.hpp>
#include <zinq/reasoner/artifacts.hpp>
#include <zinq/reasoner/loaders.hpp>
#include <zinq/reasoner/rewrite.hpp>
#include <zinq/reasoner/schema_cache.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::statement_pipeline {

namespace {

using telemetry::field;

bool has_view_head(const storage::StorageContext& context, std::string_view name) {
  auto view = context.inferred_view_cache_get(std::string(name));
  return view && *view && (*view)->workspace_head.has_value();
}

// Whether quads of more than one graph other than the node's own may be stored: only then can
// the default graph, which reads every graph, meet one statement twice. A manifest not wholly
// in memory may hold more than it shows.
bool may_hold_several_graphs(const storage::StorageContext& context) {
  const auto& manifest = context.graph_manifest;
  if (manifest.lazy() || manifest.any_awaits_merge()) return true;
  std::size_t graphs = 0;
  for (const auto& [graph, list] : manifest.postings()) {
    if (!list.ids.empty() && !executor::is_reserved_graph(graph)) ++graphs;
  }
  return graphs > 1;
}

}  // namespace

asio::awaitable<algebra::AlgebraOp> rewrite_for_reasoning(
    const std::vector<reasoner::ReasoningProfile>& profiles, const storage::StorageContext& context,
    algebra::AlgebraOp tree) {
  if (profiles.empty()) co_return tree;
  const bool owl = std::ranges::any_of(
      profiles, [](reasoner::ReasoningProfile p) { return p != reasoner::ReasoningProfile::Rdfs; });
  const std::shared_ptr<const reasoner::ReasoningSchema> schema =
      co_await reasoner::shared_reasoning_schema_cache().get(context, owl);
  co_return reasoner::rewrite_query_for_reasoning(std::move(tree), profiles, schema->schema,
                                                  schema->axioms ? &*schema->axioms : nullptr);
}

InferredViewAvailability inferred_view_availability(const storage::StorageContext& context) {
  const auto keys = reasoner::inferred_artifact_keys(context);
  return {reasoner::rdfs_current(keys) && has_view_head(context, reasoner::kRdfsProfile),
          reasoner::owl_rl_current(keys) && has_view_head(context, reasoner::kOwlRlProfile)};
}

asio::awaitable<ReasoningStageOutput> run_reasoning_stage(const DirectiveList& directives,
                                                          const storage::StorageContext& context,
                                                          algebra::AlgebraOp tree, bool explain,
                                                          const algebra::PrefixMap& prefixes) {
  ReasoningStageOutput out{nullptr, std::move(tree), ReasoningReadStrategy{}, std::nullopt};
  const auto value = reasoner_directive_value(directives);
  const auto profiles = reasoner::parse_reasoning_profiles(value ? *value : std::string());
  if (profiles.empty()) co_return out;
  const bool owl = std::find(profiles.begin(), profiles.end(),
                             reasoner::ReasoningProfile::OwlRl) != profiles.end();

  // Choose the inferred workspace that serves the request, if it is current.
  const auto available = inferred_view_availability(context);
  std::optional<ReasoningProfile> choice;
  if (owl ? available.owl_rl : available.rdfs) {
    choice = owl ? ReasoningProfile::OwlRl : ReasoningProfile::Rdfs;
  }
  if (choice) {
    const std::string name(owl ? reasoner::kOwlRlProfile : reasoner::kRdfsProfile);
    // A commit may have emptied the cache since the check: then there is simply no view.
    auto view = context.inferred_view_cache_get(name);
    if (view && *view && (*view)->workspace_head) {
      auto loaded = co_await storage::load_state_root(context.custody_client(), *(*view)->workspace_head,
                                                      false);
      if (loaded) {
        out.inferred_context = std::make_unique<storage::StorageContext>(std::move(*loaded));
        out.strategy.inferred_workspace = choice;
        // A statement the workspace holds in two graphs answers once, as the rewrite answers it.
        if (may_hold_several_graphs(context)) {
          const std::shared_ptr<const reasoner::ReasoningSchema> schema =
              co_await reasoner::shared_reasoning_schema_cache().get(context, owl);
          out.tree = reasoner::distinct_entailed_patterns(
              std::move(out.tree), profiles, schema->schema, schema->axioms ? &*schema->axioms : nullptr);
        }
        co_return out;
      }
      const std::string error =
          "load inferred workspace view for " + name + ": " + loaded.error().to_string();
      ZINQ_WARN("zinq_statement_pipeline::query",
                "failed to load inferred workspace view; falling back to query rewrite",
                field("profile", name), field("error", error));
    }
  }

  // The awaitable built first: g++ 12 destroys twice a temporary made inside the arguments of
  // an awaited call (here the tree moved into its by-value parameter).
  auto rewriting = rewrite_for_reasoning(profiles, context, std::move(out.tree));
  out.tree = co_await std::move(rewriting);
  if (explain) {
    out.reasoned_plan = algebra::compact_iris_in_text(algebra::render_plan(out.tree), prefixes);
  }
  co_return out;
}

}  // namespace zinq::statement_pipeline
