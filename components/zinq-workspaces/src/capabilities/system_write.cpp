/*
 * Carries a system update from text to a landed commit in one call. The text is parsed, a write
 * branch is begun from the default branch, the update is applied to the state at the fork point,
 * and the result is committed and handed to finalize_write. Each step needs the one before it, and
 * the first failure ends the call with that step's error as text.
 */
#include "system_write.hpp"

#include <optional>
#include <utility>

#include <zinq/hamt/hamt.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/statement_pipeline/update.hpp>
#include <zinq/storage/context_commit.hpp>

namespace zinq::workspaces::detail {

asio::awaitable<std::expected<void, std::string>> system_write(const WorkspaceHandle& handle,
                                                               std::string_view update_text,
                                                               std::string_view commit_message) {
  using Failure = std::unexpected<std::string>;
  // Parsed before the branch is begun, so text that does not parse leaves no write branch behind.
  auto statement = parse_sparql::parse_sparql(update_text);
  if (!statement) {
    co_return Failure(
        core::QueryErrorKind(core::QueryErrorKind::Parse{statement.error()}).to_string());
  }
  auto start = co_await handle.begin_branch_write("workspace", core::default_branch_name());
  if (!start) co_return Failure(start.error().to_string());
  std::optional<storage::StorageContext> context;
  // Without a fork point there is no commit to load, so the update starts from an empty map and an
  // empty dictionary.
  if (start->fork_point) {
    auto loaded = co_await handle.hydrate_state(*start->fork_point);
    if (!loaded) co_return Failure(loaded.error().to_string());
    context.emplace(std::move(*loaded));
  } else {
    context.emplace(storage::new_storage_context(handle.store(), hamt::Hamt(handle.store()),
                                                 storage::Dictionary{}));
  }
  const runtime::CancellationToken never_cancelled;
  statement_pipeline::UpdateOptions options;
  options.caller = statement_pipeline::UpdateCaller::System;
  auto applied = co_await statement_pipeline::apply_update_operations(*statement, *context,
                                                                      never_cancelled, options);
  if (!applied) co_return Failure(applied.error().to_string());
  auto commit = co_await storage::context_commit(*context, commit_message);
  if (!commit) co_return Failure(commit.error().to_string());
  // Success is reported after the landing, not after the commit: a commit that fails to land is
  // still an error to the caller.
  auto landed = co_await handle.finalize_write(*commit, std::move(*start),
                                               core::default_branch_name(), true);
  if (!landed) co_return Failure(landed.error().to_string());
  co_return std::expected<void, std::string>{};
}

}  // namespace zinq::workspaces::detail
