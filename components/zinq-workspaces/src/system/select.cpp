/*
 * Runs SELECT text against system state and gives back the solution rows, or the failure as text.
 * Both strict entry points parse first and then share one query run; they differ in where the
 * state comes from, a read context taken from the handle or one the caller already holds. The
 * lenient form builds on the first and turns a failure into a warning and an empty result.
 */
#include <utility>
#include <variant>

#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

#include "log_target.hpp"
#include "system/read_failure.hpp"

namespace zinq::workspaces::sys {

namespace {

using Rows = std::expected<std::vector<Solution>, std::string>;

// The node's own read: every graph of the store, the keyring included.
asio::awaitable<Rows> select_on(const parse_sparql::model::SparqlStatement& parsed,
                                const storage::StorageContext& state) {
  statement_pipeline::QueryDataset dataset;
  dataset.keyring_access = true;
  const runtime::CancellationToken never_cancelled;
  auto run = co_await statement_pipeline::run_query_pipeline(parsed, state, {}, {}, dataset,
                                                             never_cancelled);
  if (!run) co_return std::unexpected(run.error().to_string());
  auto* solutions = std::get_if<statement_pipeline::SolutionsResult>(&run->result);
  // A statement whose result is not a set of solutions counts as a success with no rows, not as an
  // error.
  if (solutions == nullptr) co_return std::vector<Solution>{};
  co_return std::move(solutions->rows);
}

std::expected<parse_sparql::model::SparqlStatement, std::string> parse_select(
    const std::string& select_text) {
  auto parsed = parse_sparql::parse_sparql(select_text);
  if (!parsed) {
    return std::unexpected(
        core::QueryErrorKind(core::QueryErrorKind::Parse{parsed.error()}).to_string());
  }
  return std::move(*parsed);
}

}  // namespace

asio::awaitable<Rows> system_select(const WorkspaceHandle& handle, std::string select_text) {
  auto parsed = parse_select(select_text);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  // Parsing comes first, so malformed text fails without waiting for the read context. The guard
  // lives in the coroutine frame and is held until the rows are ready.
  auto guard = co_await handle.handle_read_context();
  co_return co_await select_on(*parsed, *guard);
}

// `state` is kept by reference across suspensions, so the caller must keep it alive until the
// awaitable finishes.
asio::awaitable<Rows> system_select_in(const storage::StorageContext& state,
                                       std::string select_text) {
  auto parsed = parse_select(select_text);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  co_return co_await select_on(*parsed, state);
}

asio::awaitable<std::vector<Solution>> system_select_lenient(const WorkspaceHandle& handle,
                                                             std::string select_text,
                                                             std::string what) {
  // An empty result here can mean a failed read as well as no match; only the log tells them
  // apart.
  auto rows = co_await system_select(handle, std::move(select_text));
  if (rows) co_return std::move(*rows);
  warn_read_as_no_rows(what, rows.error());
  co_return std::vector<Solution>{};
}

void warn_read_as_no_rows(std::string_view what, const std::string& err) {
  ZINQ_WARN(kLogTarget, "system read failed, reading it as no rows",
            field("read", std::string(what)), field("err", err));
}

}  // namespace zinq::workspaces::sys
