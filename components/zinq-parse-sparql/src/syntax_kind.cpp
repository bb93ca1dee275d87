/*
 * Maps the values of two enumerations to what the tree needs: a syntax kind to its printed name,
 * and a token kind to the kind of the leaf that holds it. Both are plain lookups without state, so
 * they may be called in any order. Both lean on the declaration order of the enumerators: names
 * are found by index, and operators and most punctuation are recognised as ranges of values.
 */
#include <zinq/parse_sparql/syntax_kind.hpp>

#include <array>

namespace zinq::parse_sparql {
namespace {

using tokenizer::SparqlTokenKind;

// Entry i names the enumerator whose value is i, so this order must follow the enum. A name left
// out would still compile: the later names would shift and the last entry would be empty.
constexpr std::array<std::string_view, kSyntaxKindCount> kNames = {
    "Root", "BaseDecl", "PrefixDecl", "Pragma", "SelectQuery", "ConstructQuery", "DescribeQuery",
    "AskQuery", "SelectClause", "SelectVar", "DatasetClause", "WhereClause", "GroupGraphPattern",
    "BasicGraphPattern", "TriplePattern", "Subject", "PredicateObjectList", "PredicateObject",
    "ObjectList", "OptionalPattern", "UnionPattern", "GraphPattern", "MinusPattern",
    "ServicePattern", "FilterPattern", "BindPattern", "PropertyPath", "ValuesPattern",
    "ValuesDataRow", "SubSelect", "LateralPattern", "AnnotationPattern", "JsonQuery", "VersionDecl",
    "BranchPattern", "DeltaPattern", "HistoryPattern", "GroupClause", "HavingClause", "OrderClause",
    "OrderCondition", "LimitClause", "OffsetClause", "BinaryExpr", "UnaryExpr", "FunctionCall",
    "Aggregate", "ExistsExpr", "InExpr", "ParenExpr", "ExprList", "InsertData", "DeleteData",
    "Modify", "LoadUpdate", "ClearUpdate", "DropUpdate", "CreateUpdate", "CopyUpdate", "MoveUpdate",
    "AddUpdate", "CreateBranch", "MergeBranch", "DropBranch", "IriRef", "PrefixedName", "PrefixNs",
    "Variable", "BlankNodeLabel", "BlankNodeAnon", "StringLiteral", "IntegerLiteral",
    "DecimalLiteral", "DoubleLiteral", "BooleanLiteral", "LangTag", "DatatypeAnnotation", "RdfType",
    "TripleTerm", "Whitespace", "Comment", "Keyword", "Operator", "Punctuation", "Error",
    "Collection",
};

}  // namespace

// A value outside the table, as a cast could produce, gives "?" rather than a read past the end.
std::string_view syntax_kind_name(SparqlSyntaxKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : "?";
}

// Kinds without a case of their own go on to the range tests and, failing those, count as
// keywords. A new token kind therefore becomes a Keyword unless it gets a case or lies in a range.
SparqlSyntaxKind leaf_kind(SparqlTokenKind kind) {
  using K = SparqlSyntaxKind;
  switch (kind) {
    case SparqlTokenKind::True:
    case SparqlTokenKind::False:
      return K::BooleanLiteral;
    case SparqlTokenKind::A:
      return K::RdfType;
    case SparqlTokenKind::IriRef:
      return K::IriRef;
    case SparqlTokenKind::PrefixedName:
      return K::PrefixedName;
    case SparqlTokenKind::PrefixNamespace:
      return K::PrefixNs;
    case SparqlTokenKind::Variable:
      return K::Variable;
    case SparqlTokenKind::BlankNode:
      return K::BlankNodeLabel;
    case SparqlTokenKind::String1:
    case SparqlTokenKind::String2:
    case SparqlTokenKind::LongString1:
    case SparqlTokenKind::LongString2:
      return K::StringLiteral;
    case SparqlTokenKind::Integer:
      return K::IntegerLiteral;
    case SparqlTokenKind::Decimal:
      return K::DecimalLiteral;
    case SparqlTokenKind::Double:
      return K::DoubleLiteral;
    case SparqlTokenKind::LangTag:
      return K::LangTag;
    case SparqlTokenKind::Whitespace:
      return K::Whitespace;
    case SparqlTokenKind::Comment:
      return K::Comment;
    default:
      break;
  }
  const auto code = static_cast<unsigned>(kind);
  if (code >= static_cast<unsigned>(SparqlTokenKind::OpEq) &&
      code <= static_cast<unsigned>(SparqlTokenKind::OpSlash)) {
    return K::Operator;
  }
  // The two double brackets are tested by name, so they need not stand inside the range.
  if ((code >= static_cast<unsigned>(SparqlTokenKind::OpLBrace) &&
       code <= static_cast<unsigned>(SparqlTokenKind::OpQuestion)) ||
      kind == SparqlTokenKind::OpLtLt || kind == SparqlTokenKind::OpGtGt) {
    return K::Punctuation;
  }
  // The remaining keywords, and the annotation brackets "{|" and "|}".
  return K::Keyword;
}

}  // namespace zinq::parse_sparql
