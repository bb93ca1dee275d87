/*
 * Answers property graph queries over RDF data. state_lpg_vocabulary first collects the state's
 * classes and predicates with two SPARQL queries and maps their short names to IRIs.
 * run_lpg_statement uses that vocabulary to translate the query into algebra, then rewrites the
 * plan for reasoning, optimizes and evaluates it; run_lpg_query is the same path without
 * reasoning. Vocabularies of committed states are shared through one process-wide cache, guarded
 * by a mutex and keyed by the state's head.
 */
#include <zinq/statement_pipeline/lpg_statement.hpp>

#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/translate.hpp>
#include <zinq/storage/committed_state.hpp>
#include <zinq/storage/storage_context.hpp>

#include "query_steps.hpp"
#include "reasoning_stage.hpp"

namespace zinq::statement_pipeline {

namespace {

namespace lpg = algebra_lpg;

std::vector<reasoner::ReasoningProfile> reasoner_profiles(
    const std::vector<ReasoningProfile>& profiles) {
  std::vector<reasoner::ReasoningProfile> out;
  for (ReasoningProfile p : profiles) {
    // Every profile other than Rdfs is passed on as OwlRl, so a value added to the enum would need
    // a case here.
    out.push_back(p == ReasoningProfile::Rdfs ? reasoner::ReasoningProfile::Rdfs
                                              : reasoner::ReasoningProfile::OwlRl);
  }
  return out;
}

// The part after the last "#" or "/": "urn:x#Person" gives "Person". An IRI with neither is
// returned whole, and one ending in either gives an empty name, which unique_local_names skips.
std::string_view local_name(std::string_view iri) {
  const std::size_t cut = iri.find_last_of("#/");
  return cut == std::string_view::npos ? iri : iri.substr(cut + 1);
}

// Names to IRIs for the IRIs whose local name is theirs alone.
std::unordered_map<std::string, iri::Iri> unique_local_names(const std::set<std::string>& iris) {
  std::unordered_map<std::string, iri::Iri> out;
  std::unordered_set<std::string> shared;
  for (const std::string& text : iris) {
    const std::string name(local_name(text));
    if (name.empty() || shared.contains(name)) continue;
    auto parsed = iri::Iri::parse(text);
    // An IRI that does not parse is passed over before it can claim a name, so it does not make
    // another IRI's name ambiguous.
    if (!parsed) continue;
    // The second IRI with a name removes the first and marks the name as shared. Without the mark,
    // a third IRI of that name would find the place free and be taken for the only one.
    if (!out.emplace(name, std::move(*parsed)).second) {
      out.erase(name);
      shared.insert(name);
    }
  }
  return out;
}

// The distinct IRIs that `sparql` binds to its one variable; false when the state could not be
// read whole (a cancelled scan among them).
asio::awaitable<bool> iris_bound(const storage::StorageContext& context, std::string_view sparql,
                                 std::string_view variable, std::set<std::string>& out,
                                 const runtime::CancellationToken& cancellation) {
  // A small state would be read whole before the executor looks at the token again.
  if (cancellation.is_cancelled()) co_return false;
  auto parsed = parse_sparql::parse_sparql(sparql);
  if (!parsed) co_return false;
  auto translated = parse_sparql::translate_sparql_statement(*parsed, {});
  if (!translated) co_return false;
  QueryDataset dataset;
  // Keeps the terms of system graphs out of the vocabulary, where they could also make a user's
  // name ambiguous.
  dataset.hide_system_graphs = true;
  auto rows = co_await evaluate_plan(translated->root, context, dataset, cancellation);
  if (!rows) co_return false;
  for (const executor::Solution& row : *rows) {
    const algebra::TermPattern* value = row.find(variable);
    if (value == nullptr) continue;
    // Values other than a full IRI are skipped, as the vocabulary maps names to IRIs only.
    if (const auto* ref = std::get_if<algebra::IriRef>(value); ref != nullptr && ref->is_full()) {
      out.insert(std::string(ref->full().text()));
    }
  }
  co_return true;
}

// The most recently used vocabularies, newest at the front. Entries are shared pointers, so one
// that is pushed out lives on for the callers still holding it.
class VocabularyCache {
 public:
  static constexpr std::size_t kCapacity = 16;

  std::shared_ptr<const lpg::LpgVocabulary> find(const blockstore::Cid& head) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == head) {
        // Copied before the erase, which invalidates the iterator; the entry then goes back in at
        // the front.
        auto found = it->second;
        entries_.erase(it);
        entries_.emplace_front(head, found);
        return found;
      }
    }
    return nullptr;
  }
  void keep(const blockstore::Cid& head, std::shared_ptr<const lpg::LpgVocabulary> vocabulary) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      // Two callers may miss on the same head and both build its vocabulary; the later one is
      // dropped here, so a head has one entry.
      if (entry.first == head) return;
    }
    entries_.emplace_front(head, std::move(vocabulary));
    if (entries_.size() > kCapacity) entries_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<blockstore::Cid, std::shared_ptr<const lpg::LpgVocabulary>>> entries_;
};

VocabularyCache& vocabulary_cache() {
  static VocabularyCache cache;
  return cache;
}

}  // namespace

std::vector<std::string> lpg_column_names(const lpg::LpgQuery& query) {
  return lpg::lpg_result_columns(query);
}

asio::awaitable<std::shared_ptr<const lpg::LpgVocabulary>> state_lpg_vocabulary(
    const storage::StorageContext& context, const runtime::CancellationToken& cancellation) {
  const bool committed = storage::is_committed_state(context);
  // The head is the key and is dereferenced here, so the cache is used for a committed state
  // alone.
  if (committed) {
    if (auto kept = vocabulary_cache().find(*context.head)) co_return kept;
  }
  std::set<std::string> classes;
  std::set<std::string> predicates;
  const bool classes_whole =
      co_await iris_bound(context, "SELECT DISTINCT ?c WHERE { ?s a ?c }", "c", classes, cancellation);
  const bool predicates_whole =
      co_await iris_bound(context, "SELECT DISTINCT ?p WHERE { ?s ?p ?o }", "p", predicates, cancellation);
  // A vocabulary that was not read whole is still returned but not kept, or later callers with the
  // same head would go on getting the short one.
  const bool whole = classes_whole && predicates_whole;
  auto vocabulary = std::make_shared<lpg::LpgVocabulary>();
  vocabulary->labels = unique_local_names(classes);
  vocabulary->property_keys = unique_local_names(predicates);
  // Predicates serve as property keys and as relationship types alike, so the two maps are equal.
  vocabulary->relationship_types = vocabulary->property_keys;
  std::shared_ptr<const lpg::LpgVocabulary> out = std::move(vocabulary);
  if (committed && whole) vocabulary_cache().keep(*context.head, out);
  co_return out;
}

asio::awaitable<std::expected<QueryResult, std::string>> run_lpg_statement(
    const lpg::LpgQuery& query, const lpg::LpgVocabulary& vocabulary,
    const storage::StorageContext& context, const std::vector<ReasoningProfile>& profiles,
    const LpgRunOptions& options, const runtime::CancellationToken& cancellation) {
  // Checked first: the vocabulary may have been left short by the same cancellation.
  if (cancellation.is_cancelled()) {
    co_return std::unexpected(QueryError(QueryError::Cancelled{}).to_string());
  }
  auto translated = lpg::translate_lpg_query(query, vocabulary);
  if (!translated) co_return std::unexpected(translated.error().to_string());
  algebra::AlgebraOp tree = std::move(translated->root);
  // Arguments and awaitable built first: g++ 12 destroys twice a temporary made inside the
  // arguments of an awaited call.
  const std::vector<reasoner::ReasoningProfile> wanted = reasoner_profiles(profiles);
  // The rewriting comes before the optimizer, so that the optimizer works on the plan with the
  // reasoning already in it.
  auto rewriting = rewrite_for_reasoning(wanted, context, std::move(tree));
  tree = co_await std::move(rewriting);
  if (!options.skip_optimization) {
    PlanTimings timings;
    auto optimizing = optimize_for_context(std::move(tree), context, timings);
    auto optimized = co_await std::move(optimizing);
    if (!optimized) co_return std::unexpected(optimized.error().to_string());
    tree = std::move(*optimized);
  }
  QueryDataset dataset;
  dataset.hide_system_graphs = options.hide_system_graphs;
  // Fixed here and not taken from the options, so no caller of this function can turn it on.
  dataset.keyring_access = false;
  auto rows = co_await evaluate_plan(tree, context, dataset, cancellation, options.fast_paths);
  if (!rows) co_return std::unexpected(rows.error().to_string());
  // The column names come from the query and not from the rows, so an empty result has its columns
  // too.
  co_return QueryResult{SolutionsResult{lpg_column_names(query), std::move(*rows)}};
}

asio::awaitable<std::expected<QueryOutcome, std::string>> run_lpg_query(
    const lpg::LpgQuery& query, const lpg::LpgVocabulary& vocabulary,
    const storage::StorageContext& context, bool include_metadata,
    const runtime::CancellationToken& cancellation) {
  LpgRunOptions options;
  options.hide_system_graphs = !include_metadata;
  const std::vector<ReasoningProfile> no_reasoning;
  auto run = co_await run_lpg_statement(query, vocabulary, context, no_reasoning, options,
                                        cancellation);
  if (!run) co_return std::unexpected(std::move(run.error()));
  // No profile was asked for, so the strategy reported is the default one.
  co_return QueryOutcome{std::move(*run), ReasoningReadStrategy{}};
}

}  // namespace zinq::statement_pipeline
