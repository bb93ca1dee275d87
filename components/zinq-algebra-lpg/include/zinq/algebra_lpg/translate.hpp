// The property-graph translation: one `LpgQuery` (what parse_cypher and parse_gql produce) becomes
// the query algebra that the SPARQL pipeline optimises and runs. The property graph is read off
// the RDF store: a node is a resource, a label an rdf:type class, a property a predicate from the
// node to its value, a relationship one triple whose predicate is its type, and a variable-length
// relationship a `VarLengthExpand`.
//
// A translation keeps no state between calls and reads its inputs only; any number may run at
// once on different threads, sharing one vocabulary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <zinq/algebra/algebra.hpp>
#include <zinq/algebra_lpg/lpg_query.hpp>
#include <zinq/iri/iri.hpp>
#include <zinq/tokenizer/parse_error.hpp>

namespace zinq::algebra_lpg {

// The prefix of the IRI a name takes when its table does not hold it ("urn:zinq:" + name).
inline constexpr std::string_view kLpgFallbackPrefix = "urn:zinq:";

// The names of a property graph and the IRIs they stand for: three tables keyed by the name as
// written (exact, case-sensitive). Any table may be empty; a name missing from its table takes
// the fallback IRI. The caller owns it; translations only read it.
struct LpgVocabulary {
  std::unordered_map<std::string, iri::Iri> labels;              // node label -> class IRI
  std::unordered_map<std::string, iri::Iri> property_keys;       // property key -> predicate IRI
  std::unordered_map<std::string, iri::Iri> relationship_types;  // relationship type -> predicate
};

// Which table of the vocabulary a name is resolved in.
enum class LpgNameKind : std::uint8_t { Label, PropertyKey, RelationshipType };

// The state of one translation. Made fresh by translate_lpg_query (and for every EXISTS body,
// around the same vocabulary); dropped when the call returns.
struct LpgTranslationContext {
  explicit LpgTranslationContext(const LpgVocabulary& vocabulary) : vocabulary(&vocabulary) {}

  // Values of node property maps that are neither a variable nor a literal: the hidden variable
  // the pattern binds, and the expression it must equal (a filter over the MATCH).
  std::vector<std::pair<std::string, const LpgExpr*>> pending_conditions;
  // Variables the rows built so far bind (pattern variables of the scope), so that a lone node
  // naming one of them needs no enumeration of its own.
  std::unordered_set<std::string> bound_variables;
  // Node variables that the MATCH being translated fixes to one IRI (WHERE id(n) = '<IRI>'):
  // its patterns name the IRI itself, and the variable is bound to it after them.
  std::unordered_map<std::string, algebra::TermPattern> node_constants;
  // Node variable -> its label names as written in the patterns, each once, in order.
  std::unordered_map<std::string, std::vector<std::string>> labels_by_variable;
  // Relationship variable -> its relationship type, for typed fixed-length relationships.
  std::unordered_map<std::string, std::string> type_by_variable;
  // Relationship variable -> the term standing for it (its predicate term).
  std::unordered_map<std::string, algebra::Expression> substitutions;
  // Property accesses already bound in the current scope, as "variable\0key"; emptied where a
  // projection ends a scope.
  std::unordered_set<std::string> registered_properties;
  // Counter behind the hidden variables (anonymous nodes and relationships, computed values,
  // aggregates read above their group, computed group keys).
  std::size_t next_hidden = 0;
  const LpgVocabulary* vocabulary;

  // A fresh variable name that no query can write (it begins with "."; result columns leave
  // such names out), as ".anon0", ".rel1".
  [[nodiscard]] std::string hidden_variable(std::string_view stem);
};

// The whole query: an `AlgebraStatement` with no prefixes, no base and the tree as root, or the
// first error met (its display text is the statement's error, unchanged).
[[nodiscard]] std::expected<algebra::AlgebraStatement, tokenizer::ParseError> translate_lpg_query(
    const LpgQuery& query, const LpgVocabulary& vocabulary);

// The result columns of a query, as its answer names them: one per RETURN item (the alias, a
// variable's name, "v_key" for a property access, the lower-cased function name + "_result" for
// a call, "_expr" otherwise); for RETURN * the variables its patterns name, in order of first
// appearance. The translation's final `Project` lists the same names.
[[nodiscard]] std::vector<std::string> lpg_result_columns(const LpgQuery& query);

// The name of one RETURN or WITH item's column without alias.
[[nodiscard]] std::string column_name_of(const LpgExpr& expression);

// A name through one table of the vocabulary: the mapped IRI, else the fallback.
[[nodiscard]] std::expected<algebra::TermPattern, tokenizer::ParseError> resolve_name(
    const LpgVocabulary& vocabulary, LpgNameKind kind, std::string_view name);

// "urn:zinq:" + name as written, validated; InvalidIri carrying that text when it is not an IRI.
[[nodiscard]] std::expected<iri::Iri, tokenizer::ParseError> fallback_name_iri(
    std::string_view name);

// `Empty` is neutral: joining it with a node gives the node; two other nodes give a `Join`.
[[nodiscard]] algebra::AlgebraOp join_or_identity(algebra::AlgebraOp left,
                                                  algebra::AlgebraOp right);

// The path patterns of one MATCH joined onto `input` (whose rows start every variable-length
// walk), as one operator node: runs of triple patterns as one Bgp, an undirected hop as a Union
// of its two directions, a variable-length hop as a VarLengthExpand over everything before it,
// a lone node that nothing else binds as the store's subjects. Computed property-map values are
// left in `pending_conditions` for the caller to filter on.
[[nodiscard]] std::expected<algebra::AlgebraOp, tokenizer::ParseError> translate_path_patterns(
    const std::vector<LpgPathPattern>& patterns, algebra::AlgebraOp input,
    LpgTranslationContext& context);

// One MATCH on its own: its path patterns and, when present, its WHERE condition.
[[nodiscard]] std::expected<algebra::AlgebraOp, tokenizer::ParseError> translate_match_patterns(
    const LpgMatchClause& match, LpgTranslationContext& context);

// One expression. Property accesses read their property variables ("n_age" for n.age); binding
// them is the caller's business.
[[nodiscard]] std::expected<algebra::Expression, tokenizer::ParseError> translate_expression(
    const LpgExpr& expression, LpgTranslationContext& context);

// Structural equality of two model expressions, spans ignored; function names compare ignoring
// ASCII case; a list or an EXISTS equals nothing.
[[nodiscard]] bool expressions_equal(const LpgExpr& a, const LpgExpr& b);

}  // namespace zinq::algebra_lpg
