// Whether a stored quad answers a triple pattern under one solution, and with which bindings.
#include <zinq/executor/execute.hpp>

#include <array>
#include <string_view>

#include <zinq/executor/values.hpp>

namespace zinq::executor {

using algebra::TermPattern;

namespace {

constexpr std::array<std::string_view, 7> kSystemGraphs = {
    "urn:zinq:workspaces", "urn:zinq:auth",           "urn:zinq:keyring",   "urn:zinq:profile",
    "urn:zinq:node-config", "urn:zinq:host-workspaces", "urn:zinq:namespaces"};

const std::array<TermId, 7>& system_graph_ids() {
  static const std::array<TermId, 7> ids = [] {
    std::array<TermId, 7> out{};
    for (std::size_t i = 0; i < kSystemGraphs.size(); ++i) {
      out[i] = blockstore::iri_id128(kSystemGraphs[i]);
    }
    return out;
  }();
  return ids;
}

const TermId& keyring_graph_id() { return system_graph_ids()[2]; }

}  // namespace

bool graph_visible(const algebra::TriplePattern& pattern, const blockstore::EncodedQuad& quad,
                   const QueryDataset& dataset) {
  // Workspace keys live in the keyring graph in the clear: only node-internal readers see it.
  if (!dataset.keyring_access && quad.graph == keyring_graph_id()) return false;
  if (dataset.hide_system_graphs) {
    for (const TermId& id : system_graph_ids()) {
      if (quad.graph == id) return false;
    }
  }
  const auto& admitted = pattern.graph ? dataset.named_graphs : dataset.default_graphs;
  if (!admitted) return true;
  return admitted->contains(quad.graph);
}

bool unify_term(const TermPattern& pattern, const TermPattern& stored, Solution& solution) {
  const TermPattern* p = &pattern;
  const TermPattern* t = &stored;
  while (const auto* triple = std::get_if<algebra::TripleTerm>(p)) {
    const auto* stored_triple = std::get_if<algebra::TripleTerm>(t);
    if (stored_triple == nullptr) return false;
    if (!unify_term(*triple->subject, *stored_triple->subject, solution)) return false;
    if (!unify_term(*triple->predicate, *stored_triple->predicate, solution)) return false;
    p = &*triple->object;
    t = &*stored_triple->object;
  }
  if (const auto* variable = std::get_if<algebra::PatternVariable>(p)) {
    if (const TermPattern* bound = solution.find(variable->name)) return same_rdf_term(*bound, *t);
    solution.bind(variable->name, term_clone(*t));
    return true;
  }
  return same_rdf_term(*p, *t);
}

ExecResult<std::optional<Solution>> match_stored_quad(const algebra::TriplePattern& pattern,
                                                      const blockstore::EncodedQuad& quad,
                                                      const Solution& solution,
                                                      const storage::Dictionary& dictionary) {
  Solution extended = solution;
  if (!unify_term(pattern.subject, decode_term_id(quad.subject, dictionary), extended)) {
    return std::optional<Solution>();
  }
  if (!unify_term(pattern.predicate, decode_term_id(quad.predicate, dictionary), extended)) {
    return std::optional<Solution>();
  }
  auto object = decode_object_term(quad.object, dictionary);
  if (!object) return std::unexpected(std::move(object.error()));
  if (!unify_term(pattern.object, *object, extended)) return std::optional<Solution>();
  if (pattern.graph &&
      !unify_term(*pattern.graph, decode_term_id(quad.graph, dictionary), extended)) {
    return std::optional<Solution>();
  }
  return std::optional<Solution>(std::move(extended));
}

ExecResult<void> match_subject_quads(const algebra::TriplePattern& pattern, const TermId& subject,
                                     const Solution& solution, const ExecutionContext& context,
                                     const SubjectQuadMap& pages, SolutionList& out) {
  auto page = pages.find(subject);
  if (page == pages.end()) return {};
  const storage::Dictionary& dictionary = context.storage.dictionary();
  for (const blockstore::EncodedQuad& quad : page->second) {
    if (!graph_visible(pattern, quad, context.dataset)) continue;
    auto matched = match_stored_quad(pattern, quad, solution, dictionary);
    if (!matched) return std::unexpected(std::move(matched.error()));
    if (*matched) out.push_back(std::move(**matched));
  }
  return {};
}

}  // namespace zinq::executor
