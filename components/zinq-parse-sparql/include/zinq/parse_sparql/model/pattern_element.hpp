// The elements of a group pattern. Triples written with brackets ("[ :p :o ]") or with RDF-star
// annotations ("{| :p :o |}") appear here as the triples they stand for.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <zinq/parse_sparql/model/box.hpp>
#include <zinq/parse_sparql/model/expression.hpp>
#include <zinq/parse_sparql/model/group_pattern.hpp>
#include <zinq/parse_sparql/model/path.hpp>
#include <zinq/parse_sparql/model/term.hpp>

namespace zinq::parse_sparql::model {

struct SelectQuery;

struct SparqlTriple {
  SparqlTerm subject;
  SparqlTerm predicate;
  SparqlTerm object;
  TextSpan span;  // of the triple pattern it was written in
};

// The plain triples of one basic graph pattern.
struct TriplesElement {
  std::vector<SparqlTriple> triples;
  TextSpan span;
};

// A triple whose verb is a property path.
struct PathTripleElement {
  SparqlTerm subject;
  SparqlPath path;
  SparqlTerm object;
  TextSpan span;
};

struct OptionalElement {
  GroupPattern group;
  TextSpan span;
};
struct MinusElement {
  GroupPattern group;
  TextSpan span;
};
struct LateralElement {
  GroupPattern group;
  TextSpan span;
};
struct UnionElement {
  std::vector<GroupPattern> branches;
  TextSpan span;
};
struct FilterElement {
  SparqlExpression expression;
  TextSpan span;
};
struct GraphElement {
  SparqlTerm name;
  GroupPattern group;
  TextSpan span;
};
struct ServiceElement {
  bool silent = false;
  SparqlTerm endpoint;
  GroupPattern group;
  TextSpan span;
};
struct BindElement {
  SparqlExpression expression;
  SpannedVariable variable;
  TextSpan span;
};
// VALUES: a row's length is not tied to the number of variables; absent values are UNDEF.
struct ValuesBlock {
  std::vector<SpannedVariable> variables;
  std::vector<std::vector<std::optional<SparqlTerm>>> rows;
  TextSpan span;
};
struct SubSelectElement {
  Box<SelectQuery> query;
};
// A nested braced group.
struct NestedGroupElement {
  Box<GroupPattern> group;
};
struct BranchElement {
  std::string name;
  GroupPattern group;
  TextSpan span;
};
struct HistoryElement {
  std::string name;
  GroupPattern group;
  TextSpan span;
};
struct DeltaElement {
  std::string from;
  std::string to;
  GroupPattern group;
  TextSpan span;
};

struct PatternElement {
  std::variant<PathTripleElement, TriplesElement, OptionalElement, UnionElement, FilterElement,
               GraphElement, MinusElement, ServiceElement, BindElement, ValuesBlock,
               SubSelectElement, NestedGroupElement, LateralElement, BranchElement,
               DeltaElement, HistoryElement>
      value;
};

}  // namespace zinq::parse_sparql::model
