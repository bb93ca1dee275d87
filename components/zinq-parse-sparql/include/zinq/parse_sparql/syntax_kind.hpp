// SparqlSyntaxKind: what a node of the SPARQL syntax tree is. One closed set of 85 kinds, numbered
// in a fixed order; the kind's name (`syntax_kind_name`) is also its text form in diagnostics and
// in printed trees.
//
// Some kinds name leaves (one token each), some interior nodes, and the term kinds both: a term
// production wraps the token's leaf, with the trivia in front of it, in an interior node of the
// same kind. Which one a node is is told by its text (see SyntaxNode), never by its kind.
#pragma once

#include <cstdint>
#include <string_view>

#include <zinq/tokenizer/sparql_token_set.hpp>

namespace zinq::parse_sparql {

enum class SparqlSyntaxKind : std::uint8_t {
  Root = 0,
  BaseDecl = 1,
  PrefixDecl = 2,
  Pragma = 3,
  SelectQuery = 4,
  ConstructQuery = 5,
  DescribeQuery = 6,
  AskQuery = 7,
  SelectClause = 8,
  SelectVar = 9,
  DatasetClause = 10,
  WhereClause = 11,
  GroupGraphPattern = 12,
  BasicGraphPattern = 13,
  TriplePattern = 14,
  Subject = 15,
  PredicateObjectList = 16,
  PredicateObject = 17,
  ObjectList = 18,
  OptionalPattern = 19,
  UnionPattern = 20,
  GraphPattern = 21,
  MinusPattern = 22,
  ServicePattern = 23,
  FilterPattern = 24,
  BindPattern = 25,
  PropertyPath = 26,
  ValuesPattern = 27,
  ValuesDataRow = 28,
  SubSelect = 29,
  LateralPattern = 30,
  AnnotationPattern = 31,
  JsonQuery = 32,
  VersionDecl = 33,
  BranchPattern = 34,
  DeltaPattern = 35,
  HistoryPattern = 36,
  GroupClause = 37,
  HavingClause = 38,
  OrderClause = 39,
  OrderCondition = 40,
  LimitClause = 41,
  OffsetClause = 42,
  BinaryExpr = 43,
  UnaryExpr = 44,
  FunctionCall = 45,
  Aggregate = 46,
  ExistsExpr = 47,
  InExpr = 48,
  ParenExpr = 49,
  ExprList = 50,  // no production builds it: IN and argument lists are flat
  InsertData = 51,
  DeleteData = 52,
  Modify = 53,
  LoadUpdate = 54,
  ClearUpdate = 55,
  DropUpdate = 56,
  CreateUpdate = 57,
  CopyUpdate = 58,
  MoveUpdate = 59,
  AddUpdate = 60,
  CreateBranch = 61,
  MergeBranch = 62,  // no production builds it: no statement merges branches
  DropBranch = 63,
  IriRef = 64,
  PrefixedName = 65,
  PrefixNs = 66,
  Variable = 67,
  BlankNodeLabel = 68,
  BlankNodeAnon = 69,
  StringLiteral = 70,
  IntegerLiteral = 71,
  DecimalLiteral = 72,
  DoubleLiteral = 73,
  BooleanLiteral = 74,
  LangTag = 75,
  DatatypeAnnotation = 76,  // no production builds it: "^^" and the datatype sit in the literal
  RdfType = 77,
  TripleTerm = 78,
  Whitespace = 79,
  Comment = 80,
  Keyword = 81,
  Operator = 82,
  Punctuation = 83,
  Error = 84,
  Collection = 85,
};

inline constexpr std::size_t kSyntaxKindCount = 86;

// The kind's name as written above, as "SelectQuery"; "?" for a value outside the set.
[[nodiscard]] std::string_view syntax_kind_name(SparqlSyntaxKind kind);

// The kind of the leaf that a token of `kind` becomes: keywords (and the annotation brackets
// "{|" "|}") give Keyword, operators Operator, braces and the other punctuation Punctuation, the
// term tokens their term kind, trivia Whitespace or Comment.
[[nodiscard]] SparqlSyntaxKind leaf_kind(tokenizer::SparqlTokenKind kind);

}  // namespace zinq::parse_sparql
