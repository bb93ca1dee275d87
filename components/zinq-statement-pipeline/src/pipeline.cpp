/*
 * Runs a SPARQL query from its text or parsed statement to its result. The statement is translated
 * to algebra, passed through the reasoning stage, optimised with statistics of the context it will
 * read, evaluated, and its rows turned into the result its form calls for. The tree is moved from
 * step to step, so whatever needs an earlier state of it, such as a plan text for EXPLAIN, is
 * taken before the move. EXPLAIN stops before evaluation and returns the plans instead. Errors of
 * translation, planning and evaluation end the run early as a query error.
 */
#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_set>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/translate.hpp>
#include <zinq/statement_pipeline/optimizer.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/statistics.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/telemetry/log.hpp>

#include "query_steps.hpp"
#include "reasoning_stage.hpp"

namespace zinq::statement_pipeline {

namespace {

namespace model = parse_sparql::model;
using Clock = std::chrono::steady_clock;

// Counts on the steady clock, so a change of the system time cannot disturb it; parts of a
// millisecond are dropped, so 1.9 ms gives 1.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

enum class Shape : std::uint8_t { Select, Describe, Ask, Construct, Other };

Shape statement_result_shape(const model::SparqlStatement& statement) {
  if (std::holds_alternative<model::SelectQuery>(statement.body)) return Shape::Select;
  if (std::holds_alternative<model::ConstructQuery>(statement.body)) return Shape::Construct;
  if (std::holds_alternative<model::DescribeQuery>(statement.body)) return Shape::Describe;
  if (std::holds_alternative<model::AskQuery>(statement.body)) return Shape::Ask;
  return Shape::Other;
}

// The projected names of a SELECT; empty for SELECT *.
std::vector<std::string> projection_variables(const model::SparqlStatement& statement) {
  std::vector<std::string> out;
  const auto* select = std::get_if<model::SelectQuery>(&statement.body);
  if (select == nullptr || !select->select.projection) return out;
  for (const auto& item : *select->select.projection) {
    if (const auto* variable = std::get_if<model::SpannedVariable>(&item)) {
      out.push_back(variable->name);
    } else {
      // An expression item is listed under the variable it is bound to, not under the expression
      // itself.
      out.push_back(std::get<model::ExpressionSelectItem>(item).variable.name);
    }
  }
  return out;
}

bool statement_requests_explain(const model::SparqlStatement& statement) {
  return std::ranges::any_of(statement.pragmas, [](const model::Pragma& pragma) {
    return std::holds_alternative<model::ExplainPragma>(pragma.kind);
  });
}

// Looks only at the first row. No row, no such binding, a value that is not a literal, or any text
// but exactly "true" all give false.
bool ask_result_from_rows(const std::vector<executor::Solution>& rows) {
  if (rows.empty()) return false;
  const algebra::TermPattern* value = rows.front().find("__ask_result");
  if (value == nullptr) return false;
  const auto* literal = std::get_if<algebra::PatternLiteral>(value);
  return literal != nullptr && literal->value == "true";
}

// Applied only where the names are gathered from rows; a SELECT that lists its variables keeps
// them as written.
bool is_hidden_variable(std::string_view name) {
  return algebra::is_generated_variable(name) || name.starts_with("__rdfs_") ||
         name.starts_with("__owl_");
}

std::string plan_text(const algebra::AlgebraOp& op, const algebra::PrefixMap& prefixes) {
  return algebra::compact_iris_in_text(algebra::render_plan(op), prefixes);
}

// A template position filled from a row; none when its variable is unbound.
std::optional<algebra::TermPattern> instantiate(const algebra::TermPattern& term,
                                                const executor::Solution& row, std::size_t index) {
  if (const auto* variable = std::get_if<algebra::PatternVariable>(&term)) {
    const algebra::TermPattern* value = row.find(variable->name);
    if (value == nullptr) return std::nullopt;
    return *value;
  }
  if (const auto* blank = std::get_if<algebra::BlankNodeLabel>(&term)) {
    // The row index keeps blank nodes of different rows apart, while one label used twice in a
    // row's templates stays one node: label "x" becomes "c0_x" in the first row and "c1_x" in the
    // second.
    return algebra::BlankNodeLabel{"c" + std::to_string(index) + "_" + blank->label};
  }
  if (std::holds_alternative<algebra::RdfType>(term)) {
    // The rdf:type shorthand is a term kind of its own, so it is written out as an IRI to pass the
    // predicate check in construct_triples.
    return algebra::iri_term(algebra::kRdfTypeIri);
  }
  return term;
}

// Serves only to compare triples. The newline after each term marks where it ends, and a term
// without an N-Triples form falls back to its rendered text.
std::string triple_key(const executor::GraphTriple& triple) {
  std::string key;
  for (const algebra::TermPattern* term : {&triple.subject, &triple.predicate, &triple.object}) {
    if (auto text = executor::term_ntriples(*term)) {
      key += *text;
    } else {
      key += algebra::render_term(*term);
    }
    key += '\n';
  }
  return key;
}

// The row figure for the log: a boolean counts as one, and results that are neither solutions,
// graph nor boolean count as zero.
std::uint64_t result_rows(const QueryResult& result) {
  if (const auto* solutions = std::get_if<SolutionsResult>(&result)) return solutions->rows.size();
  if (const auto* graph = std::get_if<GraphResult>(&result)) return graph->triples.size();
  if (std::holds_alternative<BooleanResult>(result)) return 1;
  return 0;
}

}  // namespace

std::string ReasoningReadStrategy::debug_text() const {
  if (!inferred_workspace) return "QueryRewrite";
  return *inferred_workspace == ReasoningProfile::Rdfs ? "InferredWorkspace(Rdfs)"
                                                       : "InferredWorkspace(OwlRl)";
}

QueryDataset resolve_query_dataset(const algebra::AlgebraStatement& statement,
                                   const QueryDataset& caller) {
  // The caller's dataset wins as a whole: if it sets just one of the two graph sets, the
  // statement's own dataset clause is still ignored entirely.
  if (caller.default_graphs || caller.named_graphs) return caller;
  QueryDataset out;
  // These two settings are taken from the caller on either path, so the query text cannot change
  // them.
  out.hide_system_graphs = caller.hide_system_graphs;
  out.keyring_access = caller.keyring_access;
  if (statement.dataset) {
    // Both sets are created even if one gets no graph. A statement with only FROM NAMED thus ends
    // with an empty default set, which differs from an unset one.
    out.default_graphs.emplace();
    out.named_graphs.emplace();
    for (const iri::Iri& graph : statement.dataset->default_graphs) {
      out.default_graphs->insert(blockstore::iri_id128(graph.text()));
    }
    for (const iri::Iri& graph : statement.dataset->named_graphs) {
      out.named_graphs->insert(blockstore::iri_id128(graph.text()));
    }
  }
  return out;
}

std::vector<executor::GraphTriple> construct_triples(const algebra::AlgebraOp& root,
                                                     const std::vector<executor::Solution>& rows) {
  std::vector<executor::GraphTriple> out;
  // Only the root is examined. The pipeline passes the tree as it stands after optimisation, so
  // the rewrites must leave the Construct node on top, or no triple comes out.
  const auto* construct = std::get_if<algebra::Construct>(&root);
  if (construct == nullptr) return out;
  std::unordered_set<std::string> seen;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    for (const algebra::TripleTemplate& pattern : construct->templates) {
      auto subject = instantiate(pattern.subject, rows[index], index);
      auto predicate = instantiate(pattern.predicate, rows[index], index);
      auto object = instantiate(pattern.object, rows[index], index);
      // An unbound variable drops just this triple; the other templates of the same row are still
      // filled.
      if (!subject || !predicate || !object) continue;
      // RDF allows no literal subject and only IRIs as predicates.
      if (std::holds_alternative<algebra::PatternLiteral>(*subject) ||
          !std::holds_alternative<algebra::IriRef>(*predicate)) {
        continue;
      }
      executor::GraphTriple triple{std::move(*subject), std::move(*predicate), std::move(*object)};
      // Duplicates are dropped across all rows and templates, and the first occurrence keeps its
      // place. The key is built before the triple is moved into the output.
      if (seen.insert(triple_key(triple)).second) out.push_back(std::move(triple));
    }
  }
  return out;
}

// Every row is considered, because a row may bind names that others leave unbound. The set makes
// the result sorted and free of duplicates: rows binding (b, a) and (c) give a, b, c.
std::vector<std::string> solution_variables_from_rows(const std::vector<executor::Solution>& rows) {
  std::set<std::string> names;
  // Rows of one evaluation mostly bind the same names in the same order: a row that binds
  // what the row before it bound adds no name, and is passed over without a set look-up.
  const executor::Solution* previous = nullptr;
  for (const auto& row : rows) {
    // Only names are compared, position by position. Rows with the same names in another order
    // simply take the slower path, with the same outcome.
    if (previous != nullptr && previous->size() == row.size() &&
        std::equal(row.begin(), row.end(), previous->begin(),
                   [](const auto& a, const auto& b) { return a.first == b.first; })) {
      continue;
    }
    previous = &row;
    for (const auto& [name, value] : row) {
      if (!is_hidden_variable(name)) names.insert(name);
    }
  }
  return {names.begin(), names.end()};
}

namespace {

// The patterns of every basic graph pattern of the tree.
void collect_bgp_patterns(const algebra::AlgebraOp& op,
                          std::vector<const algebra::TriplePattern*>& out) {
  // The collected pointers refer into the tree itself, so they hold only while it is neither moved
  // nor changed.
  if (const auto* bgp = std::get_if<algebra::Bgp>(&op)) {
    for (const algebra::TriplePattern& pattern : bgp->patterns) out.push_back(&pattern);
  }
  for (const algebra::AlgebraOp* child : algebra::children(op)) collect_bgp_patterns(*child, out);
}

}  // namespace

// Both the planning and the evaluation errors of the pipeline pass through here.
QueryError query_error_of(const core::SystemError& error) {
  if (const auto* query = error.get_if<core::QueryErrorKind>()) return *query;
  return QueryError::Execution{error.to_string()};
}

asio::awaitable<std::expected<algebra::AlgebraOp, core::SystemError>> optimize_for_context(
    algebra::AlgebraOp tree, const storage::StorageContext& context, PlanTimings& timings) {
  auto clock = Clock::now();
  // A state read lazily holds no index list until a pattern asks for one: the lists the
  // estimates read (the patterns' predicates, and their constant objects) are read first
  // (the evaluation reads most of them anyway), so that the plan is the one made with
  // every list at hand.
  std::vector<const algebra::TriplePattern*> patterns;
  // These pointers are used for loading and for the statistics, both of which must be finished
  // before the tree is moved into the optimiser below.
  collect_bgp_patterns(tree, patterns);
  auto loading = executor::load_planning_lists(context, patterns);
  auto listed = co_await std::move(loading);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  const QueryStatistics statistics = collect_query_statistics(context, patterns);
  // The figure covers loading the lists as well as collecting from them; the clock then restarts,
  // so the optimiser's time does not include it.
  timings.stats_ms = elapsed_ms(clock);
  clock = Clock::now();
  tree = optimize_algebra(std::move(tree), statistics);
  timings.optimize_ms = elapsed_ms(clock);
  co_return tree;
}

asio::awaitable<std::expected<std::vector<executor::Solution>, core::SystemError>> evaluate_plan(
    const algebra::AlgebraOp& tree, const storage::StorageContext& context,
    const QueryDataset& dataset, const runtime::CancellationToken& cancellation, bool fast_paths,
    const std::shared_ptr<executor::NodeQueryMemory>* node_memory) {
  executor::ExecutionContext execution{context, dataset, cancellation};
  execution.fast_paths = fast_paths;
  // Either a null pointer or an empty shared pointer means there is no node meter, and the
  // context's own memory setting is left as it was constructed.
  if (node_memory && *node_memory) {
    execution.memory = std::make_shared<executor::QueryMemory>(*node_memory);
  }
  // Awaiting here, instead of handing the awaitable on, keeps the local execution context alive
  // until the executor is done.
  co_return co_await executor::evaluate_algebra(tree, execution);
}

// The parameters are references held by a coroutine, so the caller must keep every argument alive
// until the run has completed.
asio::awaitable<QueryRun> run_query_pipeline(const model::SparqlStatement& statement,
                                             const storage::StorageContext& context,
                                             const DirectiveList& directives,
                                             const QueryOptions& options,
                                             const QueryDataset& dataset,
                                             const runtime::CancellationToken& cancellation) {
  const Shape shape = statement_result_shape(statement);
  const bool explain = statement_requests_explain(statement);

  auto clock = Clock::now();
  auto translated = parse_sparql::translate_sparql_statement(statement, options.prefix_mappings);
  if (!translated) co_return std::unexpected(QueryError::Execution{translated.error().to_string()});
  const std::uint64_t translate_ms = elapsed_ms(clock);
  algebra::PrefixMap prefixes;
  ExplainResult plans;
  if (explain) {
    prefixes = algebra::build_prefix_map(translated->prefixes);
    // Must come before the reasoning stage, which takes the root by move.
    plans.translated_plan = plan_text(translated->root, prefixes);
  }

  clock = Clock::now();
  ReasoningStageOutput reasoned =
      co_await run_reasoning_stage(directives, context, std::move(translated->root), explain, prefixes);
  const ReasoningReadStrategy strategy = reasoned.strategy;
  // Statistics and evaluation both read this context, so the plan is made for the data it will run
  // on. It may refer into the reasoning output, which therefore has to live until the evaluation
  // ends.
  const storage::StorageContext& query_context =
      reasoned.inferred_context ? *reasoned.inferred_context : context;
  algebra::AlgebraOp tree = std::move(reasoned.tree);
  plans.reasoned_plan = std::move(reasoned.reasoned_plan);
  const std::uint64_t reasoning_ms = elapsed_ms(clock);

  std::uint64_t stats_ms = 0;
  std::uint64_t optimize_ms = 0;
  // Without optimisation the tree is evaluated as reasoning left it, and both planning times stay
  // zero. EXPLAIN still has to return from this branch, since nothing after it checks for it.
  if (options.skip_optimization) {
    if (explain) {
      plans.final_plan = plan_text(tree, prefixes);
      ZINQ_INFO("zinq_statement_pipeline::query",
                "query pipeline completed (EXPLAIN, optimization skipped)",
                field("translate_ms", translate_ms), field("reasoning_ms", reasoning_ms),
                field("stats_ms", std::uint64_t{0}), field("optimize_ms", std::uint64_t{0}),
                debug("reasoning_read_strategy", strategy.debug_text()));
      co_return QueryOutcome{std::move(plans), strategy};
    }
  } else {
    PlanTimings timings;
    auto optimizing = optimize_for_context(std::move(tree), query_context, timings);
    auto optimized = co_await std::move(optimizing);
    if (!optimized) co_return std::unexpected(query_error_of(optimized.error()));
    tree = std::move(*optimized);
    stats_ms = timings.stats_ms;
    optimize_ms = timings.optimize_ms;
    if (explain) {
      plans.final_plan = plan_text(tree, prefixes);
      ZINQ_INFO("zinq_statement_pipeline::query", "query pipeline completed (EXPLAIN)",
                field("translate_ms", translate_ms), field("reasoning_ms", reasoning_ms),
                field("stats_ms", stats_ms), field("optimize_ms", optimize_ms),
                debug("reasoning_read_strategy", strategy.debug_text()));
      // Returning here keeps an EXPLAIN from evaluating the query; the outcome holds the plan
      // texts gathered on the way.
      co_return QueryOutcome{std::move(plans), strategy};
    }
  }

  clock = Clock::now();
  // Only the root was moved out of the translated statement, so its dataset clause can still be
  // read here.
  const QueryDataset resolved = resolve_query_dataset(*translated, dataset);
  auto rows = co_await evaluate_plan(tree, query_context, resolved, cancellation, true,
                                     &options.node_memory);
  if (!rows) co_return std::unexpected(query_error_of(rows.error()));
  const std::uint64_t execute_ms = elapsed_ms(clock);

  // Kept when the shape is Other: the statement has been evaluated, but its rows are not returned.
  QueryResult result = EmptyResult{};
  switch (shape) {
    case Shape::Select: {
      std::vector<std::string> variables = projection_variables(statement);
      // SELECT * has no listed names, so they come from the rows, and a query without rows then
      // reports no variables. This has to happen before the rows are moved into the result.
      if (variables.empty()) variables = solution_variables_from_rows(*rows);
      result = SolutionsResult{std::move(variables), std::move(*rows)};
      break;
    }
    case Shape::Describe:
      // The variable list stays empty here; the names are found only in the rows themselves.
      result = SolutionsResult{{}, std::move(*rows)};
      break;
    case Shape::Ask:
      result = BooleanResult{ask_result_from_rows(*rows)};
      break;
    case Shape::Construct:
      result = GraphResult{construct_triples(tree, *rows)};
      break;
    case Shape::Other:
      break;
  }
  ZINQ_INFO("zinq_statement_pipeline::query", "query pipeline completed",
            field("translate_ms", translate_ms), field("reasoning_ms", reasoning_ms),
            field("stats_ms", stats_ms), field("optimize_ms", optimize_ms),
            field("execute_ms", execute_ms), field("rows", result_rows(result)),
            debug("reasoning_read_strategy", strategy.debug_text()));
  co_return QueryOutcome{std::move(result), strategy};
}

asio::awaitable<QueryRun> execute_query(const storage::StorageContext& context,
                                        std::string_view text, const DirectiveList& directives,
                                        const runtime::CancellationToken& cancellation) {
  // Works on a copy, so the caller's list stays unchanged; directives found in the text are added
  // after the caller's.
  DirectiveList merged = directives;
  for (QueryDirective& found : parse_query_directives(text)) {
    add_query_directive(merged, std::move(found));
  }
  auto parsed = parse_sparql::parse_sparql(text);
  if (!parsed) co_return std::unexpected(QueryError::Parse{parsed.error()});
  // With a default dataset the statement's own dataset clause decides the graphs. The await keeps
  // the parsed statement and merged directives, which the pipeline holds by reference, alive until
  // it finishes.
  co_return co_await run_query_pipeline(*parsed, context, merged, QueryOptions{}, QueryDataset{},
                                        cancellation);
}

}  // namespace zinq::statement_pipeline
