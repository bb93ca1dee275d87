// The property-graph road of the query pipeline: one parsed Cypher or GQL query run over one
// storage context. The query is translated into the algebra, rewritten for reasoning when
// profiles are asked for (always the rewrite: no inferred workspace is read on this road),
// optimised with the context's statistics unless told not to, and evaluated by the executor,
// with the same steps the SPARQL road takes. The keyring graph is never read, and the other
// system graphs only when the caller lets them be.
//
// The vocabulary a statement runs with comes from the state it reads: every class (an object
// of rdf:type) and every predicate whose local name (after the last "#" or "/") no other class,
// or no other predicate, shares maps that name to its IRI; a name it does not hold takes the
// "urn:zinq:" fallback of the translation. A committed state's vocabulary is made once and kept
// by its head.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/algebra_lpg/lpg_query.hpp>
#include <zinq/algebra_lpg/translate.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>

namespace zinq::storage {
class StorageContext;
}

namespace zinq::statement_pipeline {

struct LpgRunOptions {
  bool skip_optimization = false;
  // Handed to the executor unchanged (its hash joins and top-k selection).
  bool fast_paths = true;
  // Whether the system graphs other than the keyring are hidden (a user's query without the
  // right to see them).
  bool hide_system_graphs = true;
};

// The column names of a query's answer: the translation's own (`lpg_result_columns`), so that
// they are the columns its final projection lists. For RETURN * they are the variables still
// visible: a WITH without * passes on only its own columns.
[[nodiscard]] std::vector<std::string> lpg_column_names(const algebra_lpg::LpgQuery& query);

// A `SolutionsResult` with the query's columns and the executor's rows in its order, or the
// translation's error text or the evaluation's error text, unchanged ("query cancelled" at once
// when the token is already cancelled).
[[nodiscard]] asio::awaitable<std::expected<QueryResult, std::string>> run_lpg_statement(
    const algebra_lpg::LpgQuery& query, const algebra_lpg::LpgVocabulary& vocabulary,
    const storage::StorageContext& context, const std::vector<ReasoningProfile>& profiles,
    const LpgRunOptions& options, const runtime::CancellationToken& cancellation);

// The vocabulary of the context's state (see above); never fails (a state that cannot be read
// gives what was read, and is not kept). The scans stop when `cancellation` is cancelled; what
// they had read is not kept either, and the statement run with it then reports the
// cancellation.
[[nodiscard]] asio::awaitable<std::shared_ptr<const algebra_lpg::LpgVocabulary>> state_lpg_vocabulary(
    const storage::StorageContext& context, const runtime::CancellationToken& cancellation);

// A user's Cypher or GQL query as the node's front ends and transactions run it: no reasoning,
// optimised, with the executor's fast paths, the system graphs other than the keyring shown
// only with `include_metadata`; the answer as a query outcome with no reasoning strategy.
[[nodiscard]] asio::awaitable<std::expected<QueryOutcome, std::string>> run_lpg_query(
    const algebra_lpg::LpgQuery& query, const algebra_lpg::LpgVocabulary& vocabulary,
    const storage::StorageContext& context, bool include_metadata,
    const runtime::CancellationToken& cancellation);

}  // namespace zinq::statement_pipeline
