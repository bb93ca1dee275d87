// The plan text of an operator tree, shown for EXPLAIN, and the prefix map with which the IRIs
// of such texts are shortened to the prefixes the user declared.
//
// Layout: the root's label on the first line, then every child on a line of its own under
// box-drawing connectors ("├── " for all but the last child, "└── " for the last, "│   " or four
// spaces continuing the parent's column). Every line ends with a line feed. Names, IRIs and
// literal texts are written as held, unescaped. Rendering only appends to a string.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <zinq/algebra/algebra.hpp>

namespace zinq::algebra {

[[nodiscard]] std::string render_plan(const AlgebraOp& op);

// The written forms used inside plan labels.
[[nodiscard]] std::string render_term(const TermPattern& term);
[[nodiscard]] std::string render_iri_ref(const IriRef& iri);
[[nodiscard]] std::string render_expression(const Expression& expression);
[[nodiscard]] std::string render_path(const PathExpression& path);
// subject predicate object[ GRAPH graph]
[[nodiscard]] std::string render_triple_pattern(const TriplePattern& pattern);

struct PrefixMapEntry {
  std::string prefix;     // without its colon
  std::string namespace_text;
  friend bool operator==(const PrefixMapEntry&, const PrefixMapEntry&) = default;
};

// Entries ordered by namespace length in bytes, longest first; equally long namespaces keep the
// order in which they were declared.
struct PrefixMap {
  std::vector<PrefixMapEntry> entries;
};

[[nodiscard]] PrefixMap build_prefix_map(const std::vector<PrefixMapping>& prefixes);

// Every "<...>" span of `text` whose content starts with a namespace of the map (the first
// entry in map order that matches) is replaced by prefix ":" rest; everything else is copied.
// A "<" without a later ">" is copied with the rest of the text. With an empty map the text
// comes back unchanged. The rewriting is textual: the result need not be a valid prefixed name.
[[nodiscard]] std::string compact_iris_in_text(std::string_view text, const PrefixMap& map);

}  // namespace zinq::algebra
