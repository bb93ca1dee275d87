// The answer of a query over a workspace's current state as the replication tests compare it
// between two nodes or two states.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <zinq/runtime/cancellation.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/transaction_statement.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::host::test {

// Each row of the answer, its cells joined by `cell` (an unbound one as "-", `cell` after
// each; with `first_only` the first cell alone), sorted. A failed query fails the test and
// gives no rows. The handle is a pointer so that the caller keeps it alive, not a temporary.
inline asio::awaitable<std::vector<std::string>> sorted_rows(
    const workspaces::WorkspaceHandle* handle, std::string query, bool first_only) {
  std::vector<std::string> out;
  auto reading = handle->handle_read_context();
  auto read = co_await std::move(reading);
  const statement_pipeline::DirectiveList directives;
  const runtime::CancellationToken token;
  auto querying = statement_pipeline::execute_query(*read, query, directives, token);
  auto outcome = co_await std::move(querying);
  EXPECT_TRUE(outcome) << query << ": " << outcome.error().to_string();
  if (!outcome) co_return out;
  for (const auto& row : statement_pipeline::query_result_table(*outcome).rows) {
    if (first_only) {
      out.push_back(row.at(0).value_or("-"));
      continue;
    }
    std::string text;
    for (const auto& cell : row) text += cell.value_or("-") + "\t";
    out.push_back(std::move(text));
  }
  std::sort(out.begin(), out.end());
  co_return out;
}

}  // namespace zinq::host::test
