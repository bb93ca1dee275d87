// Terms of the algebra: one position of a pattern, or a constant or variable inside an
// expression. Every value owns its texts and parts; a copy is deep and equality is structural
// (an IRI compares by its text).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <zinq/algebra/box.hpp>
#include <zinq/iri/iri.hpp>

namespace zinq::algebra {

// A variable, its name held without the leading "?".
struct PatternVariable {
  std::string name;
  friend bool operator==(const PatternVariable&, const PatternVariable&) = default;
};

// An unexpanded prefixed name, kept as written: prefix (without its colon) and local part.
struct PrefixedName {
  std::string prefix;
  std::string local;
  friend bool operator==(const PrefixedName&, const PrefixedName&) = default;
};

// `Full` (a validated IRI) or `Prefixed`. A prefixed name never equals a full IRI, whatever the
// prefixes of the statement say.
struct IriRef : std::variant<iri::Iri, PrefixedName> {
  using variant::variant;
  [[nodiscard]] bool is_full() const { return index() == 0; }
  // Only when is_full().
  [[nodiscard]] const iri::Iri& full() const { return std::get<iri::Iri>(*this); }
  friend bool operator==(const IriRef&, const IriRef&) = default;
};

enum class BaseDirection : std::uint8_t { Ltr, Rtl };

// A literal: the lexical form and, independently, an optional language tag, base direction and
// datatype.
struct PatternLiteral {
  std::string value;
  std::optional<std::string> lang;
  std::optional<BaseDirection> direction;
  std::optional<IriRef> datatype;
  friend bool operator==(const PatternLiteral&, const PatternLiteral&) = default;
};

// A blank node; the label is held without "_:".
struct BlankNodeLabel {
  std::string label;
  friend bool operator==(const BlankNodeLabel&, const BlankNodeLabel&) = default;
};

// The keyword "a", standing for rdf:type.
struct RdfType {
  friend bool operator==(const RdfType&, const RdfType&) = default;
};

struct TermPattern;

// An RDF collection.
struct TermList {
  std::vector<TermPattern> items;
  friend bool operator==(const TermList&, const TermList&) = default;
};

// A quoted triple (RDF-star).
struct TripleTerm {
  Box<TermPattern> subject;
  Box<TermPattern> predicate;
  Box<TermPattern> object;
  friend bool operator==(const TripleTerm&, const TripleTerm&) = default;
};

// The kinds in their fixed order: Variable, Iri, List, Literal, BlankNode, RdfType, TripleTerm.
struct TermPattern
    : std::variant<PatternVariable, IriRef, TermList, PatternLiteral, BlankNodeLabel, RdfType,
                   TripleTerm> {
  using variant::variant;
  friend bool operator==(const TermPattern&, const TermPattern&) = default;
};

// One pattern of a basic graph pattern, or one quad of update data or an update template. The
// graph is absent when the pattern names none (the default graph of the query's dataset).
struct TriplePattern {
  TermPattern subject;
  TermPattern predicate;
  TermPattern object;
  std::optional<TermPattern> graph;
  friend bool operator==(const TriplePattern&, const TriplePattern&) = default;
};

// One triple of a CONSTRUCT template.
struct TripleTemplate {
  TermPattern subject;
  TermPattern predicate;
  TermPattern object;
  friend bool operator==(const TripleTemplate&, const TripleTemplate&) = default;
};

// Short forms for building terms.
[[nodiscard]] TermPattern variable_term(std::string name);
// `text` must be a valid absolute IRI (a program fault otherwise).
[[nodiscard]] TermPattern iri_term(std::string_view text);

}  // namespace zinq::algebra
