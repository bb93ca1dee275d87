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

namespace {

struct Written {
  Cid commit;
  std::shared_ptr<const storage::StorageContext> state;
};

// The state at the fork point, the write's own: a failure drops it whole.
asio::awaitable<std::expected<storage::StorageContext, std::string>> fork_state(
    const WorkspaceHandle& handle, std::optional<Cid> fork_point) {
  if (fork_point) {
    // Main's live state is usually that very state: a fork of it costs no load.
    auto live = co_await handle.handle_read_context();
    if (live->head == fork_point) co_return storage::fork_storage_context(*live);
  }
  if (fork_point) {
    auto hydrated = co_await handle.hydrate_state(*fork_point);
    if (!hydrated) co_return std::unexpected(hydrated.error().to_string());
    co_return std::move(*hydrated);
  }
  co_return storage::new_storage_context(handle.store(), hamt::Hamt(handle.store()),
                                         storage::Dictionary{});
}

std::expected<parse_sparql::model::SparqlStatement, std::string> parse_system_text(
    const std::string& update_text, const std::string& commit_message) {
  auto statement = parse_sparql::parse_sparql(update_text);
  if (statement) return std::move(*statement);
  const std::string error =
      core::QueryErrorKind(core::QueryErrorKind::Parse{statement.error()}).to_string();
  ZINQ_ERROR(kLogTarget, "system SPARQL parse error (this is a bug): " + error,
             field("commit_message", commit_message));
  return std::unexpected(error);
}

// The update applied to the state at the fork point and committed. With `compose`, the text is
// made from that state first (a parsed `statement` is then absent).
asio::awaitable<std::expected<Written, std::string>> write_on_fork(
    const WorkspaceHandle& handle, std::optional<parse_sparql::model::SparqlStatement> statement,
    const ComposeOnState* compose, std::optional<Cid> fork_point,
    const std::string& commit_message) {
  auto state = co_await fork_state(handle, fork_point);
  if (!state) co_return std::unexpected(std::move(state.error()));
  if (compose != nullptr) {
    auto text = co_await (*compose)(*state);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto parsed = parse_system_text(*text, commit_message);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    statement.emplace(std::move(*parsed));
  }

  // Nothing raises this token: a system update cannot be cancelled.
  const runtime::CancellationToken never_cancelled;
  statement_pipeline::UpdateOptions options;
  options.caller = statement_pipeline::UpdateCaller::System;
  auto applied = co_await statement_pipeline::apply_update_operations(*statement, *state,
                                                                      never_cancelled, options);
  if (!applied) co_return std::unexpected(applied.error().to_string());

  auto commit = co_await storage::context_commit(*state, commit_message);
  if (!commit) co_return std::unexpected(commit.error().to_string());
  co_return Written{*commit, std::make_shared<const storage::StorageContext>(std::move(*state))};
}

asio::awaitable<std::expected<void, std::string>> write_and_land(
    const WorkspaceHandle& handle, std::optional<parse_sparql::model::SparqlStatement> statement,
    const ComposeOnState* compose, const std::string& commit_message) {
  // From here on the write branch exists. A failed write removes it before the call returns;
  // its guard removes it should the call be abandoned on the way. It gets no file: this call
  // returns only once the write has landed or failed, so a crash on the way leaves the write
  // unreported and the workspace as before it, and a file would only be written to be removed.
  auto write = co_await handle.begin_branch_write(kSystemWriteBranchPrefix,
                                                  core::default_branch_name(),
                                                  branch::BranchFile::Unwritten);
  if (!write) co_return std::unexpected(write.error().to_string());

  auto written = co_await write_on_fork(handle, std::move(statement), compose, write->fork_point,
                                        commit_message);
  if (!written) {
    co_await handle.handle_delete_branch(write->name);
    write->guard.dismiss();
    co_return std::unexpected(std::move(written.error()));
  }

  // The finalize step owns the branch now: it removes it whether the write lands or not. The
  // committed state goes along, so that main need not load it again.
  write->guard.dismiss();
  auto landed = co_await finalize_branch(handle, write->name, core::default_branch_name(),
                                         written->commit, write->fork_point, 0,
                                         std::move(written->state));
  if (!landed) co_return std::unexpected(landed.error().to_string());
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> branch_per_write_execute(
    const WorkspaceHandle& handle, std::string update_text, std::string commit_message) {
  auto parsed = parse_system_text(update_text, commit_message);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  // Built outside the co_await expression: GCC 12 destroys such temporaries twice.
  std::optional<parse_sparql::model::SparqlStatement> statement(std::move(*parsed));
  co_return co_await write_and_land(handle, std::move(statement), nullptr, commit_message);
}

asio::awaitable<std::expected<void, std::string>> branch_per_write_compose(
    const WorkspaceHandle& handle, ComposeOnState compose, std::string commit_message) {
  std::optional<parse_sparql::model::SparqlStatement> none;
  co_return co_await write_and_land(handle, std::move(none), &compose, commit_message);
}

}  // namespace zinq::workspaces
