// The Cypher parser's state and productions (statement and clauses in cypher_parser.cpp,
// patterns and expressions in cypher_grammar.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <zinq/algebra_lpg/lpg_parser_cursor.hpp>
#include <zinq/parse_cypher/cypher_syntax.hpp>
#include <zinq/tokenizer/cypher_token_set.hpp>
#include <zinq/tokenizer/parse_error.hpp>

namespace zinq::parse_cypher {

// A parse with its tree kept whatever was recorded, for tests and the fuzz target: `root` holds
// every token of the text when `lex_error` is empty.
struct CypherParseOutcome {
  CypherSyntaxNode root;
  std::vector<tokenizer::ParseError> errors;  // capped, closed by TooManyErrors when capped
  std::optional<tokenizer::ParseError> lex_error;
};

[[nodiscard]] CypherParseOutcome parse_cypher_tree(std::string_view text);

using Tk = tokenizer::CypherTokenKind;
using Children = std::vector<CypherSyntaxNode>;

// What peek_kind gives when only trivia or nothing is left.
inline constexpr int kEndOfInput = algebra_lpg::kLpgEndOfInput;

// What the shared cursor needs of this front end's tokens and tree.
struct CypherCursorTraits {
  using TokenKind = tokenizer::CypherTokenKind;
  using Token = tokenizer::CypherToken;
  using Node = CypherSyntaxNode;
  using NodeKind = CypherSyntaxKind;
  static constexpr NodeKind kErrorKind = CypherSyntaxKind::Error;
  static constexpr NodeKind kExpressionKind = CypherSyntaxKind::Expression;
  static bool is_trivia(TokenKind kind) { return kind >= TokenKind::Whitespace; }
  // The leaf kind of a consumed token.
  static NodeKind leaf_kind(TokenKind kind);
  static std::string_view describe(TokenKind kind) { return cypher_token_description(kind); }
};

}  // namespace zinq::parse_cypher

// Instantiated once, in cypher_parser.cpp.
extern template class zinq::algebra_lpg::LpgParserCursor<zinq::parse_cypher::CypherCursorTraits>;

namespace zinq::parse_cypher {

class CypherParser : public algebra_lpg::LpgParserBase<CypherParser, CypherCursorTraits> {
 public:
  using LpgParserBase::LpgParserBase;

  // ---- Statement (cypher_parser.cpp)
  CypherSyntaxNode parse_statement();
  CypherSyntaxNode parse_match_clause();
  CypherSyntaxNode parse_where_clause();
  CypherSyntaxNode parse_with_clause();
  CypherSyntaxNode parse_return_clause();
  CypherSyntaxNode parse_order_item();

  // ---- Patterns and expressions (cypher_grammar.cpp)
  CypherSyntaxNode parse_pattern_element();
  CypherSyntaxNode parse_quantifier();
  CypherSyntaxNode parse_not_expression();
  CypherSyntaxNode parse_comparison_expression();
  CypherSyntaxNode parse_unary_expression();
  CypherSyntaxNode parse_primary_expression();
};

}  // namespace zinq::parse_cypher

extern template class zinq::algebra_lpg::LpgParserBase<zinq::parse_cypher::CypherParser,
                                                       zinq::parse_cypher::CypherCursorTraits>;
