/*
 * Reads ontologies out of a workspace's graphs and answers both the list request and the request
 * for one graph. ontology_list opens the state to read, build_ontology_registry picks the graphs,
 * graph_ontology reads one graph's triples and groups them by subject, and extract_ontology turns
 * the groups into classes and properties without reading storage. The manifest has to be loaded
 * before graphs are picked, because the picking looks into it. A graph that cannot be read ends
 * the whole request with an error, while a graph that declares nothing is left out of the answer.
 */
#include <zinq/host/schema_services.hpp>

#include <algorithm>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/network/service_executors.hpp>
#include <zinq/statement_pipeline/namespaces.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include "executor/workspace_access.hpp"
#include "service/graph_triples.hpp"
#include "service/schema_opening.hpp"

namespace zinq::host {
namespace ontology_service {
namespace {

using network::workspace_error_response;
using network::workspace_ok_response;
using protocol::OntologyPropertyKind;
using protocol::WorkspacePayload;

// Leads the text of an internal failure on both ways it can arise in ontology_list: while the
// state is being opened and while the graphs are being scanned.
constexpr std::string_view kScanFailure = "failed to scan ontologies: ";

constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr std::string_view kRdfProperty = "http://www.w3.org/1999/02/22-rdf-syntax-ns#Property";
constexpr std::string_view kRdfsClass = "http://www.w3.org/2000/01/rdf-schema#Class";
constexpr std::string_view kRdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";
constexpr std::string_view kRdfsComment = "http://www.w3.org/2000/01/rdf-schema#comment";
constexpr std::string_view kRdfsSubClassOf = "http://www.w3.org/2000/01/rdf-schema#subClassOf";
constexpr std::string_view kRdfsDomain = "http://www.w3.org/2000/01/rdf-schema#domain";
constexpr std::string_view kRdfsRange = "http://www.w3.org/2000/01/rdf-schema#range";
constexpr std::string_view kOwlClass = "http://www.w3.org/2002/07/owl#Class";
constexpr std::string_view kOwlOntology = "http://www.w3.org/2002/07/owl#Ontology";
constexpr std::string_view kOwlObjectProperty = "http://www.w3.org/2002/07/owl#ObjectProperty";
constexpr std::string_view kOwlDatatypeProperty = "http://www.w3.org/2002/07/owl#DatatypeProperty";
constexpr std::string_view kOwlAnnotationProperty =
    "http://www.w3.org/2002/07/owl#AnnotationProperty";

// Null for a blank node or a literal, so callers use it both as the test for an IRI and as the way
// to its text. The pointer leads into the term and lasts no longer than the term does.
const iri::Iri* iri_of(const Term& term) {
  const auto* iri = std::get_if<Term::Iri>(&term.value);
  return iri == nullptr ? nullptr : &iri->value;
}

// The type has to be named by the subject itself, with its full IRI text: nothing is inferred from
// subclasses. Pairs whose predicate or object is not an IRI cannot match.
bool typed(const PredicateObjects& pairs, std::string_view type) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) {
    const iri::Iri* p = iri_of(pair.first);
    const iri::Iri* o = iri_of(pair.second);
    return p != nullptr && o != nullptr && p->text() == kRdfType && o->text() == type;
  });
}

// A literal's value, with or without a tag; none for other terms.
std::optional<std::string> literal_text(const Term& term) {
  if (const auto* l = std::get_if<Term::Literal>(&term.value)) return l->value.value;
  if (const auto* l = std::get_if<Term::LangLiteral>(&term.value)) return l->value.value;
  return std::nullopt;
}

// The order of the tests ranks the types. A subject typed both rdf:Property and owl:ObjectProperty
// gives ObjectProperty, because the plain kind is tried last. None means that the subject is no
// property at all.
std::optional<OntologyPropertyKind> property_kind(const PredicateObjects& pairs) {
  if (typed(pairs, kOwlObjectProperty)) return OntologyPropertyKind::ObjectProperty;
  if (typed(pairs, kOwlDatatypeProperty)) return OntologyPropertyKind::DatatypeProperty;
  if (typed(pairs, kOwlAnnotationProperty)) return OntologyPropertyKind::AnnotationProperty;
  if (typed(pairs, kRdfProperty)) return OntologyPropertyKind::Property;
  return std::nullopt;
}

bool is_system_graph(std::string_view iri) {
  const auto reserved = workspaces::sys::reserved_system_graphs();
  return std::find(reserved.begin(), reserved.end(), iri) != reserved.end();
}

// Prefix, namespace and ontology IRI do not count here: a graph with an owl:Ontology subject but
// no class and no property is treated as declaring nothing.
bool declares_something(const protocol::Ontology& ontology) {
  return !ontology.classes.empty() || !ontology.properties.empty();
}

asio::awaitable<std::vector<NamespacePair>> namespaces_of(const storage::StorageContext& state) {
  std::vector<NamespacePair> out;
  auto listing = statement_pipeline::list_namespaces(state);
  auto listed = co_await std::move(listing);
  // A listing that fails gives no prefixes; the scan goes on.
  if (!listed) co_return out;
  for (auto& entry : *listed) {
    out.emplace_back(std::move(entry.prefix), std::move(entry.namespace_iri));
  }
  co_return out;
}

// The ontology of one graph; none when the graph declares nothing.
asio::awaitable<std::expected<std::optional<protocol::Ontology>, std::string>> graph_ontology(
    storage::StorageContext& state, const blockstore::TermId& graph, const iri::Iri& graph_iri,
    const std::vector<NamespacePair>& namespaces) {
  using Out = std::expected<std::optional<protocol::Ontology>, std::string>;
  auto reading = schema_reading::read_graph_triples(state, graph);
  auto triples = co_await std::move(reading);
  if (!triples) co_return std::unexpected(std::move(triples.error()));
  if (triples->empty()) co_return Out(std::nullopt);
  // The triples move into the index, so nothing may read the list after this step.
  const SubjectIndex index = group_triples_by_subject(std::move(*triples));
  auto ontology = extract_ontology(graph_iri, index, namespaces);
  if (!declares_something(ontology)) co_return Out(std::nullopt);
  co_return Out(std::move(ontology));
}

// Every catalogued graph of the state, or only `only` when it is given.
asio::awaitable<std::expected<protocol::OntologyRegistry, std::string>> build_ontology_registry(
    storage::StorageContext& state, const std::optional<std::string>& only) {
  auto loading = schema_reading::load_graph_manifest(state);
  // Fills the manifest that both branches below read through state.graph_manifest.
  if (auto loaded = co_await std::move(loading); !loaded) co_return std::unexpected(loaded.error());
  auto listing = namespaces_of(state);
  const std::vector<NamespacePair> namespaces = co_await std::move(listing);
  std::vector<std::pair<blockstore::TermId, iri::Iri>> graphs;
  if (only) {
    // The id is computed from the IRI's text, so one graph is found without a walk over the
    // manifest. Being in the dictionary is not enough: an IRI used as a class name is there too,
    // and without a posting list under its id the list of graphs stays empty.
    const blockstore::TermId id = blockstore::iri_id128(*only);
    if (const iri::Iri* iri = state.dictionary().get_iri(id);
        iri != nullptr && state.graph_manifest.get_posting_list(id) != nullptr) {
      graphs.emplace_back(id, *iri);
    }
  } else {
    for (const auto& [id, entry] : state.graph_manifest.postings()) {
      (void)entry;
      // An id that has no IRI in the dictionary is passed over, since the result is labelled and
      // sorted by the graph's IRI.
      if (const iri::Iri* iri = state.dictionary().get_iri(id)) graphs.emplace_back(id, *iri);
    }
  }
  protocol::OntologyRegistry registry;
  for (const auto& [id, iri] : graphs) {
    // The test comes after both ways of choosing, so a system graph asked for by name is skipped
    // as well, and ontology_list then answers NOT_FOUND.
    if (is_system_graph(iri.text())) continue;
    auto extracting = graph_ontology(state, id, iri, namespaces);
    auto ontology = co_await std::move(extracting);
    if (!ontology) co_return std::unexpected(std::move(ontology.error()));
    if (*ontology) registry.ontologies.push_back(std::move(**ontology));
  }
  // Sorting by IRI text keeps the answer independent of the order in which the manifest is walked.
  std::sort(registry.ontologies.begin(), registry.ontologies.end(),
            [](const auto& a, const auto& b) { return a.graph.text() < b.graph.text(); });
  co_return registry;
}

}  // namespace
}  // namespace ontology_service

// Goes over the index twice, once for the owl:Ontology subject and once for classes and
// properties, and passes over subjects that are not IRIs both times. The order of the index does
// not show in the result, because both lists are sorted before the return.
protocol::Ontology extract_ontology(const iri::Iri& graph, const SubjectIndex& index,
                                    const std::vector<NamespacePair>& namespaces) {
  using namespace ontology_service;
  protocol::Ontology out;
  out.graph = graph;
  // With several owl:Ontology subjects, the least IRI, so that every read names the same one.
  for (const auto& [subject, pairs] : index) {
    const iri::Iri* iri = iri_of(subject);
    if (iri == nullptr || !typed(pairs, kOwlOntology)) continue;
    if (!out.ontology_iri || iri->text() < out.ontology_iri->text()) out.ontology_iri = *iri;
  }
  for (const auto& [prefix, namespace_text] : namespaces) {
    // The first namespace in the list's order that the graph's IRI starts with is taken, and the
    // search ends there. When its text does not parse as an IRI, the prefix is still set and
    // namespace_iri stays unset.
    if (!graph.text().starts_with(namespace_text)) continue;
    out.prefix = prefix;
    if (auto parsed = iri::Iri::parse(namespace_text)) out.namespace_iri = std::move(*parsed);
    break;
  }
  for (const auto& [subject, pairs] : index) {
    const iri::Iri* iri = iri_of(subject);
    if (iri == nullptr) continue;
    // The class test and the property test below are independent, so a subject typed as both gives
    // an entry in both lists. One typed owl:Class and rdfs:Class still gives a single class.
    if (typed(pairs, kOwlClass) || typed(pairs, kRdfsClass)) {
      protocol::OntologyClass cls;
      cls.iri = *iri;
      // Superclasses add up, but label and comment hold one value: with several literals the last
      // in pair order stays. A superclass that is a blank node is left out.
      for (const auto& [predicate, object] : pairs) {
        const iri::Iri* p = iri_of(predicate);
        if (p == nullptr) continue;
        if (p->text() == kRdfsLabel) {
          if (auto text = literal_text(object)) cls.label = std::move(*text);
        } else if (p->text() == kRdfsComment) {
          if (auto text = literal_text(object)) cls.comment = std::move(*text);
        } else if (p->text() == kRdfsSubClassOf) {
          if (const iri::Iri* super = iri_of(object)) cls.super_classes.push_back(*super);
        }
      }
      out.classes.push_back(std::move(cls));
    }
    if (auto kind = property_kind(pairs)) {
      protocol::OntologyProperty property;
      property.iri = *iri;
      property.kind = *kind;
      for (const auto& [predicate, object] : pairs) {
        const iri::Iri* p = iri_of(predicate);
        if (p == nullptr) continue;
        if (p->text() == kRdfsLabel) {
          if (auto text = literal_text(object)) property.label = std::move(*text);
        } else if (p->text() == kRdfsComment) {
          if (auto text = literal_text(object)) property.comment = std::move(*text);
        } else if (p->text() == kRdfsDomain) {
          // Domain and range hold one IRI each, so a later one replaces an earlier one. An object
          // that is not an IRI leaves the value as it was.
          if (const iri::Iri* domain = iri_of(object)) property.domain = *domain;
        } else if (p->text() == kRdfsRange) {
          if (const iri::Iri* range = iri_of(object)) property.range = *range;
        }
      }
      out.properties.push_back(std::move(property));
    }
  }
  std::sort(out.classes.begin(), out.classes.end(),
            [](const auto& a, const auto& b) { return a.iri.text() < b.iri.text(); });
  std::sort(out.properties.begin(), out.properties.end(),
            [](const auto& a, const auto& b) { return a.iri.text() < b.iri.text(); });
  return out;
}

asio::awaitable<protocol::WorkspaceResponse> ontology_list(
    NodeState& state, core::WorkspaceId workspace_id, std::optional<core::BranchRef> branch_ref,
    std::optional<std::string> graph_iri, std::optional<std::string> caller_did,
    std::uint32_t version) {
  using namespace ontology_service;
  const std::string_view what = graph_iri ? "workspace get-ontology" : "workspace list-ontologies";
  auto opening = schema_reading::open_schema_state(state, workspace_id, std::move(branch_ref),
                                                    std::move(caller_did), what, kScanFailure,
                                                    version);
  auto chosen = co_await std::move(opening);
  if (!chosen) co_return std::move(chosen.error());
  protocol::OntologyRegistry registry;
  // A branch without a head gives no state, and the registry stays empty. That is a normal answer
  // to a list request and becomes NOT_FOUND when a graph was named.
  if (*chosen) {
    auto building = build_ontology_registry(**chosen, graph_iri);
    auto built = co_await std::move(building);
    if (!built) {
      co_return workspace_error_response(version, "INTERNAL",
                                         std::string(kScanFailure) + built.error());
    }
    registry = std::move(*built);
  }
  // One answer for several cases: the graph is unknown, is a system graph, or declares no class
  // and no property.
  if (graph_iri && registry.ontologies.empty()) {
    co_return workspace_error_response(version, "NOT_FOUND", "ontology not found: " + *graph_iri);
  }
  WorkspacePayload payload{WorkspacePayload::Ontologies{std::move(registry)}};
  co_return workspace_ok_response(std::move(payload), version);
}

}  // namespace zinq::host
