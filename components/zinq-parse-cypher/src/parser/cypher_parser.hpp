// The Cypher parser's state and productions (statement and clauses in cypher_parser.cpp,
// patterns and expressions in cypher_grammar.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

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
inline constexpr int kEndOfInput = -1;

class CypherParser {
 public:
  CypherParser(std::string_view source, const std::vector<tokenizer::CypherToken>& tokens)
      : source_(source), tokens_(tokens) {}

  // ---- Cursor
  [[nodiscard]] int peek_kind() const;
  [[nodiscard]] int peek_second_kind() const;
  [[nodiscard]] bool at(Tk kind) const { return peek_kind() == static_cast<int>(kind); }
  CypherSyntaxNode bump();
  // Takes the trivia in front and then a token of `kind`, or records the error and leaves an
  // Error leaf without consuming anything else.
  void expect(Children& into, Tk kind);
  // Takes the trivia tokens at the position.
  void trivia(Children& into);
  static void push_child(Children& into, CypherSyntaxNode node) { into.push_back(std::move(node)); }
  static void append_children(Children& into, Children&& more);
  static CypherSyntaxNode finish_node(CypherSyntaxKind kind, Children&& children);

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

  // ---- Statement (cypher_parser.cpp)
  CypherSyntaxNode parse_statement();
  CypherSyntaxNode parse_match_clause();
  CypherSyntaxNode parse_where_clause();
  CypherSyntaxNode parse_with_clause();
  CypherSyntaxNode parse_return_clause();
  CypherSyntaxNode parse_return_item();
  CypherSyntaxNode parse_order_by_clause();
  CypherSyntaxNode parse_order_item();
  CypherSyntaxNode parse_skip_clause();
  CypherSyntaxNode parse_limit_clause();

  // ---- Patterns and expressions (cypher_grammar.cpp)
  CypherSyntaxNode parse_pattern_element();
  CypherSyntaxNode parse_node_pattern();
  CypherSyntaxNode parse_quantifier();
  CypherSyntaxNode parse_property_map();
  CypherSyntaxNode parse_expression();
  CypherSyntaxNode parse_xor_expression();
  CypherSyntaxNode parse_and_expression();
  CypherSyntaxNode parse_not_expression();
  CypherSyntaxNode parse_comparison_expression();
  CypherSyntaxNode parse_additive_expression();
  CypherSyntaxNode parse_multiplicative_expression();
  CypherSyntaxNode parse_unary_expression();
  CypherSyntaxNode parse_primary_expression();
  void parse_call_arguments(Children& into);
  CypherSyntaxNode parse_exists(bool negated, Children&& first);

 private:
  using Level = CypherSyntaxNode (CypherParser::*)();
  // One left-associative level: operands from `next`, operators where `is_operator` says so
  // (keywords taken with expect, symbols with bump).
  CypherSyntaxNode parse_chain(Level next, bool (*is_operator)(int), bool keyword);
  CypherSyntaxNode error_leaf(std::size_t start, std::size_t end) const;
  [[nodiscard]] std::size_t next_significant(std::size_t from) const;

  std::string_view source_;
  const std::vector<tokenizer::CypherToken>& tokens_;
  std::size_t position_ = 0;
  std::vector<tokenizer::ParseError> errors_;
  std::size_t unlisted_count_ = 0;
  std::size_t first_unlisted_offset_ = 0;
  std::size_t depth_ = 0;
  // Set by the depth error: from there on the parser sees the end of input and records nothing,
  // so the rest of the text lands in the Root as raw leaves.
  bool stopped_ = false;
};

}  // namespace zinq::parse_cypher
