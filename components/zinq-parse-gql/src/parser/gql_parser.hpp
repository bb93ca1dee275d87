// The GQL parser's state and productions (statement and clauses in gql_parser.cpp, patterns
// and expressions in gql_grammar.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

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
inline constexpr int kEndOfInput = -1;

class GqlParser {
 public:
  GqlParser(std::string_view source, const std::vector<tokenizer::GqlToken>& tokens)
      : source_(source), tokens_(tokens) {}

  // ---- Cursor
  [[nodiscard]] int peek_kind() const;
  [[nodiscard]] int peek_second_kind() const;
  [[nodiscard]] bool at(Tk kind) const { return peek_kind() == static_cast<int>(kind); }
  GqlSyntaxNode bump();
  // Takes the trivia in front and then a token of `kind`, or records the error and leaves an
  // Error leaf without consuming anything else.
  void expect(Children& into, Tk kind);
  // Takes the trivia tokens at the position.
  void trivia(Children& into);
  static void push_child(Children& into, GqlSyntaxNode node) { into.push_back(std::move(node)); }
  static void append_children(Children& into, Children&& more);
  static GqlSyntaxNode finish_node(GqlSyntaxKind kind, Children&& children);

  // ---- Errors
  void record_token_error(std::size_t offset, std::string_view found, std::string_view expected);
  void record_eof_error(std::string_view expected);
  // Records "found <next token>, expected <expected>" (or the end of input) at the next
  // significant token.
  void record_at_next(std::string_view expected);
  [[nodiscard]] bool has_errors() const { return !errors_.empty(); }
  std::vector<tokenizer::ParseError> take_errors();

  // Nesting: enter() before each level; false (with the one depth error recorded and parsing
  // stopped) when the level is one too many. Every enter() is matched by a leave().
  [[nodiscard]] bool enter();
  void leave(std::size_t levels) { depth_ -= levels; }

  // ---- Statement (gql_parser.cpp)
  GqlSyntaxNode parse_statement();
  GqlSyntaxNode parse_match_clause();
  GqlSyntaxNode parse_filter_clause();
  GqlSyntaxNode parse_let_clause();
  GqlSyntaxNode parse_for_clause();
  GqlSyntaxNode parse_return_clause();
  GqlSyntaxNode parse_group_by_clause();
  GqlSyntaxNode parse_return_item();
  GqlSyntaxNode parse_order_by_clause();
  GqlSyntaxNode parse_order_item();
  GqlSyntaxNode parse_skip_clause();
  GqlSyntaxNode parse_limit_clause();

  // ---- Patterns and expressions (gql_grammar.cpp)
  GqlSyntaxNode parse_path_pattern();
  GqlSyntaxNode parse_node_pattern();
  GqlSyntaxNode parse_relationship_pattern();
  GqlSyntaxNode parse_quantifier();
  GqlSyntaxNode parse_property_map();
  GqlSyntaxNode parse_expression();
  GqlSyntaxNode parse_xor_expression();
  GqlSyntaxNode parse_and_expression();
  GqlSyntaxNode parse_not_expression();
  GqlSyntaxNode parse_additive_expression();
  GqlSyntaxNode parse_multiplicative_expression();
  GqlSyntaxNode parse_unary_expression();
  GqlSyntaxNode parse_primary_expression();
  void parse_call_arguments(Children& into);
  GqlSyntaxNode parse_exists(bool negated, Children&& first);

 private:
  using Level = GqlSyntaxNode (GqlParser::*)();
  // One left-associative level: operands from `next`, operators where `is_operator` says so
  // (keywords taken with expect, symbols with bump).
  GqlSyntaxNode parse_chain(Level next, bool (*is_operator)(int), bool keyword);
  GqlSyntaxNode error_leaf(std::size_t start, std::size_t end) const;
  [[nodiscard]] std::size_t next_significant(std::size_t from) const;

  std::string_view source_;
  const std::vector<tokenizer::GqlToken>& tokens_;
  std::size_t position_ = 0;
  std::vector<tokenizer::ParseError> errors_;
  std::size_t unlisted_count_ = 0;
  std::size_t first_unlisted_offset_ = 0;
  std::size_t depth_ = 0;
  // Set by the depth error: from there on the parser sees the end of input and records nothing,
  // so the rest of the text lands in the Root as raw leaves.
  bool stopped_ = false;
};

}  // namespace zinq::parse_gql
