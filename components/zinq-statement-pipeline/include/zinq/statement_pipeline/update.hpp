// SPARQL Update execution: one parsed update statement (a whole `;` sequence) applied to a
// storage context.
//
// A statement never half-applies: its operations run one after another on a fork of the
// context, each seeing the writes of the ones before it, and the fork's state moves into the
// context only when every operation succeeded (and, for execute_sparql_update, the commit did
// too). On any failure the context is exactly as it was.
//
// Operations: INSERT DATA, DELETE DATA, DELETE/INSERT WHERE (WITH and USING applied; an insert
// template's blank node is a new node for every solution, never shared with another statement),
// CLEAR and DROP of one graph, DEFAULT, NAMED or ALL (DROP behaves as CLEAR: graphs exist only
// through their quads). CREATE, ADD, COPY and MOVE fail with "unsupported graph management
// operation"; LOAD, queries and branch statements with "unsupported update operation".
//
// Callers act as a user or as the node itself. A user's data quads, template quads and
// CLEAR/DROP targets in a system graph fail naming the graph; a user's CLEAR NAMED and CLEAR ALL
// leave the system graphs (and the dictionary) alone; a user's WHERE sees no system graph.
//
// Literals are stored through the literal codec (datatype and language kept); a text that is
// not an IRI is an error, never an abort. Every failure is an `Execution` error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/algebra/algebra.hpp>
#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/parse_sparql/model/statement.hpp>
#include <zinq/runtime/cancellation.hpp>

namespace zinq::storage {
class StorageContext;
}

namespace zinq::statement_pipeline {

inline constexpr std::string_view kUpdateTarget = "zinq_statement_pipeline::update";

enum class UpdateCaller : std::uint8_t { User, System };

using UpdateRun = std::expected<void, core::QueryErrorKind>;

// Rebuilds what is derived from the committed state (inferred workspaces). Its failure after a
// successful commit is logged as a warning; the update has succeeded.
using RebuildHook = std::function<asio::awaitable<UpdateRun>(storage::StorageContext&)>;

struct UpdateOptions {
  UpdateCaller caller = UpdateCaller::User;
  RebuildHook rebuild;
};

// Applies the statement's operations to the context without committing (a transaction's
// working state, a write branch that its owner finalizes).
[[nodiscard]] asio::awaitable<UpdateRun> apply_update_operations(
    const parse_sparql::model::SparqlStatement& statement, storage::StorageContext& context,
    const runtime::CancellationToken& cancellation, const UpdateOptions& options = {});

// Applies the operations, commits once with their messages joined by "; ", then runs the
// rebuild hook.
[[nodiscard]] asio::awaitable<UpdateRun> execute_sparql_update(
    const parse_sparql::model::SparqlStatement& statement, storage::StorageContext& context,
    const runtime::CancellationToken& cancellation, const UpdateOptions& options = {});

// The commit message of one operation: "SPARQL INSERT DATA", "SPARQL DELETE DATA",
// "SPARQL DELETE/INSERT WHERE", "SPARQL CLEAR " / "SPARQL DROP " and the target
// ("GRAPH <iri>", "DEFAULT", "NAMED", "ALL").
[[nodiscard]] std::string update_commit_message(const algebra::AlgebraOp& operation);

}  // namespace zinq::statement_pipeline
