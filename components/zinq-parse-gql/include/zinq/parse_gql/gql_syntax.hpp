// The GQL syntax tree and its parser.
//
// `parse_gql_syntax` tokenizes a statement with the GQL token set and parses it by recursive
// descent into a tree of GqlSyntaxNode: interior nodes of named kinds and token leaves, trivia
// included, so that the leaf texts in order are the statement text again. The parser never
// stops at an error and never skips input: a missing token becomes an empty `Error` leaf and a
// recorded error. The result is the tree when nothing was recorded, the one error when one was,
// and `Multiple` (capped with `TooManyErrors`) when several were.
//
// The accepted statement, in this order: an optional MATCH, any number of FILTER clauses, an
// optional LET, an optional FOR and a RETURN with GROUP BY ... HAVING, ORDER BY, SKIP and LIMIT;
// one final ";" is allowed and any other token after the statement is refused with "end of
// statement". SUM, AVG, MIN, MAX and COLLECT start a call as COUNT does. Two string literals
// written back to back ('it''s') are one literal with a doubled quote. Nesting deeper than 256
// levels is refused. Pure: safe on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/tokenizer/gql_token_set.hpp>
#include <zinq/tokenizer/parse_error.hpp>

namespace zinq::parse_gql {

enum class GqlSyntaxKind : std::uint8_t {
  Root = 0,
  MatchClause = 1,
  ReturnClause = 2,
  FilterClause = 3,
  LetClause = 4,
  ForClause = 5,
  InsertClause = 6,  // never built: the statement form only reads
  SetClause = 7,     // never built
  RemoveClause = 8,  // never built
  DeleteClause = 9,  // never built
  MergeClause = 10,  // never built
  WithClause = 11,   // never built
  WhereClause = 12,
  CreateClause = 13,  // never built
  OrderByClause = 14,
  GroupByClause = 15,
  NodePattern = 16,
  RelationshipPattern = 17,
  PatternElement = 18,
  PropertyMap = 19,
  QuantifierPattern = 20,
  ExistsClause = 21,
  ReturnItem = 22,
  PropertyAccess = 23,
  OrderItem = 24,
  SkipClause = 25,
  LimitClause = 26,
  Expression = 27,
  FunctionCall = 28,
  Identifier = 29,
  QuotedIdentifier = 30,
  StringLiteral = 31,
  IntegerLiteral = 32,
  DecimalLiteral = 33,  // never built: decimal tokens are FloatLiteral leaves
  FloatLiteral = 34,
  BooleanLiteral = 35,
  NullLiteral = 36,
  Parameter = 37,
  Whitespace = 38,
  LineComment = 39,
  BlockComment = 40,
  Keyword = 41,
  Operator = 42,
  Punctuation = 43,
  Error = 44,
};

inline constexpr std::size_t kGqlSyntaxKindCount = 45;

[[nodiscard]] std::string_view gql_syntax_kind_name(GqlSyntaxKind kind);

[[nodiscard]] inline bool is_gql_trivia(GqlSyntaxKind kind) {
  return kind == GqlSyntaxKind::Whitespace || kind == GqlSyntaxKind::LineComment ||
         kind == GqlSyntaxKind::BlockComment;
}

// One element of the tree: as CypherSyntaxNode (a leaf holds its token's text, an Error leaf the
// empty text, an interior node no text and the span of its children).
struct GqlSyntaxNode {
  std::vector<GqlSyntaxNode> children;
  std::optional<std::string> text;
  std::size_t start = 0;
  std::size_t end = 0;
  GqlSyntaxKind kind = GqlSyntaxKind::Root;
};

using tokenizer::gql_token_description;

[[nodiscard]] std::expected<GqlSyntaxNode, tokenizer::ParseError> parse_gql_syntax(
    std::string_view text);

// The texts of the tree's leaves in order: the statement text the tree was parsed from.
[[nodiscard]] std::string gql_syntax_text(const GqlSyntaxNode& node);

// An indented outline of the tree, one element a line, for tests and debugging.
[[nodiscard]] std::string gql_syntax_outline(const GqlSyntaxNode& node);

}  // namespace zinq::parse_gql
