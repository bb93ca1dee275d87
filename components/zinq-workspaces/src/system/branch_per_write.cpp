#include "zinq/workspaces/system_update.hpp"

#include <optional>
#include <utility>

#include <zinq/hamt/hamt.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/statement_pipeline/update.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/finalize.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

#include "log_target.hpp"

namespace zinq::workspaces {

asio::awaitable<std::expected<void, std::string>> branch_per_write_execute(
    const WorkspaceHandle& handle, std::string update_text, std::string commit_message) {
  auto statement = parse_sparql::parse_sparql(update_text);
  if (!statement) {
    const std::string error =
        core::QueryErrorKind(core::QueryErrorKind::Parse{statement.error()}).to_string();
    ZINQ_ERROR(kLogTarget, "system SPARQL parse error (this is a bug): " + error,
               field("commit_message", commit_message));
    co_return std::unexpected(error);
  }

  // From here on the write branch exists; its guard removes it on every way out that does not
  // hand it to the finalize step.
  auto write = co_await handle.begin_branch_write(kSystemWriteBranchPrefix,
                                                  core::default_branch_name());
  if (!write) co_return std::unexpected(write.error().to_string());

  // The state at the fork point, the write's own: a failure below drops it whole.
  std::optional<storage::StorageContext> state;
  if (write->fork_point) {
    auto hydrated = co_await handle.hydrate_state(*write->fork_point);
    if (!hydrated) co_return std::unexpected(hydrated.error().to_string());
    state.emplace(std::move(*hydrated));
  } else {
    state.emplace(storage::new_storage_context(handle.store(), hamt::Hamt(handle.store()),
                                               storage::Dictionary{}));
  }

  // Nothing raises this token: a system update cannot be cancelled.
  const runtime::CancellationToken never_cancelled;
  statement_pipeline::UpdateOptions options;
  options.caller = statement_pipeline::UpdateCaller::System;
  auto applied =
      co_await statement_pipeline::apply_update_operations(*statement, *state, never_cancelled,
                                                           options);
  if (!applied) co_return std::unexpected(applied.error().to_string());

  auto commit = co_await storage::context_commit(*state, commit_message);
  if (!commit) co_return std::unexpected(commit.error().to_string());
  state.reset();

  // The finalize step owns the branch now: it removes it whether the write lands or not.
  write->guard.dismiss();
  auto landed = co_await finalize_branch(handle, write->name, core::default_branch_name(),
                                         *commit, write->fork_point, 0);
  if (!landed) co_return std::unexpected(landed.error().to_string());
  co_return std::expected<void, std::string>{};
}

}  // namespace zinq::workspaces
