// The Cypher syntax tree and its parser.
//
// `parse_cypher_syntax` tokenizes a statement with the Cypher token set and parses it by
// recursive descent into a tree of CypherSyntaxNode: interior nodes of named kinds and token
// leaves, trivia (whitespace and comments) included, so that the leaf texts in order are the
// statement text again. The parser never stops at an error and never skips input: a missing
// token becomes an empty `Error` leaf and a recorded error. The result is the tree when nothing
// was recorded, the one error when one was, and `Multiple` (capped with `TooManyErrors`) when
// several were.
//
// The accepted statement: an optional MATCH, any number of WITH stages each followed by an
// optional MATCH, and a RETURN, with one final ";" allowed. A statement that starts with a data
// change (CREATE, DELETE, DETACH, SET, REMOVE, MERGE) is refused with the expected phrase
// "'MATCH' (mutations not supported)"; any other token after the statement is refused with
// "end of statement". Nesting deeper than 256 levels is refused. Pure: safe on any number of
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/tokenizer/cypher_token_set.hpp>
#include <zinq/tokenizer/parse_error.hpp>

namespace zinq::parse_cypher {

enum class CypherSyntaxKind : std::uint8_t {
  Root = 0,
  MatchClause = 1,
  ReturnClause = 2,
  WhereClause = 3,
  CreateClause = 4,  // never built: mutations are refused
  DeleteClause = 5,  // never built
  SetClause = 6,     // never built
  MergeClause = 7,   // never built
  WithClause = 8,
  OrderByClause = 9,
  SkipClause = 10,
  LimitClause = 11,
  NodePattern = 12,
  RelationshipPattern = 13,
  PatternElement = 14,
  QuantifierPattern = 15,
  PropertyMap = 16,
  ListLiteral = 17,
  ExistsClause = 18,
  ReturnItem = 19,
  PropertyAccess = 20,
  OrderItem = 21,
  Expression = 22,
  FunctionCall = 23,
  Identifier = 24,
  StringLiteral = 25,
  IntegerLiteral = 26,
  FloatLiteral = 27,
  BooleanLiteral = 28,
  NullLiteral = 29,
  Whitespace = 30,
  LineComment = 31,
  BlockComment = 32,
  Keyword = 33,
  Operator = 34,
  Punctuation = 35,
  Error = 36,
};

inline constexpr std::size_t kCypherSyntaxKindCount = 37;

// The kind's name, as "MatchClause"; also what lowering errors name as found.
[[nodiscard]] std::string_view cypher_syntax_kind_name(CypherSyntaxKind kind);

[[nodiscard]] inline bool is_cypher_trivia(CypherSyntaxKind kind) {
  return kind == CypherSyntaxKind::Whitespace || kind == CypherSyntaxKind::LineComment ||
         kind == CypherSyntaxKind::BlockComment;
}

// One element of the tree. A token leaf holds a copy of its token's text and its offsets; an
// Error leaf holds the empty text; an interior node holds no text and spans from its first
// child's start to its last child's end (0 and 0 without children).
struct CypherSyntaxNode {
  std::vector<CypherSyntaxNode> children;
  std::optional<std::string> text;
  std::size_t start = 0;
  std::size_t end = 0;
  CypherSyntaxKind kind = CypherSyntaxKind::Root;
};

using tokenizer::cypher_token_description;

[[nodiscard]] std::expected<CypherSyntaxNode, tokenizer::ParseError> parse_cypher_syntax(
    std::string_view text);

// The texts of the tree's leaves in order: the statement text the tree was parsed from.
[[nodiscard]] std::string cypher_syntax_text(const CypherSyntaxNode& node);

// An indented outline of the tree, one element a line ("MatchClause 0..9", "Keyword 'MATCH'"),
// for tests and debugging.
[[nodiscard]] std::string cypher_syntax_outline(const CypherSyntaxNode& node);

}  // namespace zinq::parse_cypher
