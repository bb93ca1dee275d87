// The query forms: SELECT (also a sub-select's payload), CONSTRUCT, DESCRIBE and ASK, with
// their select clause, dataset clauses and solution modifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <zinq/parse_sparql/model/box.hpp>
#include <zinq/parse_sparql/model/expression.hpp>
#include <zinq/parse_sparql/model/group_pattern.hpp>
#include <zinq/parse_sparql/model/pattern_element.hpp>
#include <zinq/parse_sparql/model/term.hpp>

namespace zinq::parse_sparql::model {

enum class SelectModifier : std::uint8_t { Distinct, Reduced };

// (expression AS ?variable).
struct ExpressionSelectItem {
  Box<SparqlExpression> expression;
  SpannedVariable variable;
  TextSpan span;
};

using SelectItem = std::variant<SpannedVariable, ExpressionSelectItem>;

struct SelectClause {
  std::optional<std::vector<SelectItem>> projection;  // absent for "*"
  std::optional<SelectModifier> modifier;
  TextSpan span;
};

// FROM / FROM NAMED of a query, USING / USING NAMED of an update.
struct DatasetClause {
  SpannedIri iri;
  bool named = false;
  TextSpan span;
};

enum class OrderDirection : std::uint8_t { Ascending, Descending };

struct OrderCondition {
  SparqlExpression expression;
  std::optional<OrderDirection> direction;  // absent when neither ASC nor DESC was written
  TextSpan span;
};

struct SolutionModifiers {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::vector<SparqlExpression> group_by;
  // The variable each GROUP BY key is bound to by "(expression AS ?v)", by key; absent for a key
  // written without AS. Empty when no key has one.
  std::vector<std::optional<std::string>> group_by_names;
  std::vector<SparqlExpression> having;
  std::vector<OrderCondition> order_by;
};

struct SelectQuery {
  SelectClause select;
  std::vector<DatasetClause> dataset;
  std::optional<GroupPattern> where_clause;  // a trailing VALUES block is its last element
  SolutionModifiers modifiers;
  TextSpan span;
};

struct ConstructQuery {
  std::vector<PatternElement> construct_template;
  TextSpan template_span;
  std::vector<DatasetClause> dataset;
  std::optional<GroupPattern> where_clause;
  SolutionModifiers modifiers;  // HAVING is always empty
  TextSpan span;
};

struct DescribeQuery {
  std::optional<std::vector<SparqlTerm>> targets;  // absent for DESCRIBE *
  std::vector<DatasetClause> dataset;
  std::optional<GroupPattern> where_clause;
  SolutionModifiers modifiers;  // GROUP BY and HAVING are always empty
  TextSpan span;
};

struct AskQuery {
  std::vector<DatasetClause> dataset;
  std::optional<GroupPattern> where_clause;
  TextSpan span;
};

}  // namespace zinq::parse_sparql::model
