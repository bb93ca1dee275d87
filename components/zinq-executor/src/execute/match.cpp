// Whether a stored quad answers a triple pattern under one solution, and with which bindings.
#include <zinq/executor/execute.hpp>

#include <array>
#include <string_view>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/executor/values.hpp>

#include "execute/quad_matcher.hpp"

namespace zinq::executor {

using algebra::TermPattern;

namespace {

// The graphs the node keeps for itself. The first seven are hidden from reads that hide system
// graphs; the last three are reserved names that nothing writes. All ten are refused to user
// writes and skipped by schema scans of a workspace.
constexpr std::size_t kHiddenCount = 7;
// Order matters here: the first kHiddenCount entries are the hidden ones, and keyring_graph_id
// reads index 2. The size 10 is repeated in reserved_graph_ids, whose loop runs over this array,
// so a new entry means raising every one of those sizes together.
constexpr std::array<std::string_view, 10> kReservedGraphs = {
    "urn:zinq:workspaces",  "urn:zinq:auth",            "urn:zinq:keyring",   "urn:zinq:profile",
    "urn:zinq:node-config", "urn:zinq:host-workspaces", "urn:zinq:namespaces", "urn:zinq:shacl",
    "urn:zinq:default",     "urn:zinq:topology"};

// The ids of kReservedGraphs in the same order, hashed once on the first call, so that the tests
// below compare ids and never hash or compare text per quad.
const std::array<TermId, 10>& reserved_graph_ids() {
  static const std::array<TermId, 10> ids = [] {
    std::array<TermId, 10> out{};
    for (std::size_t i = 0; i < kReservedGraphs.size(); ++i) {
      out[i] = blockstore::iri_id128(kReservedGraphs[i]);
    }
    return out;
  }();
  return ids;
}

const TermId& keyring_graph_id() { return reserved_graph_ids()[2]; }

}  // namespace

// A view into the constant array, valid for the whole run: "urn:zinq:workspaces" up to
// "urn:zinq:namespaces".
std::span<const std::string_view> system_graph_iris() {
  return std::span<const std::string_view>(kReservedGraphs).first(kHiddenCount);
}

// Looks only at the first kHiddenCount ids: "urn:zinq:shacl", at index 7, is not a system graph
// here, yet is_reserved_graph answers true for it.
bool is_system_graph(const TermId& graph) {
  const auto& ids = reserved_graph_ids();
  for (std::size_t i = 0; i < kHiddenCount; ++i) {
    if (graph == ids[i]) return true;
  }
  return false;
}

std::span<const std::string_view> reserved_graph_iris() { return kReservedGraphs; }

bool is_reserved_graph(const TermId& graph) {
  for (const TermId& id : reserved_graph_ids()) {
    if (graph == id) return true;
  }
  return false;
}

// Prepares each position once for this pattern and solution, so that check_ids has only
// comparisons left to do per quad. Without a graph in the pattern, positions_[3] keeps its default
// and is not consulted.
QuadMatcher::QuadMatcher(const algebra::TriplePattern& pattern, const Solution& solution,
                         bool check_stored_ids)
    : pattern_(pattern), solution_(solution), check_stored_ids_(check_stored_ids) {
  positions_[0] = prepare(pattern.subject, false);
  positions_[1] = prepare(pattern.predicate, false);
  positions_[2] = prepare(pattern.object, true);
  if (pattern.graph) positions_[3] = prepare(*pattern.graph, false);
}

// A position whose term (after the solution's bindings) is an IRI, rdf:type or a blank node is
// decided by comparing ids: the dictionary holds each such term under the hash of its text, so
// equal ids mean equal terms and different ids different ones. An IRI spelling an unknown id
// ("urn:zinq:rhi:...") is left to the general path. A literal object is decided by comparing
// stored encodings, which the literal codec makes canonical.
QuadMatcher::Position QuadMatcher::prepare(const TermPattern& term, bool object) {
  // A variable the solution already binds is prepared from its value: with ?s bound to an IRI, the
  // subject is compared by id just as if the pattern spelled that IRI.
  const TermPattern* value = &term;
  if (const auto* variable = std::get_if<algebra::PatternVariable>(&term)) {
    value = solution_.find(variable->name);
    // An unbound variable accepts any term, so the position stays general and bind fills it in.
    if (value == nullptr) return {};
  }
  Position out;
  if (const auto* iri = std::get_if<algebra::IriRef>(value)) {
    // Only a full IRI has the text that the dictionary hashed; one that is not full cannot be
    // turned into an id here.
    if (!iri->is_full() || iri->full().text().starts_with("urn:zinq:rhi:")) return {};
    out.kind = Position::Id;
    out.id = blockstore::iri_id128(iri->full().text());
  } else if (std::holds_alternative<algebra::RdfType>(*value)) {
    out.kind = Position::Id;
    out.id = blockstore::iri_id128(vocab::kRdfType);
  } else if (const auto* blank = std::get_if<algebra::BlankNodeLabel>(value)) {
    out.kind = Position::Id;
    out.id = blockstore::blank_node_id128(blank->label);
  } else if (object && std::holds_alternative<algebra::PatternLiteral>(*value)) {
    const auto& literal = std::get<algebra::PatternLiteral>(*value);
    // The codec needs the datatype's full text, so a literal without it is compared as a decoded
    // term instead.
    if (literal.datatype && !literal.datatype->is_full()) return {};
    std::string_view direction;
    if (literal.direction) direction = *literal.direction == algebra::BaseDirection::Ltr ? "ltr" : "rtl";
    auto encoded = blockstore::encode_literal(
        literal.value, literal.datatype ? literal.datatype->full().text() : std::string_view(),
        literal.lang ? std::string_view(*literal.lang) : std::string_view(), direction);
    // A literal the codec does not encode is no error for the query: the position falls back to
    // the general path.
    if (!encoded) return {};
    out.kind = Position::Literal;
    out.literal = std::move(*encoded);
  }
  // Triple terms, and literals outside the object position, arrive here still general and are left
  // to unification.
  return out;
}

// Open means the ids cannot decide and bind must unify the terms. check_ids passes only subject,
// predicate and graph, which the constructor never prepares as Literal; objects are compared there
// directly.
QuadMatcher::Verdict QuadMatcher::check(const Position& position, const TermId& id) {
  if (position.kind == Position::General) return Verdict::Open;
  if (position.kind == Position::Literal) return Verdict::Reject;
  return position.id == id ? Verdict::Accept : Verdict::Reject;
}

// Decides as much as it can without the dictionary and stops at the first refusal. The verdicts it
// returns tell bind which positions still need their terms decoded; the graph's verdict has a
// meaning only when the pattern has a graph.
std::optional<QuadMatcher::Verdicts> QuadMatcher::check_ids(
    const blockstore::EncodedQuad& quad) const {
  Verdicts verdicts{};
  verdicts[0] = check(positions_[0], quad.subject);
  if (verdicts[0] == Verdict::Reject) return std::nullopt;
  verdicts[1] = check(positions_[1], quad.predicate);
  if (verdicts[1] == Verdict::Reject) return std::nullopt;
  const Position& object = positions_[2];
  if (object.kind == Position::Id) {
    const TermId* id = quad.object.as_id();
    // An object that is not held as an id gives null here and cannot equal a term that is decided
    // by its id.
    if (id == nullptr || !(*id == object.id)) return std::nullopt;
    verdicts[2] = Verdict::Accept;
  } else if (object.kind == Position::Literal) {
    // Both sides are canonical encodings, so the stored literal is compared without being decoded.
    if (!(quad.object == object.literal)) return std::nullopt;
    verdicts[2] = Verdict::Accept;
  } else {
    verdicts[2] = Verdict::Open;
  }
  if (pattern_.graph) {
    verdicts[3] = check(positions_[3], quad.graph);
    if (verdicts[3] == Verdict::Reject) return std::nullopt;
  }
  return verdicts;
}

// An empty optional means that the quad does not match; an error means that its object could not
// be decoded.
ExecResult<std::optional<Solution>> QuadMatcher::match(const blockstore::EncodedQuad& quad,
                                                       const storage::Dictionary& dictionary) const {
  const std::optional<Verdicts> verdicts = check_ids(quad);
  if (!verdicts) return std::optional<Solution>();
  return bind(quad, *verdicts, dictionary);
}

// Expects the verdicts check_ids gave for this same quad. Accepted positions are skipped, since
// their terms are constants or already bound. The open ones are unified in turn against one
// growing solution: for ?x <p> ?x with ?x unbound, subject and object are both open, the subject
// binds ?x, and the object must then equal it.
ExecResult<std::optional<Solution>> QuadMatcher::bind(const blockstore::EncodedQuad& quad,
                                                      const Verdicts& verdicts,
                                                      const storage::Dictionary& dictionary,
                                                      SubjectLookup* subject) const {
  auto entry = [&](const TermId& id) { return storage::graph_entry_get(dictionary, id); };
  std::size_t open = 0;
  for (Verdict verdict : verdicts) open += verdict == Verdict::Open ? 1 : 0;
  Solution extended = solution_.with_room(open);
  // A caller walking quads of one subject passes its lookup, so the subject's entry is asked of
  // that; otherwise it comes straight from the dictionary.
  if (verdicts[0] == Verdict::Open &&
      !unify_stored_id(pattern_.subject, quad.subject,
                       subject != nullptr ? subject->entry(quad.subject, dictionary)
                                          : entry(quad.subject),
                       dictionary, extended)) {
    return std::optional<Solution>();
  }
  if (verdicts[1] == Verdict::Open &&
      !unify_stored_id(pattern_.predicate, quad.predicate, entry(quad.predicate), dictionary,
                       extended)) {
    return std::optional<Solution>();
  }
  if (verdicts[2] == Verdict::Open) {
    if (const TermId* id = quad.object.as_id()) {
      if (!unify_stored_id(pattern_.object, *id, entry(*id), dictionary, extended)) {
        return std::optional<Solution>();
      }
    } else {
      // Decoding can fail, and that is passed on as an error rather than treated as a quad that
      // does not match.
      auto decoded = decode_object_term(quad.object, dictionary);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      if (!unify_owned(pattern_.object, std::move(*decoded), extended)) {
        return std::optional<Solution>();
      }
    }
  }
  if (pattern_.graph && verdicts[3] == Verdict::Open &&
      !unify_stored_id(*pattern_.graph, quad.graph, entry(quad.graph), dictionary, extended)) {
    return std::optional<Solution>();
  }
  return std::optional<Solution>(std::move(extended));
}

// unify_term with a decoded term the caller no longer needs: a variable takes it without a copy.
bool QuadMatcher::unify_owned(const TermPattern& pattern, TermPattern&& stored,
                              Solution& solution) {
  const auto* variable = std::get_if<algebra::PatternVariable>(&pattern);
  // A constant or a triple term has nothing to take over as a whole, so the general comparison
  // handles it.
  if (variable == nullptr) return unify_term(pattern, stored, solution);
  if (const TermPattern* bound = solution.find(variable->name)) return same_rdf_term(*bound, stored);
  solution.bind(variable->name, std::move(stored));
  return true;
}

// unify_term with the term of a stored id; a variable bound to a term the dictionary names keeps
// the id beside it.
bool QuadMatcher::unify_stored_id(const TermPattern& pattern, const TermId& id,
                                  const iri::Iri* entry, const storage::Dictionary& dictionary,
                                  Solution& solution) const {
  // Set by decode_named_term_id. The entry's text is read below only once this is true, so it must
  // imply that the entry is not null.
  bool named = false;
  TermPattern stored = decode_named_term_id(id, entry, dictionary, named);
  const auto* variable = std::get_if<algebra::PatternVariable>(&pattern);
  if (variable == nullptr || !named) return unify_owned(pattern, std::move(stored), solution);
  // An earlier binding stays as it is, without gaining the id; the stored term only has to equal
  // it.
  if (const TermPattern* bound = solution.find(variable->name)) return same_rdf_term(*bound, stored);
  // Without the check the id is kept as given. With it, the entry's text is hashed again and the
  // id is kept only if both agree, which the last argument of bind_stored records.
  if (!check_stored_ids_) {
    solution.bind_stored(variable->name, std::move(stored), id);
  } else if (blockstore::iri_id128(entry->text()) == id) {
    solution.bind_stored(variable->name, std::move(stored), id, true);
  } else {
    // The text names another id: the binding is the term alone, as any decoded term.
    solution.bind(variable->name, std::move(stored));
  }
  return true;
}

// The keyring has its own switch: it is hidden without keyring_access even when system graphs are
// shown. With the access it is still hidden under hide_system_graphs, being one of the system
// graphs.
bool graph_hidden(const QueryDataset& dataset, const TermId& graph) {
  // Workspace keys live in the keyring graph in the clear: only node-internal readers see it.
  if (!dataset.keyring_access && graph == keyring_graph_id()) return true;
  return dataset.hide_system_graphs && is_system_graph(graph);
}

bool is_store_default_graph(const TermId& graph) {
  static const TermId kDefault = blockstore::iri_id128(blockstore::kDefaultGraphIri);
  return graph == kDefault;
}

bool graph_visible(const algebra::TriplePattern& pattern, const blockstore::EncodedQuad& quad,
                   const QueryDataset& dataset) {
  if (graph_hidden(dataset, quad.graph)) return false;
  // A pattern under GRAPH is held against the named graphs, any other against the default graphs.
  const auto& admitted = pattern.graph ? dataset.named_graphs : dataset.default_graphs;
  // No set at all means no restriction, whereas a set that is present but empty admits nothing.
  // The exception below looks at the pattern, not the solution, so GRAPH with the default graph's
  // IRI written out still reaches it.
  if (!admitted) {
    // GRAPH ?g ranges over the named graphs: the graph of quads written without one is not
    // among them.
    return !(pattern.graph && std::holds_alternative<algebra::PatternVariable>(*pattern.graph) &&
             is_store_default_graph(quad.graph));
  }
  return admitted->contains(quad.graph);
}

// Binds as it goes, so a false result can leave the solution partly extended: a triple pattern
// with subject ?x may bind ?x and then fail on its object. Pass a copy that can be dropped on
// failure.
bool unify_term(const TermPattern& pattern, const TermPattern& stored, Solution& solution) {
  const TermPattern* p = &pattern;
  const TermPattern* t = &stored;
  // Subject and predicate recurse while the object continues the loop, so triples nested through
  // their objects do not deepen the stack.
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
    // The stored term belongs to the caller and is const here, hence a clone; unify_owned is the
    // variant that moves.
    solution.bind(variable->name, term_clone(*t));
    return true;
  }
  return same_rdf_term(*p, *t);
}

// Matches without prepared positions: each term is decoded and unified, and bindings carry no
// stored id. It works on a copy, so the caller's solution is untouched whatever the outcome.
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
  // A subject without a page has no quads to offer: success, with nothing added.
  if (page == pages.end()) return {};
  return match_page_quads(QuadMatcher(pattern, solution), pattern, page->second, context, out);
}

// Appends to out without clearing it. On an error it stops at that quad, and the solutions found
// before it remain in out.
ExecResult<void> match_page_quads(const QuadMatcher& matcher, const algebra::TriplePattern& pattern,
                                  const std::vector<blockstore::EncodedQuad>& page,
                                  const ExecutionContext& context, SolutionList& out,
                                  SubjectLookup* subject) {
  const storage::Dictionary& dictionary = context.storage.dictionary();
  // Without a lookup from the caller, one local to this call serves the whole page.
  SubjectLookup own;
  if (subject == nullptr) subject = &own;
  for (const blockstore::EncodedQuad& quad : page) {
    // A quad the ids already refuse needs no test of its graph (both only filter).
    const std::optional<QuadMatcher::Verdicts> verdicts = matcher.check_ids(quad);
    if (!verdicts) continue;
    // Tested before bind, so that no terms are decoded for a quad in a graph the query may not
    // see.
    if (!graph_visible(pattern, quad, context.dataset)) continue;
    auto matched = matcher.bind(quad, *verdicts, dictionary, subject);
    if (!matched) return std::unexpected(std::move(matched.error()));
    if (*matched) out.push_back(std::move(**matched));
  }
  return {};
}

}  // namespace zinq::executor
