#include <zinq/statement_pipeline/inferred_rebuild.hpp>

namespace zinq::statement_pipeline {
namespace {

// A plain function, so that the coroutine's frame holds its own copies rather than pointing
// into the hook's closure.
asio::awaitable<UpdateRun> rebuild_after_update(storage::StorageContext& context,
                                                reasoner::RebuildSettings settings) {
  co_return co_await reasoner::rebuild_inferred_workspaces(
      context, reasoner::custom_rule_set_from_env(), settings);
}

}  // namespace

RebuildHook inferred_workspace_rebuild(reasoner::RebuildSettings settings) {
  return [settings](storage::StorageContext& context) {
    return rebuild_after_update(context, settings);
  };
}

}  // namespace zinq::statement_pipeline
