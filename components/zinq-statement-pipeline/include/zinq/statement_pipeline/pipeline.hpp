// The query pipeline: one parsed SPARQL statement run against one storage context. It
// translates the statement into the algebra, runs the reasoning stage, takes the statistics
// snapshot and optimises (unless told to skip that), makes plan texts instead of executing for
// EXPLAIN, has the executor evaluate the plan and shapes the result by the query form. Every
// statement that completes logs one event with target `zinq_statement_pipeline::query`:
//
//   "query pipeline completed"                              translate_ms reasoning_ms stats_ms
//                                                           optimize_ms execute_ms rows
//                                                           reasoning_read_strategy
//   "query pipeline completed (EXPLAIN)"                    the same without execute_ms, rows
//   "query pipeline completed (EXPLAIN, optimization skipped)"
//
// Timings are whole milliseconds of a monotonic clock; a skipped step counts 0.
//
// The reasoning stage reads the reasoner directive: a current inferred workspace of the profile
// asked for is queried instead of the workspace, otherwise the tree is rewritten against the
// schema stored in the workspace (zinq-reasoner).
//
// Sound behaviour kept where a plain reading would lose answers: FROM / FROM NAMED resolve
// with the same prefixes as the translation (caller mappings included); CONSTRUCT template
// blank nodes are fresh per solution; SELECT * leaves out the variables that the translation
// and the reasoning rewrite make up.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/algebra/algebra.hpp>
#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/executor/execute.hpp>
#include <zinq/executor/result_writers.hpp>
#include <zinq/executor/solution.hpp>
#include <zinq/parse_sparql/model/statement.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/statement_pipeline/directives.hpp>

namespace zinq::storage {
class StorageContext;
}

namespace zinq::statement_pipeline {

inline constexpr std::string_view kQueryTarget = "zinq_statement_pipeline::query";

// "parse error: ...", "execution error: ...", "query cancelled".
using QueryError = core::QueryErrorKind;

enum class ReasoningProfile : std::uint8_t { Rdfs, OwlRl };

// How the reasoning of one read was served: an inferred workspace of a profile, or the query
// as rewritten (also for a query that asked for no reasoning).
struct ReasoningReadStrategy {
  std::optional<ReasoningProfile> inferred_workspace;
  // "QueryRewrite", "InferredWorkspace(Rdfs)", "InferredWorkspace(OwlRl)".
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const ReasoningReadStrategy&, const ReasoningReadStrategy&) = default;
};

struct QueryOptions {
  // Used by translation after the statement's own PREFIX declarations.
  std::vector<algebra::PrefixMapping> prefix_mappings;
  bool skip_optimization = false;
  // The meter of every running query of the node, which bounds what they hold together; none:
  // only the query's own budget bounds it.
  std::shared_ptr<executor::NodeQueryMemory> node_memory;
};

// The dataset a caller gives: graph sets (either present overrides FROM / FROM NAMED) and the
// flag that hides system graphs (`exclude_metadata`).
using QueryDataset = executor::QueryDataset;

struct SolutionsResult {
  std::vector<std::string> variables;
  std::vector<executor::Solution> rows;
};
struct BooleanResult {
  bool value = false;
};
struct GraphResult {
  std::vector<executor::GraphTriple> triples;
};
struct EmptyResult {};
struct ExplainResult {
  std::string translated_plan;
  std::optional<std::string> reasoned_plan;
  std::string final_plan;
};

using QueryResult =
    std::variant<SolutionsResult, BooleanResult, GraphResult, EmptyResult, ExplainResult>;

struct QueryOutcome {
  QueryResult result;
  ReasoningReadStrategy reasoning_read_strategy;
};

using QueryRun = std::expected<QueryOutcome, QueryError>;

[[nodiscard]] asio::awaitable<QueryRun> run_query_pipeline(
    const parse_sparql::model::SparqlStatement& statement, const storage::StorageContext& context,
    const DirectiveList& directives, const QueryOptions& options, const QueryDataset& dataset,
    const runtime::CancellationToken& cancellation);

// The entry for query texts that the node runs itself: the comment directives merged after
// the caller's, the text parsed (a syntax error is a `Parse` error), then the pipeline with no
// caller prefixes, optimisation on and no dataset given.
[[nodiscard]] asio::awaitable<QueryRun> execute_query(const storage::StorageContext& context,
                                                      std::string_view text,
                                                      const DirectiveList& directives,
                                                      const runtime::CancellationToken& cancellation);

// The graph ids of the FROM and FROM NAMED IRIs of a translated query, unless the caller gives
// graph sets of its own; `exclude_metadata` always comes from the caller.
[[nodiscard]] QueryDataset resolve_query_dataset(const algebra::AlgebraStatement& statement,
                                                 const QueryDataset& caller);

// The triples of a Construct root's templates over the rows: variables replaced by their
// bindings (a template with an unbound one yields nothing for that row), template blank nodes
// fresh per row ("c<row>_<label>"), triples with a literal subject or a predicate that is not
// an IRI dropped, duplicates dropped (first seen kept). Empty for another root.
[[nodiscard]] std::vector<executor::GraphTriple> construct_triples(
    const algebra::AlgebraOp& root, const std::vector<executor::Solution>& rows);

// Every variable bound in some row, each once, in byte order, leaving out names that the
// system makes up (translation's ".", the reasoning rewrite's "__rdfs_" and "__owl_").
[[nodiscard]] std::vector<std::string> solution_variables_from_rows(
    const std::vector<executor::Solution>& rows);

}  // namespace zinq::statement_pipeline
