// The Cypher parser: cursor, error collection, the statement and its clauses.
#include "parser/cypher_parser.hpp"

#include <array>
#include <string>

#include <zinq/algebra_lpg/front_end_text.hpp>
#include <zinq/tokenizer/source_position.hpp>
#include <zinq/tokenizer/tokenize.hpp>

namespace zinq::parse_cypher {

namespace {

using tokenizer::CypherTokenSet;
using tokenizer::ParseError;
using Kind = CypherSyntaxKind;

// Turns Cypher text into a syntax tree that keeps the tokens as leaves, trivia included.
// parse_cypher_tree checks the size, tokenizes, runs parse_statement and then collects the errors;
// parse_cypher_syntax reduces that to a tree or one error. The productions share the cursor
// position_, the error list and the stopped_ flag. They look ahead with peek_kind, which skips
// trivia without moving, and consume through expect, trivia and bump. A wrong or absent token
// leaves an empty Error leaf and parsing goes on.
constexpr std::array<std::string_view, kCypherSyntaxKindCount> kKindNames = {
    "Root",          "MatchClause",    "ReturnClause",    "WhereClause",
    "CreateClause",  "DeleteClause",   "SetClause",       "MergeClause",
    "WithClause",    "OrderByClause",  "SkipClause",      "LimitClause",
    "NodePattern",   "RelationshipPattern", "PatternElement", "QuantifierPattern",
    "PropertyMap",   "ListLiteral",    "ExistsClause",    "ReturnItem",
    "PropertyAccess", "OrderItem",     "Expression",      "FunctionCall",
    "Identifier",    "StringLiteral",  "IntegerLiteral",  "FloatLiteral",
    "BooleanLiteral", "NullLiteral",   "Whitespace",      "LineComment",
    "BlockComment",  "Keyword",        "Operator",        "Punctuation",
    "Error"};

// Relies on the enum order: Whitespace must be the first trivia kind and no significant kind may
// follow it, or the parser would skip that kind.
bool is_trivia_token(Tk kind) { return kind >= Tk::Whitespace; }

// The leaf kind of a consumed token.
Kind leaf_kind(Tk kind) {
  switch (kind) {
    case Tk::Null: return Kind::NullLiteral;
    case Tk::True:
    case Tk::False: return Kind::BooleanLiteral;
    case Tk::Identifier:
    case Tk::QuotedIdentifier: return Kind::Identifier;
    case Tk::String1:
    case Tk::String2: return Kind::StringLiteral;
    case Tk::Integer: return Kind::IntegerLiteral;
    case Tk::Decimal:
    case Tk::Double: return Kind::FloatLiteral;
    case Tk::Whitespace: return Kind::Whitespace;
    case Tk::LineComment: return Kind::LineComment;
    case Tk::BlockComment: return Kind::BlockComment;
    default: break;
  }
  const auto k = static_cast<int>(kind);
  // The numbers are positions in CypherTokenKind, so inserting or moving a kind there shifts these
  // ranges without a compile error. What neither range holds and no case above took, such as 65 or
  // 79, becomes a Keyword.
  if ((k >= 54 && k <= 64) || (k >= 66 && k <= 68)) return Kind::Operator;
  if ((k >= 69 && k <= 78) || k == 80) return Kind::Punctuation;
  return Kind::Keyword;
}

// Takes the int of peek_kind, so kEndOfInput may come in; it matches no case and gives false.
bool is_mutation(int kind) {
  switch (static_cast<Tk>(kind)) {
    case Tk::Create:
    case Tk::Delete:
    case Tk::Detach:
    case Tk::Set:
    case Tk::Remove:
    case Tk::Merge: return true;
    default: return false;
  }
}

constexpr std::string_view kMutationExpected = "'MATCH' (mutations not supported)";

// Leaves print their quoted text, interior nodes their byte span, such as "MatchClause 0..9". An
// Error leaf has a text that is set but empty, so it prints as Error ''. The recursion goes as
// deep as the tree.
void outline(const CypherSyntaxNode& node, std::size_t indent, std::string& out) {
  out.append(indent * 2, ' ');
  out += kKindNames[static_cast<std::size_t>(node.kind)];
  if (node.text) {
    out += " '";
    out += *node.text;
    out += '\'';
  } else {
    out += ' ' + std::to_string(node.start) + ".." + std::to_string(node.end);
  }
  out += '\n';
  for (const CypherSyntaxNode& child : node.children) outline(child, indent + 1, out);
}

}  // namespace

// The enum value is the index, so kKindNames must keep the order of CypherSyntaxKind. The bound
// check covers values cast from outside the enum.
std::string_view cypher_syntax_kind_name(CypherSyntaxKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kKindNames.size() ? kKindNames[index] : std::string_view("Unknown");
}

std::string cypher_syntax_text(const CypherSyntaxNode& node) {
  std::string out;
  // Iterative, so that a tree of any depth prints.
  std::vector<const CypherSyntaxNode*> stack{&node};
  while (!stack.empty()) {
    const CypherSyntaxNode* n = stack.back();
    stack.pop_back();
    if (n->text) out += *n->text;
    // Children go on the stack last to first, so the first is popped first and the text comes out
    // in source order.
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
  }
  return out;
}

std::string cypher_syntax_outline(const CypherSyntaxNode& node) {
  std::string out;
  outline(node, 0, out);
  return out;
}

// ---- Cursor

std::size_t CypherParser::next_significant(std::size_t from) const {
  while (from < tokens_.size() && is_trivia_token(tokens_[from].kind)) ++from;
  // Equals tokens_.size() when only trivia is left, so callers must check before indexing.
  return from;
}

int CypherParser::peek_kind() const {
  // Once stopped, at() is false for any kind, which ends the comma loops and skips the optional
  // clauses on the way out.
  if (stopped_) return kEndOfInput;
  const std::size_t i = next_significant(position_);
  return i < tokens_.size() ? static_cast<int>(tokens_[i].kind) : kEndOfInput;
}

int CypherParser::peek_second_kind() const {
  if (stopped_) return kEndOfInput;
  std::size_t i = next_significant(position_);
  if (i >= tokens_.size()) return kEndOfInput;
  i = next_significant(i + 1);
  return i < tokens_.size() ? static_cast<int>(tokens_[i].kind) : kEndOfInput;
}

CypherSyntaxNode CypherParser::bump() {
  // No bound check and no skipping of trivia: the caller must know that position_ is inside
  // tokens_.
  const tokenizer::CypherToken& token = tokens_[position_++];
  CypherSyntaxNode leaf;
  // The leaf owns a copy of the text, so the tree can outlive the token list.
  leaf.text = std::string(token.text);
  leaf.start = token.start;
  leaf.end = token.end;
  leaf.kind = leaf_kind(token.kind);
  return leaf;
}

void CypherParser::trivia(Children& into) {
  if (stopped_) return;
  while (position_ < tokens_.size() && is_trivia_token(tokens_[position_].kind)) {
    into.push_back(bump());
  }
}

CypherSyntaxNode CypherParser::error_leaf(std::size_t start, std::size_t end) const {
  CypherSyntaxNode leaf;
  // Set but empty: the node counts as a leaf in the outline, yet adds nothing to
  // cypher_syntax_text.
  leaf.text = std::string();
  leaf.start = start;
  leaf.end = end;
  leaf.kind = Kind::Error;
  return leaf;
}

void CypherParser::expect(Children& into, Tk kind) {
  if (stopped_) return;
  trivia(into);
  if (position_ >= tokens_.size()) {
    record_eof_error(cypher_token_description(kind));
    into.push_back(error_leaf(source_.size(), source_.size()));
    return;
  }
  const tokenizer::CypherToken& token = tokens_[position_];
  if (token.kind == kind) {
    into.push_back(bump());
    return;
  }
  // The token is not consumed, so the next production meets it again. In "ORDER 5" the missing BY
  // is recorded at 5, and 5 is then parsed as the sort expression.
  record_token_error(token.start, cypher_token_description(token.kind),
                     cypher_token_description(kind));
  into.push_back(error_leaf(token.start, token.end));
}

void CypherParser::append_children(Children& into, Children&& more) {
  for (CypherSyntaxNode& node : more) into.push_back(std::move(node));
}

CypherSyntaxNode CypherParser::finish_node(CypherSyntaxKind kind, Children&& children) {
  CypherSyntaxNode node;
  node.kind = kind;
  // The span runs from the first child to the last. As expect and trivia store leading trivia as
  // children, a clause starts at the space before its keyword. Both ends must be read before the
  // children are moved away.
  if (!children.empty()) {
    node.start = children.front().start;
    node.end = children.back().end;
  }
  node.children = std::move(children);
  return node;
}

// ---- Errors

void CypherParser::record_token_error(std::size_t offset, std::string_view found,
                                      std::string_view expected) {
  // Past the cap, errors are only counted, and the offset of the first one left out is kept for
  // take_errors.
  if (errors_.size() >= tokenizer::kMaxListedErrors) {
    if (unlisted_count_++ == 0) first_unlisted_offset_ = offset;
    return;
  }
  errors_.emplace_back(tokenizer::UnexpectedToken{tokenizer::source_position_at(source_, offset),
                                                  std::string(found), std::string(expected)});
}

void CypherParser::record_eof_error(std::string_view expected) {
  if (errors_.size() >= tokenizer::kMaxListedErrors) {
    if (unlisted_count_++ == 0) first_unlisted_offset_ = source_.size();
    return;
  }
  errors_.emplace_back(tokenizer::UnexpectedEof{
      tokenizer::source_position_at(source_, source_.size()), std::string(expected)});
}

void CypherParser::record_at_next(std::string_view expected) {
  const std::size_t i = next_significant(position_);
  if (i >= tokens_.size()) {
    record_eof_error(expected);
  } else {
    record_token_error(tokens_[i].start, cypher_token_description(tokens_[i].kind), expected);
  }
}

std::vector<ParseError> CypherParser::take_errors() {
  std::vector<ParseError> errors = std::move(errors_);
  // The summary goes last, so a capped list has kMaxListedErrors entries plus this one. Call this
  // after parsing, since the list is moved out.
  if (unlisted_count_ != 0) {
    errors.emplace_back(tokenizer::TooManyErrors{
        tokenizer::source_position_at(source_, first_unlisted_offset_), unlisted_count_});
  }
  return errors;
}

bool CypherParser::enter() {
  // Counted even when the result is false, so the caller must call leave() on both outcomes.
  ++depth_;
  // Tested before the depth, so that unwinding through further levels does not record a second
  // depth error.
  if (stopped_) return false;
  if (depth_ <= algebra_lpg::kLpgMaxNestingDepth) return true;
  record_at_next(algebra_lpg::kLpgNestingExpected);
  stopped_ = true;
  return false;
}

// ---- Statement

CypherSyntaxNode CypherParser::parse_statement() {
  Children root;
  trivia(root);
  if (is_mutation(peek_kind())) {
    // Indexing is valid here: trivia has been taken and peek_kind returned a real token, so
    // position_ is at that token.
    const tokenizer::CypherToken& token = tokens_[position_];
    record_token_error(token.start, cypher_token_description(token.kind), kMutationExpected);
  } else {
    // None of the clauses is required at this point, so an empty text gives a Root without errors.
    if (at(Tk::Match)) push_child(root, parse_match_clause());
    while (at(Tk::With)) {
      push_child(root, parse_with_clause());
      if (at(Tk::Match)) push_child(root, parse_match_clause());
    }
    if (at(Tk::Return)) push_child(root, parse_return_clause());
    trivia(root);
    // Whatever the grammar did not take ends the statement early; running the part before it
    // would answer a different query. One final ";" is allowed. After an error the rest is most
    // likely its echo, so it is not reported again.
    if (!stopped_ && !has_errors() && position_ < tokens_.size()) {
      std::size_t offending = position_;
      // For "RETURN 1;;" this moves on to the second ";", which is reported. For "RETURN 1;" it
      // reaches the end and nothing is.
      if (tokens_[offending].kind == Tk::OpSemicolon) offending = next_significant(offending + 1);
      if (offending < tokens_.size()) {
        record_token_error(tokens_[offending].start,
                           cypher_token_description(tokens_[offending].kind),
                           algebra_lpg::kLpgEndOfStatement);
      }
    }
  }
  while (position_ < tokens_.size()) root.push_back(bump());
  return finish_node(Kind::Root, std::move(root));
}

CypherSyntaxNode CypherParser::parse_match_clause() {
  Children c;
  expect(c, Tk::Match);
  push_child(c, parse_pattern_element());
  while (at(Tk::OpComma)) {
    expect(c, Tk::OpComma);
    push_child(c, parse_pattern_element());
  }
  if (at(Tk::Where)) push_child(c, parse_where_clause());
  return finish_node(Kind::MatchClause, std::move(c));
}

CypherSyntaxNode CypherParser::parse_where_clause() {
  Children c;
  expect(c, Tk::Where);
  push_child(c, parse_expression());
  return finish_node(Kind::WhereClause, std::move(c));
}

CypherSyntaxNode CypherParser::parse_with_clause() {
  Children c;
  expect(c, Tk::With);
  if (at(Tk::Distinct)) expect(c, Tk::Distinct);
  // After the star no further items are read, so in "WITH *, n" the comma is left over and
  // parse_statement reports it.
  if (at(Tk::OpStar)) {
    expect(c, Tk::OpStar);
  } else {
    push_child(c, parse_return_item());
    while (at(Tk::OpComma)) {
      expect(c, Tk::OpComma);
      push_child(c, parse_return_item());
    }
  }
  // The order is fixed. A WHERE after LIMIT is not taken here and surfaces as a token found where
  // the statement should end.
  if (at(Tk::Where)) push_child(c, parse_where_clause());
  if (at(Tk::Order)) push_child(c, parse_order_by_clause());
  if (at(Tk::Skip)) push_child(c, parse_skip_clause());
  if (at(Tk::Limit)) push_child(c, parse_limit_clause());
  return finish_node(Kind::WithClause, std::move(c));
}

CypherSyntaxNode CypherParser::parse_return_clause() {
  Children c;
  expect(c, Tk::Return);
  if (at(Tk::Distinct)) expect(c, Tk::Distinct);
  // There is no star branch as in WITH: "*" is parsed as an expression, which is why "RETURN *, n"
  // is accepted.
  push_child(c, parse_return_item());
  while (at(Tk::OpComma)) {
    expect(c, Tk::OpComma);
    push_child(c, parse_return_item());
  }
  if (at(Tk::Order)) push_child(c, parse_order_by_clause());
  if (at(Tk::Skip)) push_child(c, parse_skip_clause());
  if (at(Tk::Limit)) push_child(c, parse_limit_clause());
  return finish_node(Kind::ReturnClause, std::move(c));
}

CypherSyntaxNode CypherParser::parse_return_item() {
  Children c;
  push_child(c, parse_expression());
  if (at(Tk::As)) {
    expect(c, Tk::As);
    // A quoted name or a keyword is a different token kind and is recorded as an error.
    expect(c, Tk::Identifier);
  }
  return finish_node(Kind::ReturnItem, std::move(c));
}

CypherSyntaxNode CypherParser::parse_order_by_clause() {
  Children c;
  expect(c, Tk::Order);
  expect(c, Tk::By);
  push_child(c, parse_order_item());
  while (at(Tk::OpComma)) {
    expect(c, Tk::OpComma);
    push_child(c, parse_order_item());
  }
  return finish_node(Kind::OrderByClause, std::move(c));
}

CypherSyntaxNode CypherParser::parse_order_item() {
  Children c;
  push_child(c, parse_expression());
  const int next = peek_kind();
  // Needs the sort direction kinds to be adjacent in the enum, from Asc to Descending. kEndOfInput
  // is -1 and falls below the range, so bump has a token to take.
  if (next >= static_cast<int>(Tk::Asc) && next <= static_cast<int>(Tk::Descending)) {
    trivia(c);
    push_child(c, bump());
  }
  return finish_node(Kind::OrderItem, std::move(c));
}

CypherSyntaxNode CypherParser::parse_skip_clause() {
  Children c;
  expect(c, Tk::Skip);
  // Takes one Integer token, so "SKIP -1" fails at the "-". The digits stay text here, without a
  // range check.
  expect(c, Tk::Integer);
  return finish_node(Kind::SkipClause, std::move(c));
}

CypherSyntaxNode CypherParser::parse_limit_clause() {
  Children c;
  expect(c, Tk::Limit);
  expect(c, Tk::Integer);
  return finish_node(Kind::LimitClause, std::move(c));
}

// ---- Entries

CypherParseOutcome parse_cypher_tree(std::string_view text) {
  CypherParseOutcome outcome;
  // Checked before tokenizing; a text of exactly the limit passes. The refusal uses lex_error,
  // leaving root and errors empty.
  if (text.size() > algebra_lpg::kLpgMaxStatementBytes) {
    outcome.lex_error = tokenizer::UnexpectedToken{
        tokenizer::source_position_at(text, algebra_lpg::kLpgMaxStatementBytes),
        "statement of " + std::to_string(text.size()) + " bytes",
        "at most " + std::to_string(algebra_lpg::kLpgMaxStatementBytes) + " bytes"};
    return outcome;
  }
  auto tokens = tokenizer::tokenize<CypherTokenSet>(text);
  if (!tokens) {
    outcome.lex_error = std::move(tokens.error());
    return outcome;
  }
  // The parser refers to *tokens without copying, so the list must live until take_errors returns.
  CypherParser parser(text, *tokens);
  outcome.root = parser.parse_statement();
  outcome.errors = parser.take_errors();
  return outcome;
}

std::expected<CypherSyntaxNode, ParseError> parse_cypher_syntax(std::string_view text) {
  CypherParseOutcome outcome = parse_cypher_tree(text);
  // Comes first because with a lex_error the root is empty and the error list too, which would
  // otherwise look like success.
  if (outcome.lex_error) return std::unexpected(std::move(*outcome.lex_error));
  if (outcome.errors.empty()) return std::move(outcome.root);
  // A single error is returned bare, keeping its own position and message; two or more are wrapped
  // in Multiple. In both cases the tree is dropped.
  if (outcome.errors.size() == 1) return std::unexpected(std::move(outcome.errors.front()));
  return std::unexpected(ParseError(tokenizer::Multiple{std::move(outcome.errors)}));
}

}  // namespace zinq::parse_cypher
