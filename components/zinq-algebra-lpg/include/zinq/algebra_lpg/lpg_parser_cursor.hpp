// The cursor and error collection under the Cypher and GQL recursive-descent parsers: one class
// template over a front end's token and syntax-node types. Included only by the two parsers'
// private headers; each front end instantiates it once in its parser .cpp (the headers declare
// the instantiation extern), so the grammar files do not compile it again.
//
// `Traits` gives:
//   TokenKind, Token (with kind, text, start, end), Node (with children, text, start, end, kind),
//   NodeKind, kErrorKind (the kind of an Error leaf), kExpressionKind (an operator chain's node),
//   static bool is_trivia(TokenKind), static NodeKind leaf_kind(TokenKind),
//   static std::string_view describe(TokenKind) (as errors name a token).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zinq/algebra_lpg/front_end_text.hpp>
#include <zinq/tokenizer/parse_error.hpp>
#include <zinq/tokenizer/source_position.hpp>
#include <zinq/tokenizer/tokenize.hpp>

namespace zinq::algebra_lpg {

// What peek_kind gives when only trivia or nothing is left.
inline constexpr int kLpgEndOfInput = -1;

template <typename Traits>
class LpgParserCursor {
 public:
  using TokenKind = typename Traits::TokenKind;
  using Token = typename Traits::Token;
  using Node = typename Traits::Node;
  using NodeKind = typename Traits::NodeKind;
  using Children = std::vector<Node>;

  LpgParserCursor(std::string_view source, const std::vector<Token>& tokens)
      : source_(source), tokens_(tokens) {}

  // ---- Cursor
  [[nodiscard]] int peek_kind() const;
  [[nodiscard]] int peek_second_kind() const;
  [[nodiscard]] bool at(TokenKind kind) const { return peek_kind() == static_cast<int>(kind); }
  Node bump();
  // Takes the trivia in front and then a token of `kind`, or records the error and leaves an
  // Error leaf without consuming anything else.
  void expect(Children& into, TokenKind kind);
  // Takes the trivia tokens at the position.
  void trivia(Children& into);
  static void push_child(Children& into, Node node) { into.push_back(std::move(node)); }
  static void append_children(Children& into, Children&& more);
  static Node finish_node(NodeKind kind, Children&& children);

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

 protected:
  // One left-associative level: operands from `next`, operators where `is_operator` says so
  // (keywords taken with expect, symbols with bump). Every operator nests the chain so far one
  // level deeper in the tree.
  template <class Parser>
  Node parse_chain(Node (Parser::*next)(), bool (*is_operator)(int), bool keyword) {
    Parser& self = static_cast<Parser&>(*this);
    Node left = (self.*next)();
    std::size_t levels = 0;
    while (is_operator(peek_kind())) {
      ++levels;
      if (!enter()) break;
      Children c;
      push_child(c, std::move(left));
      if (keyword) {
        expect(c, static_cast<TokenKind>(peek_kind()));
      } else {
        trivia(c);
        push_child(c, bump());
      }
      push_child(c, (self.*next)());
      left = finish_node(Traits::kExpressionKind, std::move(c));
    }
    leave(levels);
    return left;
  }

  Node error_leaf(std::size_t start, std::size_t end) const;
  [[nodiscard]] std::size_t next_significant(std::size_t from) const;

  std::string_view source_;
  const std::vector<Token>& tokens_;
  std::size_t position_ = 0;
  std::vector<tokenizer::ParseError> errors_;
  std::size_t unlisted_count_ = 0;
  std::size_t first_unlisted_offset_ = 0;
  std::size_t depth_ = 0;
  // Set by the depth error: from there on the parser sees the end of input and records nothing,
  // so the rest of the text lands in the Root as raw leaves.
  bool stopped_ = false;
};

// ---- Cursor

template <typename Traits>
std::size_t LpgParserCursor<Traits>::next_significant(std::size_t from) const {
  while (from < tokens_.size() && Traits::is_trivia(tokens_[from].kind)) ++from;
  return from;
}

template <typename Traits>
int LpgParserCursor<Traits>::peek_kind() const {
  if (stopped_) return kLpgEndOfInput;
  const std::size_t i = next_significant(position_);
  return i < tokens_.size() ? static_cast<int>(tokens_[i].kind) : kLpgEndOfInput;
}

template <typename Traits>
int LpgParserCursor<Traits>::peek_second_kind() const {
  if (stopped_) return kLpgEndOfInput;
  std::size_t i = next_significant(position_);
  if (i >= tokens_.size()) return kLpgEndOfInput;
  i = next_significant(i + 1);
  return i < tokens_.size() ? static_cast<int>(tokens_[i].kind) : kLpgEndOfInput;
}

template <typename Traits>
auto LpgParserCursor<Traits>::bump() -> Node {
  const Token& token = tokens_[position_++];
  Node leaf;
  leaf.text = std::string(token.text);
  leaf.start = token.start;
  leaf.end = token.end;
  leaf.kind = Traits::leaf_kind(token.kind);
  return leaf;
}

template <typename Traits>
void LpgParserCursor<Traits>::trivia(Children& into) {
  if (stopped_) return;
  while (position_ < tokens_.size() && Traits::is_trivia(tokens_[position_].kind)) {
    into.push_back(bump());
  }
}

template <typename Traits>
auto LpgParserCursor<Traits>::error_leaf(std::size_t start, std::size_t end) const -> Node {
  Node leaf;
  leaf.text = std::string();
  leaf.start = start;
  leaf.end = end;
  leaf.kind = Traits::kErrorKind;
  return leaf;
}

template <typename Traits>
void LpgParserCursor<Traits>::expect(Children& into, TokenKind kind) {
  if (stopped_) return;
  trivia(into);
  if (position_ >= tokens_.size()) {
    record_eof_error(Traits::describe(kind));
    into.push_back(error_leaf(source_.size(), source_.size()));
    return;
  }
  const Token& token = tokens_[position_];
  if (token.kind == kind) {
    into.push_back(bump());
    return;
  }
  record_token_error(token.start, Traits::describe(token.kind), Traits::describe(kind));
  into.push_back(error_leaf(token.start, token.end));
}

template <typename Traits>
void LpgParserCursor<Traits>::append_children(Children& into, Children&& more) {
  for (Node& node : more) into.push_back(std::move(node));
}

template <typename Traits>
auto LpgParserCursor<Traits>::finish_node(NodeKind kind, Children&& children) -> Node {
  Node node;
  node.kind = kind;
  if (!children.empty()) {
    node.start = children.front().start;
    node.end = children.back().end;
  }
  node.children = std::move(children);
  return node;
}

// ---- Errors

template <typename Traits>
void LpgParserCursor<Traits>::record_token_error(std::size_t offset, std::string_view found,
                                                 std::string_view expected) {
  if (errors_.size() >= tokenizer::kMaxListedErrors) {
    if (unlisted_count_++ == 0) first_unlisted_offset_ = offset;
    return;
  }
  errors_.emplace_back(tokenizer::UnexpectedToken{tokenizer::source_position_at(source_, offset),
                                                  std::string(found), std::string(expected)});
}

template <typename Traits>
void LpgParserCursor<Traits>::record_eof_error(std::string_view expected) {
  if (errors_.size() >= tokenizer::kMaxListedErrors) {
    if (unlisted_count_++ == 0) first_unlisted_offset_ = source_.size();
    return;
  }
  errors_.emplace_back(tokenizer::UnexpectedEof{
      tokenizer::source_position_at(source_, source_.size()), std::string(expected)});
}

template <typename Traits>
void LpgParserCursor<Traits>::record_at_next(std::string_view expected) {
  const std::size_t i = next_significant(position_);
  if (i >= tokens_.size()) {
    record_eof_error(expected);
  } else {
    record_token_error(tokens_[i].start, Traits::describe(tokens_[i].kind), expected);
  }
}

template <typename Traits>
std::vector<tokenizer::ParseError> LpgParserCursor<Traits>::take_errors() {
  std::vector<tokenizer::ParseError> errors = std::move(errors_);
  if (unlisted_count_ != 0) {
    errors.emplace_back(tokenizer::TooManyErrors{
        tokenizer::source_position_at(source_, first_unlisted_offset_), unlisted_count_});
  }
  return errors;
}

template <typename Traits>
bool LpgParserCursor<Traits>::enter() {
  ++depth_;
  if (stopped_) return false;
  if (depth_ <= kLpgMaxNestingDepth) return true;
  record_at_next(kLpgNestingExpected);
  stopped_ = true;
  return false;
}

// ---- Productions the two grammars share

// The productions that read the same in both languages and build the same trees: RETURN items,
// ORDER BY, SKIP and LIMIT, node patterns, property maps and the OR, XOR, AND, additive and
// multiplicative levels, call arguments and EXISTS. `Derived` (the front end's parser) gives
// parse_order_item, parse_not_expression, parse_unary_expression and parse_match_clause.
template <class Derived, typename Traits>
class LpgParserBase : public LpgParserCursor<Traits> {
  using Cursor = LpgParserCursor<Traits>;

 public:
  using typename Cursor::Children;
  using typename Cursor::Node;
  using Tk = typename Traits::TokenKind;
  using Kind = typename Traits::NodeKind;
  using Cursor::Cursor;

  Node parse_return_item();
  Node parse_order_by_clause();
  Node parse_skip_clause();
  Node parse_limit_clause();
  Node parse_node_pattern();
  Node parse_property_map();
  Node parse_expression();
  Node parse_xor_expression();
  Node parse_and_expression();
  Node parse_additive_expression();
  Node parse_multiplicative_expression();
  // "(" [DISTINCT] ("*" | arguments) ")" of a call, into the call's children.
  void parse_call_arguments(Children& into);
  // [NOT] EXISTS "{" MATCH ... "}", after the `first` children already read.
  Node parse_exists(bool negated, Children&& first);

 protected:
  // The operators of the shared levels; the unary level reads is_additive too.
  static constexpr int as_int(Tk kind) { return static_cast<int>(kind); }
  static bool is_or(int kind) { return kind == as_int(Tk::Or); }
  static bool is_xor(int kind) { return kind == as_int(Tk::Xor); }
  static bool is_and(int kind) { return kind == as_int(Tk::And); }
  static bool is_additive(int kind) {
    return kind == as_int(Tk::OpPlus) || kind == as_int(Tk::OpMinus);
  }
  static bool is_multiplicative(int kind) {
    return kind == as_int(Tk::OpStar) || kind == as_int(Tk::OpSlash) ||
           kind == as_int(Tk::OpPercent);
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

template <class Derived, typename Traits>
auto LpgParserBase<Derived, Traits>::parse_return_item() -> Node {
  Children c;
  this->push_child(c, parse_expression());
  if (this->at(Tk::As)) {
    this->expect(c, Tk::As);
    this->expect(c, Tk::Identifier);
  }
  return this->finish_node(Kind::ReturnItem, std::move(c));
}

template <class Derived, typename Traits>
auto LpgParserBase<Derived, Traits>::parse_order_by_clause() -> Node {
  Children c;
  this->expect(c, Tk::Order);
  this->expect(c, Tk::By);
  this->push_child(c, self().parse_order_item());
  while (this->at(Tk::OpComma)) {
    this->expect(c, Tk::OpComma);
    this->push_child(c, self().parse_order_item());
  }
  return this->finish_node(Kind::OrderByClause, std::move(c));
}

template <class Derived, typename Traits>
auto LpgParserBase<Derived, Traits>::parse_skip_clause() -> Node {
  Children c;
  this->expect(c, Tk::Skip);
  this->expect(c, Tk::Integer);
  return this->finish_node(Kind::SkipClause, std::move(c));
}

template <class Derived, typename Traits>
auto LpgParserBase<Derived, Traits>::parse_limit_clause() -> Node {
  Children c;
  this->expect(c, Tk::Limit);
  this->expect(c, Tk::Integer);
  return this->finish_node(Kind::LimitClause, std::move(c));
}

template <class Derived, typename Traits>
auto LpgParserBase<Derived, Traits>::parse_node_pattern() -> Node {
  Children c;
  this->expect(c, Tk::OpLParen);
  if (this->at(Tk::Identifier)) this->expect(c, Tk::Identifier);
  while (this->at(Tk::OpColon)) {
    this->expect(c, Tk::OpColon);
    this->expect(c, Tk::Identifier);
  }
  if (this->at(Tk::OpLBrace)) this->push_child(c, parse_property_map());
  this->expect(c, Tk::OpRParen);
  return this->finish_node(Kind::NodePattern, std::move(c));
}

template <class Derived, typename Traits>
auto LpgParserBase<Derived, Traits>::parse_property_map() -> Node {
  Children m;
  this->expect(m, Tk::OpLBrace);
  if (!this->at(Tk::OpRBrace)) {
    this->expect(m, Tk::Identifier);
    this->expect(m, Tk::OpColon);
    this->push_child(m, parse_expression());
    while (this->at(Tk::OpComma)) {
      this->expect(m, Tk::OpComma);
      this->expect(m, Tk::Identifier);
      this->expect(m, Tk::OpColon);
      this->push_child(m, parse_expression());
    }
  }
  this->expect(m, Tk::OpRBrace);
  return this->finish_node(Kind::PropertyMap, std::move(m));
}

template <class Derived, typename Traits>
auto LpgParserBase<Derived, Traits>::parse_expression() -> Node {
  if (!this->enter()) {
    this->leave(1);
    return this->finish_node(Kind::Expression, {});
  }
  Node node = this->parse_chain(&LpgParserBase::parse_xor_expression, is_or, true);
  this->leave(1);
  return node;
}

template <class Derived, typename Traits>
auto LpgParserBase<Derived, Traits>::parse_xor_expression() -> Node {
  return this->parse_chain(&LpgParserBase::parse_and_expression, is_xor, true);
}

template <class Derived, typename Traits>
auto LpgParserBase<Derived, Traits>::parse_and_expression() -> Node {
  return this->parse_chain(&Derived::parse_not_expression, is_and, true);
}

template <class Derived, typename Traits>
auto LpgParserBase<Derived, Traits>::parse_additive_expression() -> Node {
  return this->parse_chain(&LpgParserBase::parse_multiplicative_expression, is_additive, false);
}

template <class Derived, typename Traits>
auto LpgParserBase<Derived, Traits>::parse_multiplicative_expression() -> Node {
  return this->parse_chain(&Derived::parse_unary_expression, is_multiplicative, false);
}

template <class Derived, typename Traits>
void LpgParserBase<Derived, Traits>::parse_call_arguments(Children& into) {
  this->expect(into, Tk::OpLParen);
  if (this->at(Tk::Distinct)) this->expect(into, Tk::Distinct);
  if (this->at(Tk::OpStar)) {
    this->expect(into, Tk::OpStar);
  } else if (!this->at(Tk::OpRParen)) {
    this->push_child(into, parse_expression());
    while (this->at(Tk::OpComma)) {
      this->expect(into, Tk::OpComma);
      this->push_child(into, parse_expression());
    }
  }
  this->expect(into, Tk::OpRParen);
}

template <class Derived, typename Traits>
auto LpgParserBase<Derived, Traits>::parse_exists(bool negated, Children&& first) -> Node {
  Children c = std::move(first);
  if (negated) this->expect(c, Tk::Not);
  this->expect(c, Tk::Exists);
  this->expect(c, Tk::OpLBrace);
  this->push_child(c, self().parse_match_clause());
  this->expect(c, Tk::OpRBrace);
  return this->finish_node(Kind::ExistsClause, std::move(c));
}

// ---- Entries and tree text

// The parse of one statement text: the size bound, the tokens, then the tree and every error
// the parser collected.
template <class TokenSet, class Parser, class Outcome>
Outcome parse_lpg_tree(std::string_view text) {
  Outcome outcome;
  if (text.size() > kLpgMaxStatementBytes) {
    outcome.lex_error = tokenizer::UnexpectedToken{
        tokenizer::source_position_at(text, kLpgMaxStatementBytes),
        "statement of " + std::to_string(text.size()) + " bytes",
        "at most " + std::to_string(kLpgMaxStatementBytes) + " bytes"};
    return outcome;
  }
  auto tokens = tokenizer::tokenize<TokenSet>(text);
  if (!tokens) {
    outcome.lex_error = std::move(tokens.error());
    return outcome;
  }
  Parser parser(text, *tokens);
  outcome.root = parser.parse_statement();
  outcome.errors = parser.take_errors();
  return outcome;
}

// The tree of a parse without errors, else its one error (or all of them as Multiple).
template <class Outcome>
auto lpg_tree_or_error(Outcome outcome)
    -> std::expected<decltype(outcome.root), tokenizer::ParseError> {
  if (outcome.lex_error) return std::unexpected(std::move(*outcome.lex_error));
  if (outcome.errors.empty()) return std::move(outcome.root);
  if (outcome.errors.size() == 1) return std::unexpected(std::move(outcome.errors.front()));
  return std::unexpected(tokenizer::ParseError(tokenizer::Multiple{std::move(outcome.errors)}));
}

// The texts of the tree's leaves in order.
template <class Node>
std::string lpg_syntax_text(const Node& node) {
  std::string out;
  // Iterative, so that a tree of any depth prints.
  std::vector<const Node*> stack{&node};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->text) out += *n->text;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
  }
  return out;
}

// One line an element, indented by depth, the kind named from `kind_names`.
template <class Node>
void append_lpg_outline(const Node& node, std::size_t indent, std::string& out,
                        std::span<const std::string_view> kind_names) {
  out.append(indent * 2, ' ');
  out += kind_names[static_cast<std::size_t>(node.kind)];
  if (node.text) {
    out += " '";
    out += *node.text;
    out += '\'';
  } else {
    out += ' ' + std::to_string(node.start) + ".." + std::to_string(node.end);
  }
  out += '\n';
  for (const Node& child : node.children) append_lpg_outline(child, indent + 1, out, kind_names);
}

}  // namespace zinq::algebra_lpg
