/*
 * Runs one statement of an open transaction against its working state and reports a table, an
 * update or a failure text. Cypher and GQL go through the LPG query path; SPARQL splits into query
 * forms, which run the query pipeline, and the rest, which are applied as updates. Both query
 * paths end in query_result_table, which flattens each kind of result into named columns and text
 * cells.
 */
#include <zinq/statement_pipeline/transaction_statement.hpp>

#include <zinq/parse_cypher/parse_cypher.hpp>
#include <zinq/parse_gql/parse_gql.hpp>
#include <zinq/statement_pipeline/lpg_statement.hpp>

#include <utility>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/executor/result_writers.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/statement_pipeline/update.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::statement_pipeline {

namespace {

// When the N-Triples writer declines a term, whatever it put in the buffer is dropped and the
// algebra's own rendering is used, so a cell still gets text.
std::string term_text(const algebra::TermPattern& term) {
  std::string out;
  if (!executor::write_term_ntriples(out, term)) return algebra::render_term(term);
  return out;
}

// The leading newline leaves a blank line after the text before it, and the fence keeps the plan's
// own line breaks and indentation when shown as Markdown.
void append_plan_section(std::string& out, std::string_view heading, const std::string& plan) {
  out += "\n## ";
  out += heading;
  out += "\n\n```\n";
  out += plan;
  out += "\n```\n";
}

// The caller sends whatever is not listed here to the update path, so a new read form must be
// added here or it would be applied as an update.
bool is_query_form(const parse_sparql::model::SparqlStatement& statement) {
  using namespace parse_sparql::model;
  return std::holds_alternative<SelectQuery>(statement.body) ||
         std::holds_alternative<ConstructQuery>(statement.body) ||
         std::holds_alternative<DescribeQuery>(statement.body) ||
         std::holds_alternative<AskQuery>(statement.body);
}

}  // namespace

// Each row has one cell per column, in column order. A result that is none of the four kinds
// handled gives a table with no columns and no rows.
ResultTable query_result_table(const QueryOutcome& outcome) {
  ResultTable table;
  const QueryResult& result = outcome.result;
  if (const auto* solutions = std::get_if<SolutionsResult>(&result)) {
    table.columns = solutions->variables;
    for (const executor::Solution& row : solutions->rows) {
      std::vector<std::optional<std::string>> cells;
      cells.reserve(table.columns.size());
      for (const std::string& name : table.columns) {
        const algebra::TermPattern* value = row.find(name);
        // An unbound variable becomes an empty cell rather than being skipped, which keeps later
        // cells under their columns: columns a, b, c with b unbound give a value, nothing, a
        // value.
        cells.push_back(value ? std::optional<std::string>(term_text(*value)) : std::nullopt);
      }
      table.rows.push_back(std::move(cells));
    }
  } else if (const auto* boolean = std::get_if<BooleanResult>(&result)) {
    table.columns = {"result"};
    table.rows.push_back({std::string(boolean->value ? "true" : "false")});
  } else if (const auto* graph = std::get_if<GraphResult>(&result)) {
    table.columns = {"subject", "predicate", "object"};
    for (const executor::GraphTriple& triple : graph->triples) {
      table.rows.push_back({term_text(triple.subject), term_text(triple.predicate),
                            term_text(triple.object)});
    }
  } else if (const auto* explain = std::get_if<ExplainResult>(&result)) {
    // EXPLAIN answers as one cell of Markdown: the read strategy first, then the plans in the
    // order the stages produce them.
    std::string text = "## Reasoning Strategy\n\n`" +
                       outcome.reasoning_read_strategy.debug_text() + "`\n";
    append_plan_section(text, "Unoptimized Plan", explain->translated_plan);
    // This section appears just when the reasoning stage rewrote the tree, so a query without
    // reasoning shows two plans.
    if (explain->reasoned_plan) append_plan_section(text, "Reasoned Plan", *explain->reasoned_plan);
    append_plan_section(text, "Optimized Plan", explain->final_plan);
    table.columns = {"plan"};
    table.rows.push_back({std::move(text)});
  }
  return table;
}

// Parse, cancellation and execution errors come back as a StatementFailed holding text, so the
// caller has one outcome to inspect for all three languages. The working state is taken by
// reference and must stay alive until the coroutine finishes.
asio::awaitable<StatementOutcome> execute_transaction_statement(
    std::string_view text, StatementLanguage language, storage::StorageContext& working_state,
    const runtime::CancellationToken& cancellation, bool include_metadata) {
  if (language != StatementLanguage::Sparql) {
    // Cypher and GQL read only: the parsers refuse mutations. Their texts, like their failures,
    // come unchanged; the vocabulary is the working state's own.
    auto parsed = language == StatementLanguage::Cypher ? parse_cypher::parse_cypher(text)
                                                        : parse_gql::parse_gql(text);
    if (!parsed) co_return StatementFailed{std::move(parsed.error())};
    const std::shared_ptr<const algebra_lpg::LpgVocabulary> vocabulary =
        co_await state_lpg_vocabulary(working_state, cancellation);
    auto run = co_await run_lpg_query(*parsed, *vocabulary, working_state, include_metadata,
                                      cancellation);
    if (!run) co_return StatementFailed{std::move(run.error())};
    co_return StatementTable{query_result_table(*run)};
  }
  auto parsed = parse_sparql::parse_sparql(text);
  if (!parsed) co_return StatementFailed{QueryError(QueryError::Parse{parsed.error()}).to_string()};
  // Checked after parsing and before either path starts, so a statement cancelled by then neither
  // reads nor changes the working state.
  if (cancellation.is_cancelled()) co_return StatementFailed{QueryError(QueryError::Cancelled{}).to_string()};
  if (is_query_form(*parsed)) {
    // Comment directives are not read on this road: no reasoner, no caller prefixes.
    QueryDataset dataset;
    // System graphs are hidden from the query unless the caller asks for metadata.
    dataset.hide_system_graphs = !include_metadata;
    // Named first: g++ 12 destroys twice a temporary made inside the arguments of an awaited call.
    const DirectiveList no_directives;
    const QueryOptions options;
    auto run = co_await run_query_pipeline(*parsed, working_state, no_directives, options, dataset,
                                           cancellation);
    if (!run) co_return StatementFailed{run.error().to_string()};
    co_return StatementTable{query_result_table(*run)};
  }
  // The user's statement: system graphs stay read-only, and it is applied whole or not at all.
  auto applied = co_await apply_update_operations(*parsed, working_state, cancellation);
  // The operations run on a fork that the working state adopts after the last one succeeds. If the
  // second of two fails, the first one's changes go with the fork and the working state stays as
  // it was.
  if (!applied) co_return StatementFailed{applied.error().to_string()};
  // No commit is made here: the changes live in the working state, where a later statement run on
  // it will see them.
  co_return StatementUpdated{};
}

}  // namespace zinq::statement_pipeline
