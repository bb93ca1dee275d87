// The leaves of the statement model: spans, IRIs as written, variables, literals and terms.
// IRIs and prefixed names stay unresolved (prefix expansion and BASE resolution come later);
// escape sequences of strings, IRIs and prefixed local names are decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <zinq/parse_sparql/model/box.hpp>

namespace zinq::parse_sparql::model {

// A stretch of the statement text: byte offsets, end exclusive, including the whitespace and
// comments in front of the first token.
struct TextSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// An IRI written in full, without its angle brackets.
struct FullIri {
  std::string value;
  TextSpan span;
};

// A prefixed name: the prefix without its colon ("" for the empty prefix) and the local part.
struct PrefixedIri {
  std::string prefix;
  std::string local;
  TextSpan span;
};

using SpannedIri = std::variant<FullIri, PrefixedIri>;

// A variable's name without its leading "?" or "$".
struct SpannedVariable {
  std::string name;
  TextSpan span;
};

// Numbers keep their token text, unchecked; typing them is the translation's job.
struct IntegerLiteral {
  std::string text;
  TextSpan span;
};
struct DecimalLiteral {
  std::string text;
  TextSpan span;
};
struct DoubleLiteral {
  std::string text;
  TextSpan span;
};
struct BooleanLiteral {
  bool value = false;
  TextSpan span;
};
// A string without its quotes, escapes decoded; `lang` is the tag without "@" as written
// (a direction suffix included); `datatype` is what follows "^^".
struct StringLiteral {
  std::string value;
  std::optional<std::string> lang;
  std::optional<SpannedIri> datatype;
  TextSpan span;
};

using SparqlLiteral =
    std::variant<IntegerLiteral, DecimalLiteral, DoubleLiteral, BooleanLiteral, StringLiteral>;

// A blank node. `label` is the label written after "_:"; a node written with brackets has no
// label and instead a number, from 1, that is unique among the bracketed nodes of its statement:
// each "[]" and "[ ... ]" stands for a blank node of its own.
struct BlankNode {
  std::optional<std::string> label;
  std::uint32_t anonymous = 0;
  TextSpan span;
};

// The keyword "a".
struct RdfType {
  TextSpan span;
};

struct TripleTerm;

using SparqlTerm =
    std::variant<SpannedVariable, SpannedIri, SparqlLiteral, BlankNode, RdfType, TripleTerm>;

// A quoted triple written between "<<" and ">>".
struct TripleTerm {
  Box<SparqlTerm> subject;
  Box<SparqlTerm> predicate;
  Box<SparqlTerm> object;
  TextSpan span;
};

}  // namespace zinq::parse_sparql::model
