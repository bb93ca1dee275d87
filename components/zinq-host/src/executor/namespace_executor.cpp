// The namespace operations of the workspace executor: the declared prefixes, a scan of the
// stored IRIs proposing a prefix per namespace, per-namespace statistics, and the three writes
// through the namespace registry.

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <zinq/host/workspace_executor.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/statement_pipeline/namespaces.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/transaction_statement.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/workspaces/system_update.hpp>

#include "executor/workspace_access.hpp"

namespace zinq::host {
namespace {

using network::workspace_error_response;
using network::workspace_ok_response;
using protocol::NamespaceKind;
using protocol::WorkspacePayload;
using statement_pipeline::split_iri_namespace;
using statement_pipeline::well_known_prefix_for_iri;

// The registry's view of an open workspace: a system update through a write branch of its own.
class HandleNamespaceWorkspace final : public statement_pipeline::NamespaceWorkspace {
 public:
  explicit HandleNamespaceWorkspace(WorkspaceHandlePtr handle) : handle_(std::move(handle)) {}
  asio::awaitable<std::expected<void, std::string>> system_update(std::string update_text,
                                                                  std::string commit_message) override {
    co_return co_await workspaces::branch_per_write_execute(*handle_, std::move(update_text), commit_message);
  }

 private:
  WorkspaceHandlePtr handle_;
};

class StateNamespaceOpener final : public statement_pipeline::NamespaceWorkspaceOpener {
 public:
  explicit StateNamespaceOpener(SharedNodeState state) : state_(std::move(state)) {}
  asio::awaitable<std::expected<std::shared_ptr<statement_pipeline::NamespaceWorkspace>, std::string>>
  registry_get_or_open(const core::WorkspaceId& workspace) override {
    auto handle = co_await state_->registry_get_or_open(workspace);
    if (!handle) co_return std::unexpected(handle.error().to_string());
    co_return std::make_shared<HandleNamespaceWorkspace>(std::move(*handle));
  }

 private:
  SharedNodeState state_;
};

// The IRI of a result cell ("<...>"), none for any other term.
std::optional<std::string> cell_iri(const std::optional<std::string>& cell) {
  if (!cell || cell->size() < 2 || cell->front() != '<' || cell->back() != '>') return std::nullopt;
  return cell->substr(1, cell->size() - 2);
}

// The IRIs of the query's first column, distinct, or the query's failure (a failed query is no
// empty column: statistics built on it would be wrong and look right).
asio::awaitable<std::expected<std::vector<std::string>, std::string>> iri_column(
    const storage::StorageContext& context, std::string query) {
  const statement_pipeline::DirectiveList directives;
  const runtime::CancellationToken token;
  auto running = statement_pipeline::execute_query(context, query, directives, token);
  auto outcome = co_await std::move(running);
  std::vector<std::string> out;
  if (!outcome) co_return std::unexpected(outcome.error().to_string());
  for (const auto& row : statement_pipeline::query_result_table(*outcome).rows) {
    if (row.empty()) continue;
    if (auto iri = cell_iri(row.front())) out.push_back(std::move(*iri));
  }
  co_return out;
}

// Every quad of the state, in the default graph or a named one.
constexpr std::string_view kAllQuads = "{ { ?s ?p ?o } UNION { GRAPH ?g { ?s ?p ?o } } }";

// The namespaces of the subjects that name one of `classes` as an object, in any graph.
asio::awaitable<std::expected<std::set<std::string>, std::string>> namespaces_of(
    const storage::StorageContext& context, std::vector<std::string_view> classes) {
  std::set<std::string> out;
  for (const auto& c : classes) {
    const std::string text = "SELECT DISTINCT ?s WHERE { { ?s ?p <" + std::string(c) + "> } UNION { GRAPH ?g { ?s ?p <" +
                             std::string(c) + "> } } }";
    auto column = iri_column(context, text);
    const auto iris = co_await std::move(column);
    if (!iris) co_return std::unexpected(iris.error());
    for (const auto& iri : *iris) {
      if (auto ns = split_iri_namespace(iri)) out.insert(std::string(*ns));
    }
  }
  co_return out;
}

}  // namespace

std::vector<protocol::NamespaceScanSuggestion> scan_namespaces(const storage::StorageContext& context) {
  std::unordered_map<std::string_view, std::uint64_t> counts;
  context.dictionary().for_each_iri([&](const auto&, const auto& iri) {
    if (auto ns = split_iri_namespace(iri.str())) ++counts[*ns];
  });
  std::vector<std::pair<std::string_view, std::uint64_t>> ordered(counts.begin(), counts.end());
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<protocol::NamespaceScanSuggestion> out;
  out.reserve(ordered.size());
  std::uint64_t k = 1;
  for (const auto& [ns, count] : ordered) {
    protocol::NamespaceScanSuggestion s;
    s.namespace_iri = std::string(ns);
    s.iri_count = count;
    if (auto prefix = well_known_prefix_for_iri(ns)) {
      s.suggested_prefix = std::string(*prefix);
      s.well_known = true;
    } else {
      s.suggested_prefix = "ns" + std::to_string(k++);
    }
    out.push_back(std::move(s));
  }
  return out;
}

void classify_namespace_stats(std::vector<protocol::NamespaceStatsEntry>& entries,
                              const std::set<std::string>& ontology, const std::set<std::string>& shape,
                              const std::set<std::string>& datatype) {
  for (auto& e : entries) {
    const std::string& ns = e.namespace_iri;
    if (ns == "http://www.w3.org/2001/XMLSchema#" || datatype.contains(ns)) {
      e.kind = NamespaceKind::Datatype;
      e.loaded = true;
    } else if (ns == statement_pipeline::kShaclNamespace || shape.contains(ns)) {
      e.kind = NamespaceKind::Shape;
      e.loaded = shape.contains(ns);
    } else if (e.predicate_count > 0) {
      e.kind = NamespaceKind::Ontology;
      e.loaded = ontology.contains(ns);
    } else {
      e.kind = NamespaceKind::Resource;
      e.loaded.reset();
    }
  }
}

asio::awaitable<std::expected<std::vector<protocol::NamespaceStatsEntry>, std::string>> namespace_stats(
    const storage::StorageContext& context) {
  // Queries over the whole committed state, so what counts never depends on what happens to be
  // loaded into memory.
  const std::string all(kAllQuads);
  struct Counts {
    std::uint64_t predicates = 0, subjects = 0, objects = 0;
  };
  std::map<std::string, Counts> by_namespace;
  auto count = [&](const std::vector<std::string>& iris, std::uint64_t Counts::*field) {
    for (const auto& iri : iris) {
      if (auto ns = split_iri_namespace(iri)) ++(by_namespace[std::string(*ns)].*field);
    }
  };
  const std::pair<std::string_view, std::uint64_t Counts::*> columns[] = {
      {"?p", &Counts::predicates}, {"?s", &Counts::subjects}, {"?o", &Counts::objects}};
  for (const auto& [variable, field] : columns) {
    const std::string query = "SELECT DISTINCT " + std::string(variable) + " WHERE " + all;
    auto column = iri_column(context, query);
    const auto iris = co_await std::move(column);
    if (!iris) co_return std::unexpected(iris.error());
    count(*iris, field);
  }

  std::vector<std::string_view> ontology_classes;
  ontology_classes.push_back("http://www.w3.org/2002/07/owl#Class");
  ontology_classes.push_back("http://www.w3.org/2000/01/rdf-schema#Class");
  ontology_classes.push_back("http://www.w3.org/2002/07/owl#ObjectProperty");
  ontology_classes.push_back("http://www.w3.org/2002/07/owl#DatatypeProperty");
  ontology_classes.push_back("http://www.w3.org/2002/07/owl#Ontology");
  std::vector<std::string_view> shape_classes;
  shape_classes.push_back("http://www.w3.org/ns/shacl#NodeShape");
  shape_classes.push_back("http://www.w3.org/ns/shacl#PropertyShape");
  std::vector<std::string_view> datatype_classes;
  datatype_classes.push_back("http://www.w3.org/2000/01/rdf-schema#Datatype");
  auto ontology_of = namespaces_of(context, std::move(ontology_classes));
  const auto ontology = co_await std::move(ontology_of);
  if (!ontology) co_return std::unexpected(ontology.error());
  auto shape_of = namespaces_of(context, std::move(shape_classes));
  const auto shape = co_await std::move(shape_of);
  if (!shape) co_return std::unexpected(shape.error());
  auto datatype_of = namespaces_of(context, std::move(datatype_classes));
  const auto datatype = co_await std::move(datatype_of);
  if (!datatype) co_return std::unexpected(datatype.error());

  std::vector<protocol::NamespaceStatsEntry> out;
  out.reserve(by_namespace.size());
  for (const auto& [ns, c] : by_namespace) {
    protocol::NamespaceStatsEntry e;
    e.namespace_iri = ns;
    e.predicate_count = c.predicates;
    e.subject_count = c.subjects;
    e.object_count = c.objects;
    out.push_back(std::move(e));
  }
  classify_namespace_stats(out, *ontology, *shape, *datatype);
  co_return out;
}

asio::awaitable<WorkspaceResponse> list_workspace_namespaces(SharedNodeState state, core::WorkspaceId workspace_id,
                                                             std::uint32_t version) {
  auto handle = co_await state->registry_get_or_open(workspace_id);
  if (!handle) co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(workspace_id));
  std::expected<std::vector<statement_pipeline::NamespaceDeclaration>, core::QueryErrorKind> listed;
  {
    auto read = co_await (*handle)->handle_read_context();
    listed = co_await statement_pipeline::list_namespaces(*read);
  }
  if (!listed) {
    co_return workspace_error_response(version, "INTERNAL", "failed to list namespaces: " + listed.error().to_string());
  }
  std::vector<protocol::NamespaceEntry> entries;
  entries.reserve(listed->size());
  for (auto& d : *listed) {
    protocol::NamespaceEntry e{std::move(d.prefix), std::move(d.namespace_iri), std::nullopt};
    if (d.well_known) e.source = protocol::NamespaceSource::WellKnown;
    entries.push_back(std::move(e));
  }
  co_return workspace_ok_response(WorkspacePayload{WorkspacePayload::Namespaces{std::move(entries)}}, version);
}

asio::awaitable<WorkspaceResponse> scan_workspace_namespaces(SharedNodeState state, core::WorkspaceId workspace_id,
                                                             std::uint32_t version) {
  auto handle = co_await state->registry_get_or_open(workspace_id);
  if (!handle) co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(workspace_id));
  std::vector<protocol::NamespaceScanSuggestion> suggestions;
  {
    auto read = co_await (*handle)->handle_read_context();
    suggestions = scan_namespaces(*read);
  }
  co_return workspace_ok_response(WorkspacePayload{WorkspacePayload::NamespaceSuggestions{std::move(suggestions)}},
                                  version);
}

asio::awaitable<WorkspaceResponse> workspace_namespace_stats(SharedNodeState state, core::WorkspaceId workspace_id,
                                                             std::uint32_t version) {
  auto handle = co_await state->registry_get_or_open(workspace_id);
  if (!handle) co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(workspace_id));
  std::expected<std::vector<protocol::NamespaceStatsEntry>, std::string> stats;
  {
    auto read = co_await (*handle)->handle_read_context();
    auto counting = namespace_stats(*read);
    stats = co_await std::move(counting);
  }
  if (!stats) {
    co_return workspace_error_response(version, "INTERNAL", "failed to compute namespace statistics: " + stats.error());
  }
  co_return workspace_ok_response(WorkspacePayload{WorkspacePayload::NamespaceStatsResult{std::move(*stats)}}, version);
}

asio::awaitable<WorkspaceResponse> write_workspace_namespaces(SharedNodeState state, protocol::WorkspaceOperation operation,
                                                              std::uint32_t version) {
  StateNamespaceOpener opener(std::move(state));
  using Op = protocol::WorkspaceOperation;
  if (auto* set = std::get_if<Op::SetNamespace>(&operation.value)) {
    co_return co_await statement_pipeline::set_namespace_service(opener, set->workspace_id, set->entry.prefix,
                                                                 set->entry.namespace_iri, version);
  }
  if (auto* apply = std::get_if<Op::ApplyNamespaces>(&operation.value)) {
    co_return co_await statement_pipeline::apply_namespaces(opener, apply->workspace_id, apply->entries, version);
  }
  auto& del = std::get<Op::DeleteNamespace>(operation.value);
  co_return co_await statement_pipeline::delete_namespace(opener, del.workspace_id, del.prefix, version);
}

}  // namespace zinq::host
