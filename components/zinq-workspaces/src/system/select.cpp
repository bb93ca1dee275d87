#include <utility>
#include <variant>

#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

#include "log_target.hpp"

namespace zinq::workspaces::sys {

asio::awaitable<std::expected<std::vector<Solution>, std::string>> system_select(
    const WorkspaceHandle& handle, std::string select_text) {
  auto parsed = parse_sparql::parse_sparql(select_text);
  if (!parsed) {
    co_return std::unexpected(
        core::QueryErrorKind(core::QueryErrorKind::Parse{parsed.error()}).to_string());
  }
  // The node's own read: every graph of the store, the keyring included.
  statement_pipeline::QueryDataset dataset;
  dataset.keyring_access = true;
  const runtime::CancellationToken never_cancelled;
  std::optional<statement_pipeline::QueryRun> run;
  {
    auto guard = co_await handle.handle_read_context();
    run.emplace(co_await statement_pipeline::run_query_pipeline(*parsed, *guard, {}, {}, dataset,
                                                                never_cancelled));
  }
  if (!*run) co_return std::unexpected(run->error().to_string());
  auto* solutions = std::get_if<statement_pipeline::SolutionsResult>(&(*run)->result);
  if (solutions == nullptr) co_return std::vector<Solution>{};
  co_return std::move(solutions->rows);
}

asio::awaitable<std::vector<Solution>> system_select_lenient(const WorkspaceHandle& handle,
                                                             std::string select_text,
                                                             std::string what) {
  auto rows = co_await system_select(handle, std::move(select_text));
  if (rows) co_return std::move(*rows);
  ZINQ_WARN(kLogTarget, "system read failed, reading it as no rows", field("read", what),
            field("err", rows.error()));
  co_return std::vector<Solution>{};
}

}  // namespace zinq::workspaces::sys
