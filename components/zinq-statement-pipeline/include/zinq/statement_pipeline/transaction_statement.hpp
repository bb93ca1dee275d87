// One statement of an open transaction, run on the transaction's working state: the storage
// context its executor forked from the target branch when the transaction began. Queries read
// that state; SPARQL updates change it in place (a whole statement or nothing: a failed update
// leaves the state as the earlier statements left it). Nothing is committed here; the
// transaction's commit or rollback belongs to its executor.
//
// Failure texts: "parse error: " and the parser's message; a query's error as it displays
// ("execution error: ...", "query cancelled"); "execution error: " and the message of a
// translation or update failure ("unsupported update operation" for LOAD and branch
// operations, "unsupported graph management operation" for CREATE, ADD, COPY and MOVE).
// Cypher and GQL statements are parsed by their front ends (a mutation is the parser's error,
// unchanged) and run by the property-graph road over the working state with its own vocabulary
// and no reasoning; a parse or run failure is its text unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/runtime/cancellation.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>

namespace zinq::storage {
class StorageContext;
}

namespace zinq::statement_pipeline {

enum class StatementLanguage : std::uint8_t { Sparql, Cypher, Gql };

// Columns and rows; an absent entry is an unbound variable.
struct ResultTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  friend bool operator==(const ResultTable&, const ResultTable&) = default;
};

struct StatementUpdated {
  friend bool operator==(const StatementUpdated&, const StatementUpdated&) = default;
};
struct StatementTable {
  ResultTable table;
  friend bool operator==(const StatementTable&, const StatementTable&) = default;
};
struct StatementFailed {
  std::string message;
  friend bool operator==(const StatementFailed&, const StatementFailed&) = default;
};
using StatementOutcome = std::variant<StatementUpdated, StatementTable, StatementFailed>;

// A query result as a table: solutions by variable (terms in N-Triples form), ASK as one
// column "result", CONSTRUCT/DESCRIBE as "subject", "predicate", "object", EXPLAIN as one
// column "plan" holding the strategy and the plans in Markdown sections; nothing for an empty
// result.
[[nodiscard]] ResultTable query_result_table(const QueryOutcome& outcome);

// Runs the statement on the working state. The caller's token cancels the queries and the
// WHERE evaluations it starts. A query sees no system graph, as every user query, unless the
// caller has checked that the user may ask for them (`include_metadata`, for an Admin or
// Owner); the keyring stays hidden either way.
[[nodiscard]] asio::awaitable<StatementOutcome> execute_transaction_statement(
    std::string_view text, StatementLanguage language, storage::StorageContext& working_state,
    const runtime::CancellationToken& cancellation, bool include_metadata = false);

}  // namespace zinq::statement_pipeline
