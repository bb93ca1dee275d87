// The rebuild hook that keeps a workspace's inferred workspaces current after each update: the
// rdfs and owl-rl ones always, the custom one when ZINQ_CUSTOM_RULESET_ID names a rule set (read
// again at every update). A failing rebuild does not undo the update's commit.
#pragma once

#include <zinq/reasoner/rebuild.hpp>
#include <zinq/statement_pipeline/update.hpp>

namespace zinq::statement_pipeline {

[[nodiscard]] RebuildHook inferred_workspace_rebuild(reasoner::RebuildSettings settings = {});

}  // namespace zinq::statement_pipeline
