// Forward chaining of the RDFS rules rdfs2 (domain), rdfs3 (range), rdfs7 (sub-property) and
// rdfs9 (sub-class) over triples of IRIs, or over the gathered quads of a store, for the
// inferred workspaces.
//
// Over quads each graph entails on its own: a conclusion lands in the graph of its premise, and
// a triple of two graphs is two statements. A literal object takes part in the sub-property and
// domain rules; the range rule concludes nothing from it, as a literal cannot be a subject.
//
// The schema is read once from the input and stays fixed for the run: a sub-class, sub-property,
// domain or range statement inferred during the run does not change it. Every rule concludes
// from one premise, so a pass can only add conclusions of the triples the previous pass added;
// the engine joins only those (semi-naive), with each IRI's ancestors computed once, and gives
// the passes, counts and first derivations of re-reading every known triple in every pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <array>
#include <span>

#include <unordered_map>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/executor/rule_fixpoint.hpp>
#include <zinq/reasoner/schema.hpp>

namespace zinq::storage {
class Dictionary;
}

namespace zinq::reasoner {

using executor::IriTriple;

// A gathered statement as term ids of some dictionary: subject, predicate and graph are IRIs;
// the object is an IRI, or with `literal` the id of a literal kept in GatheredQuads::literals.
struct IdQuad {
  blockstore::TermId subject;
  blockstore::TermId predicate;
  blockstore::TermId object;
  blockstore::TermId graph;
  bool literal = false;
};

struct GatheredQuads {
  std::vector<IdQuad> quads;
  // The value of each literal object, by its id.
  std::unordered_map<blockstore::TermId, blockstore::EncodedObject, blockstore::TermIdHash> literals;
  [[nodiscard]] std::size_t size() const { return quads.size(); }
};

// Where the inferred statements of a closure over quads lie: the graphs named (IRIs), the graph
// of each inferred triple as a place among them, and the literal objects by the place of their
// triple (whose object text is then the literal in N-Triples form), ascending by place. With no
// graphs every triple is of the default graph and every object an IRI.
struct InferredPlaces {
  std::vector<std::string> graphs;
  std::vector<std::uint32_t> graph_of;
  std::vector<std::pair<std::uint32_t, blockstore::EncodedObject>> literals;
};

inline constexpr std::string_view kRuleDomain = "rdfs2";
inline constexpr std::string_view kRuleRange = "rdfs3";
inline constexpr std::string_view kRuleSubProperty = "rdfs7";
inline constexpr std::string_view kRuleSubClass = "rdfs9";

// The first derivation of an inferred triple: the rule and the one statement it was applied to.
struct InferenceRecord {
  IriTriple triple;
  std::string rule;
  std::vector<IriTriple> premises;
  friend bool operator==(const InferenceRecord&, const InferenceRecord&) = default;
};

struct MaterialisedClosure {
  // Every triple known at the end, input included, ascending; empty when not asked for.
  std::vector<IriTriple> closure;
  // The number of distinct triples of the closure, listed or not.
  std::size_t closure_size = 0;
  // With quads as input, the graph of each triple of `closure` as a place in `places.graphs`.
  std::vector<std::uint32_t> closure_graph_of;
  // The closure minus the input, ascending (by triple, then graph).
  std::vector<IriTriple> inferred;
  // With quads as input: the graph and literal of each triple of `inferred`.
  InferredPlaces places;
  // Passes that added at least one triple.
  std::uint64_t iterations = 0;
  // One record per inferred triple in the order of `inferred`, up to the bound asked for.
  std::vector<InferenceRecord> provenance;
};

struct MaterialiseOptions {
  // Past this many distinct triples the run fails with an execution error instead of growing
  // without bound.
  std::size_t max_triples = executor::FixpointLimits{}.max_triples;
  // Whether `closure` is listed (a caller that needs only its size saves the copies), and
  // when `listed_predicates` is given, only its triples with one of those predicates and an
  // IRI object.
  bool list_closure = true;
  const IriSet* listed_predicates = nullptr;
  // Provenance records made, for the first inferred triples in order.
  std::size_t max_provenance = std::numeric_limits<std::size_t>::max();
};

// The schema the rules read: the sub-class, sub-property, domain and range statements among the
// triples (exact predicate texts); everything else is ignored.
[[nodiscard]] RewriteSchema rewrite_schema_from_triples(const std::vector<IriTriple>& triples);

// Breadth first over the parents (the keys whose set holds an IRI). `iri` itself is listed only
// when a cycle leads back to it.
[[nodiscard]] std::vector<std::string> relation_ancestors(const IriRelation& relation,
                                                          std::string_view iri);

// The union of the relation's sets (domains or ranges) for the property and its
// super-properties, each class once.
[[nodiscard]] std::vector<std::string> classes_via_property_hierarchy(const RewriteSchema& schema,
                                                                      std::string_view property,
                                                                      const IriRelation& relation);

// What one triple entails, in rule order: rdfs9 for an rdf:type triple (nothing else), else
// rdfs7, rdfs2, rdfs3. The same triple may be listed twice.
[[nodiscard]] std::vector<std::pair<IriTriple, std::string_view>> rdfs_rule_conclusions(
    const IriTriple& triple, const RewriteSchema& schema);

// The closure with the first derivation of every inferred triple: the earliest pass, then the
// first premise in triple order, then the rule order.
[[nodiscard]] std::expected<MaterialisedClosure, core::SystemError> materialise_rdfs(
    const std::vector<IriTriple>& triples, const RewriteSchema& schema,
    const MaterialiseOptions& options = {});

// The same closure without provenance.
[[nodiscard]] std::expected<MaterialisedClosure, core::SystemError> materialise_rdfs_base(
    const std::vector<IriTriple>& triples, const RewriteSchema& schema,
    const MaterialiseOptions& options = {});

// The same as materialise_rdfs for quads gathered as term ids, with the schema read from their
// IRI triples whatever their graph; texts are read from the dictionary once per distinct id. A
// term the dictionary does not hold as an IRI fails the run.
[[nodiscard]] std::expected<MaterialisedClosure, core::SystemError> materialise_rdfs(
    const GatheredQuads& quads, const storage::Dictionary& dictionary,
    const MaterialiseOptions& options = {});

struct OwlRlClosure {
  // Distinct triples of the RDFS closure, and after the property rules.
  std::size_t rdfs_base_triples = 0;
  std::size_t total_triples = 0;
  // What the property rules added to the RDFS closure, ascending within each graph.
  std::vector<IriTriple> inferred;
  // Over quads: the graph of each triple of `inferred` (literals are never among them).
  InferredPlaces places;
  // Passes of the property rules that added a triple.
  std::uint64_t iterations = 0;
};

// The OWL property rules (inverse properties both ways, symmetric and transitive properties,
// declared among `triples` themselves, never through the closure) over the RDFS closure of the
// triples. Only the closure's triples of the properties the rules name take part: no other
// triple matches a rule or joins one, so the additions and passes are those over the whole
// closure. `max_triples` bounds the whole closure. Over quads the rules run in each graph on its
// own; what they conclude only across graphs (a transitive chain through two graphs) goes to the
// default graph, where a query of the default graph, which reads every graph, meets it.
[[nodiscard]] std::expected<OwlRlClosure, core::SystemError> materialise_owl_rl(
    const std::vector<IriTriple>& triples, std::size_t max_triples);
[[nodiscard]] std::expected<OwlRlClosure, core::SystemError> materialise_owl_rl(
    const GatheredQuads& quads, const storage::Dictionary& dictionary, std::size_t max_triples);

// What the property rules continue from: the rules declared among the input, and the RDFS
// closure's size with its triples of the predicates those rules read or conclude, ascending.
struct OwlRlBase {
  executor::PropertyRuleSet rules;
  std::vector<IriTriple> listed;
  std::size_t closure_size = 0;
  // Over quads: the graphs named and the graph of each listed triple as a place among them.
  std::vector<std::string> graphs;
  std::vector<std::uint32_t> listed_graph_of;
};

// The property rules over a base from the same input as materialise_owl_rl would compute it, and
// with the same bound: the same result.
[[nodiscard]] std::expected<OwlRlClosure, core::SystemError> materialise_owl_rl_from(
    OwlRlBase base, std::size_t max_triples);

// One run of the RDFS rules for both closures of a rebuild chain: `rdfs` is what
// materialise_rdfs gives with the options (its `closure` left empty whatever they ask), and
// `owl_rl_base` what materialise_owl_rl continues from when its bound is `options.max_triples`.
struct RdfsClosureForOwlRl {
  MaterialisedClosure rdfs;
  OwlRlBase owl_rl_base;
};
[[nodiscard]] std::expected<RdfsClosureForOwlRl, core::SystemError> materialise_rdfs_for_owl_rl(
    const GatheredQuads& quads, const storage::Dictionary& dictionary,
    const MaterialiseOptions& options);

}  // namespace zinq::reasoner
