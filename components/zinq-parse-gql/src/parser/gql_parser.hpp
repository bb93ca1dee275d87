// The GQL parser's state and productions (statement and clauses in gql_parser.cpp, patterns
// and expressions in gql_grammar.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <zinq/algebra_lpg/lpg_parser_cursor.hpp>
#include <zinq/parse_gql/gql_syntax.hpp>
#include <zinq/tokenizer/gql_token_set.hpp>
#include <zinq/tokenizer/parse_error.hpp>

namespace zinq::parse_gql {

// A parse with its tree kept whatever was recorded, for tests and the fuzz target: `root` holds
// every token of the text when `lex_error` is empty.
struct GqlParseOutcome {
  GqlSyntaxNode root;
  std::vector<tokenizer::ParseError> errors;  // capped, closed by TooManyErrors when capped
  std::optional<tokenizer::ParseError> lex_error;
};

[[nodiscard]] GqlParseOutcome parse_gql_tree(std::string_view text);

using Tk = tokenizer::GqlTokenKind;
using Children = std::vector<GqlSyntaxNode>;

// What peek_kind gives when only trivia or nothing is left.
inline constexpr int kEndOfInput = algebra_lpg::kLpgEndOfInput;

// What the shared cursor needs of this front end's tokens and tree.
struct GqlCursorTraits {
  using TokenKind = tokenizer::GqlTokenKind;
  using Token = tokenizer::GqlToken;
  using Node = GqlSyntaxNode;
  using NodeKind = GqlSyntaxKind;
  static constexpr NodeKind kErrorKind = GqlSyntaxKind::Error;
  static constexpr NodeKind kExpressionKind = GqlSyntaxKind::Expression;
  static bool is_trivia(TokenKind kind) { return kind >= TokenKind::Whitespace; }
  // The leaf kind of a consumed token.
  static NodeKind leaf_kind(TokenKind kind);
  static std::string_view describe(TokenKind kind) { return gql_token_description(kind); }
};

}  // namespace zinq::parse_gql

// Instantiated once, in gql_parser.cpp.
extern template class zinq::algebra_lpg::LpgParserCursor<zinq::parse_gql::GqlCursorTraits>;

namespace zinq::parse_gql {

class GqlParser : public algebra_lpg::LpgParserBase<GqlParser, GqlCursorTraits> {
 public:
  using LpgParserBase::LpgParserBase;

  // ---- Statement (gql_parser.cpp)
  GqlSyntaxNode parse_statement();
  GqlSyntaxNode parse_match_clause();
  GqlSyntaxNode parse_filter_clause();
  GqlSyntaxNode parse_let_clause();
  GqlSyntaxNode parse_for_clause();
  GqlSyntaxNode parse_return_clause();
  GqlSyntaxNode parse_group_by_clause();
  GqlSyntaxNode parse_order_item();

  // ---- Patterns and expressions (gql_grammar.cpp)
  GqlSyntaxNode parse_path_pattern();
  GqlSyntaxNode parse_relationship_pattern();
  GqlSyntaxNode parse_quantifier();
  GqlSyntaxNode parse_not_expression();
  GqlSyntaxNode parse_unary_expression();
  GqlSyntaxNode parse_primary_expression();
};

}  // namespace zinq::parse_gql

extern template class zinq::algebra_lpg::LpgParserBase<zinq::parse_gql::GqlParser,
                                                       zinq::parse_gql::GqlCursorTraits>;
