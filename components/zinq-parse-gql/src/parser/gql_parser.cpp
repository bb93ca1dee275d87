// The GQL parser: cursor, error collection, the statement and its clauses.
#include "parser/gql_parser.hpp"

#include <array>
#include <string>

#include <zinq/algebra_lpg/front_end_text.hpp>
#include <zinq/tokenizer/source_position.hpp>
#include <zinq/tokenizer/tokenize.hpp>

namespace zinq::parse_gql {

namespace {

using tokenizer::GqlTokenSet;
using tokenizer::ParseError;
using Kind = GqlSyntaxKind;

// Indexed by the numeric value of GqlSyntaxKind, so the names must keep the enum's order. A
// surplus name fails to compile, but a forgotten one only leaves an empty name at the end.
constexpr std::array<std::string_view, kGqlSyntaxKindCount> kKindNames = {
    "Root", "MatchClause", "ReturnClause", "FilterClause",
    "LetClause", "ForClause", "InsertClause", "SetClause",
    "RemoveClause", "DeleteClause", "MergeClause", "WithClause",
    "WhereClause", "CreateClause", "OrderByClause", "GroupByClause",
    "NodePattern", "RelationshipPattern", "PatternElement", "PropertyMap",
    "QuantifierPattern", "ExistsClause", "ReturnItem", "PropertyAccess",
    "OrderItem", "SkipClause", "LimitClause", "Expression",
    "FunctionCall", "Identifier", "QuotedIdentifier", "StringLiteral",
    "IntegerLiteral", "DecimalLiteral", "FloatLiteral", "BooleanLiteral",
    "NullLiteral", "Parameter", "Whitespace", "LineComment",
    "BlockComment", "Keyword", "Operator", "Punctuation",
    "Error",
};

// Relies on the trivia kinds closing the token enum: any kind placed after Whitespace would be
// skipped by the peeks.
bool is_trivia_token(Tk kind) { return kind >= Tk::Whitespace; }

// The leaf kind of a consumed token.
Kind leaf_kind(Tk kind) {
  switch (kind) {
    case Tk::Null: return Kind::NullLiteral;
    case Tk::True:
    case Tk::False: return Kind::BooleanLiteral;
    case Tk::Identifier: return Kind::Identifier;
    case Tk::QuotedIdentifier: return Kind::QuotedIdentifier;
    case Tk::Parameter: return Kind::Parameter;
    case Tk::String: return Kind::StringLiteral;
    case Tk::Integer: return Kind::IntegerLiteral;
    case Tk::Decimal:
    case Tk::Double: return Kind::FloatLiteral;
    case Tk::Whitespace: return Kind::Whitespace;
    case Tk::LineComment: return Kind::LineComment;
    case Tk::BlockComment: return Kind::BlockComment;
    default: break;
  }
  // The kinds not named above are sorted by their numeric value: 66 to 79 are operators, 80 to 91
  // punctuation, the rest keywords. Inserting a token kind before or inside these ranges shifts
  // them, and the bounds must move along.
  const auto k = static_cast<int>(kind);
  if (k >= 66 && k <= 79) return Kind::Operator;
  if (k >= 80 && k <= 91) return Kind::Punctuation;
  return Kind::Keyword;
}

// Prints one line per node, two spaces per level. Leaves show their text and inner nodes their
// range, since finish_node sets no text; an Error leaf has empty text and prints as Error ''. It
// recurses once per tree level.
void outline(const GqlSyntaxNode& node, std::size_t indent, std::string& out) {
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
  for (const GqlSyntaxNode& child : node.children) outline(child, indent + 1, out);
}

}  // namespace

std::string_view gql_syntax_kind_name(GqlSyntaxKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // A value outside the table, such as one cast from an integer, gives "Unknown" instead of
  // reading past the end.
  return index < kKindNames.size() ? kKindNames[index] : std::string_view("Unknown");
}

// Joins the leaf texts in order. Trivia is kept as leaves and Error leaves add nothing, so a Root
// gives back the text of every token even after errors.
std::string gql_syntax_text(const GqlSyntaxNode& node) {
  std::string out;
  // Iterative, so that a tree of any depth prints.
  std::vector<const GqlSyntaxNode*> stack{&node};
  while (!stack.empty()) {
    const GqlSyntaxNode* n = stack.back();
    stack.pop_back();
    if (n->text) out += *n->text;
    // Pushed in reverse so that the first child is popped first and the text comes out in source
    // order.
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
  }
  return out;
}

std::string gql_syntax_outline(const GqlSyntaxNode& node) {
  std::string out;
  outline(node, 0, out);
  return out;
}

// ---- Cursor

std::size_t GqlParser::next_significant(std::size_t from) const {
  while (from < tokens_.size() && is_trivia_token(tokens_[from].kind)) ++from;
  // Equals tokens_.size() when only trivia is left, so callers must check it before indexing.
  return from;
}

int GqlParser::peek_kind() const {
  // Reporting the end of input after the depth error makes every at() false, so the open
  // productions unwind without taking more tokens.
  if (stopped_) return kEndOfInput;
  const std::size_t i = next_significant(position_);
  return i < tokens_.size() ? static_cast<int>(tokens_[i].kind) : kEndOfInput;
}

int GqlParser::peek_second_kind() const {
  if (stopped_) return kEndOfInput;
  std::size_t i = next_significant(position_);
  if (i >= tokens_.size()) return kEndOfInput;
  // The search starts behind the first significant token, so trivia between the two does not
  // matter: NOT, a comment, then EXISTS still gives Exists.
  i = next_significant(i + 1);
  return i < tokens_.size() ? static_cast<int>(tokens_[i].kind) : kEndOfInput;
}

// Takes the token at the position as it is, trivia included, and checks no bounds. Callers must
// know that a token is there and, when they want a significant one, take the trivia first.
GqlSyntaxNode GqlParser::bump() {
  const tokenizer::GqlToken& token = tokens_[position_++];
  GqlSyntaxNode leaf;
  leaf.text = std::string(token.text);
  leaf.start = token.start;
  leaf.end = token.end;
  leaf.kind = leaf_kind(token.kind);
  return leaf;
}

void GqlParser::trivia(Children& into) {
  if (stopped_) return;
  while (position_ < tokens_.size() && is_trivia_token(tokens_[position_].kind)) {
    into.push_back(bump());
  }
}

GqlSyntaxNode GqlParser::error_leaf(std::size_t start, std::size_t end) const {
  GqlSyntaxNode leaf;
  // The text is empty, not absent: the leaf still counts as a leaf in the outline, yet adds
  // nothing to gql_syntax_text, where the unread token appears through its own leaf.
  leaf.text = std::string();
  leaf.start = start;
  leaf.end = end;
  leaf.kind = Kind::Error;
  return leaf;
}

// A mismatch never skips input, so the production goes on with its next part. MATCH a) records one
// error for the missing "(", then takes a and ")" normally. Loops must therefore test with at()
// before calling this, or they could repeat without progress.
void GqlParser::expect(Children& into, Tk kind) {
  if (stopped_) return;
  trivia(into);
  if (position_ >= tokens_.size()) {
    record_eof_error(gql_token_description(kind));
    into.push_back(error_leaf(source_.size(), source_.size()));
    return;
  }
  const tokenizer::GqlToken& token = tokens_[position_];
  if (token.kind == kind) {
    into.push_back(bump());
    return;
  }
  record_token_error(token.start, gql_token_description(token.kind),
                     gql_token_description(kind));
  into.push_back(error_leaf(token.start, token.end));
}

void GqlParser::append_children(Children& into, Children&& more) {
  for (GqlSyntaxNode& node : more) into.push_back(std::move(node));
}

GqlSyntaxNode GqlParser::finish_node(GqlSyntaxKind kind, Children&& children) {
  GqlSyntaxNode node;
  node.kind = kind;
  // The range runs from the first child to the last, so trivia taken in front counts as part of
  // the node. It is read before the children are moved away; a node without children keeps its
  // default range.
  if (!children.empty()) {
    node.start = children.front().start;
    node.end = children.back().end;
  }
  node.children = std::move(children);
  return node;
}

// ---- Errors

void GqlParser::record_token_error(std::size_t offset, std::string_view found,
                                      std::string_view expected) {
  if (errors_.size() >= tokenizer::kMaxListedErrors) {
    // Past the cap an error is only counted. The post-increment is 0 just once, so the offset kept
    // is that of the first unlisted error, which take_errors turns into a position.
    if (unlisted_count_++ == 0) first_unlisted_offset_ = offset;
    return;
  }
  errors_.emplace_back(tokenizer::UnexpectedToken{tokenizer::source_position_at(source_, offset),
                                                  std::string(found), std::string(expected)});
}

void GqlParser::record_eof_error(std::string_view expected) {
  if (errors_.size() >= tokenizer::kMaxListedErrors) {
    if (unlisted_count_++ == 0) first_unlisted_offset_ = source_.size();
    return;
  }
  errors_.emplace_back(tokenizer::UnexpectedEof{
      tokenizer::source_position_at(source_, source_.size()), std::string(expected)});
}

void GqlParser::record_at_next(std::string_view expected) {
  // Looks at the tokens directly and not through peek_kind, so the result does not depend on
  // stopped_.
  const std::size_t i = next_significant(position_);
  if (i >= tokens_.size()) {
    record_eof_error(expected);
  } else {
    record_token_error(tokens_[i].start, gql_token_description(tokens_[i].kind), expected);
  }
}

std::vector<ParseError> GqlParser::take_errors() {
  // Moves the list out, so it is called once, after parsing. With three errors beyond the cap the
  // result is the full list plus one TooManyErrors with a count of 3.
  std::vector<ParseError> errors = std::move(errors_);
  if (unlisted_count_ != 0) {
    errors.emplace_back(tokenizer::TooManyErrors{
        tokenizer::source_position_at(source_, first_unlisted_offset_), unlisted_count_});
  }
  return errors;
}

bool GqlParser::enter() {
  // Counted before any return, so a refused level needs its leave() too. A depth equal to the
  // limit is still allowed; the first one above it records the error and sets stopped_, and later
  // calls return false without recording.
  ++depth_;
  if (stopped_) return false;
  if (depth_ <= algebra_lpg::kLpgMaxNestingDepth) return true;
  record_at_next(algebra_lpg::kLpgNestingExpected);
  stopped_ = true;
  return false;
}

// ---- Statement

GqlSyntaxNode GqlParser::parse_statement() {
  Children root;
  // Every clause below is optional but has a fixed place, and only FILTER may repeat. A clause out
  // of order is left unread for the check at the end. Tokens that are only trivia give a Root
  // without errors.
  trivia(root);
  if (at(Tk::Match)) push_child(root, parse_match_clause());
  while (at(Tk::Filter)) push_child(root, parse_filter_clause());
  if (at(Tk::Let)) push_child(root, parse_let_clause());
  if (at(Tk::For)) push_child(root, parse_for_clause());
  if (at(Tk::Return)) push_child(root, parse_return_clause());
  trivia(root);
  // Whatever the grammar did not take ends the statement early; running the part before it
  // would answer a different query (a UNION or EXCEPT half, a clause out of order). One final
  // ";" is allowed. After an error the rest is most likely its echo, so it is not reported again.
  if (!stopped_ && !has_errors() && position_ < tokens_.size()) {
    // The trivia has just been taken, so this token is significant. In RETURN 1; the search moves
    // past the ";" and finds nothing, while in RETURN 1;; the second ";" is reported.
    std::size_t offending = position_;
    if (tokens_[offending].kind == Tk::OpSemicolon) offending = next_significant(offending + 1);
    if (offending < tokens_.size()) {
      record_token_error(tokens_[offending].start, gql_token_description(tokens_[offending].kind),
                         algebra_lpg::kLpgEndOfStatement);
    }
  }
  while (position_ < tokens_.size()) root.push_back(bump());
  return finish_node(Kind::Root, std::move(root));
}

// Also the body of an EXISTS subquery, so a change here alters both. At least one pattern is
// required: MATCH alone records two errors, for "(" and for ")".
GqlSyntaxNode GqlParser::parse_match_clause() {
  Children c;
  expect(c, Tk::Match);
  push_child(c, parse_path_pattern());
  while (at(Tk::OpComma)) {
    expect(c, Tk::OpComma);
    push_child(c, parse_path_pattern());
  }
  if (at(Tk::Where)) {
    // Collected apart so that the keyword and its condition form a WhereClause of their own inside
    // the MatchClause.
    Children w;
    expect(w, Tk::Where);
    push_child(w, parse_expression());
    push_child(c, finish_node(Kind::WhereClause, std::move(w)));
  }
  return finish_node(Kind::MatchClause, std::move(c));
}

GqlSyntaxNode GqlParser::parse_filter_clause() {
  Children c;
  expect(c, Tk::Filter);
  push_child(c, parse_expression());
  return finish_node(Kind::FilterClause, std::move(c));
}

GqlSyntaxNode GqlParser::parse_let_clause() {
  Children c;
  expect(c, Tk::Let);
  expect(c, Tk::Identifier);
  // The first "=" is taken before the expression starts, so LET x = a = b binds x to the
  // comparison a = b. Names, "=" and values of all bindings are siblings in one LetClause, told
  // apart by their order.
  expect(c, Tk::OpEq);
  push_child(c, parse_expression());
  while (at(Tk::OpComma)) {
    expect(c, Tk::OpComma);
    expect(c, Tk::Identifier);
    expect(c, Tk::OpEq);
    push_child(c, parse_expression());
  }
  return finish_node(Kind::LetClause, std::move(c));
}

GqlSyntaxNode GqlParser::parse_for_clause() {
  Children c;
  expect(c, Tk::For);
  expect(c, Tk::Identifier);
  // A missing IN is recorded and the expression is still parsed, so one slip does not hide errors
  // further on.
  expect(c, Tk::In);
  push_child(c, parse_expression());
  return finish_node(Kind::ForClause, std::move(c));
}

GqlSyntaxNode GqlParser::parse_return_clause() {
  Children c;
  expect(c, Tk::Return);
  if (at(Tk::Distinct)) expect(c, Tk::Distinct);
  push_child(c, parse_return_item());
  while (at(Tk::OpComma)) {
    expect(c, Tk::OpComma);
    push_child(c, parse_return_item());
  }
  // The order is fixed and each part comes at most once: in LIMIT 5 SKIP 2 the SKIP stays unread
  // and parse_statement reports it.
  if (at(Tk::Group)) push_child(c, parse_group_by_clause());
  if (at(Tk::Order)) push_child(c, parse_order_by_clause());
  if (at(Tk::Skip)) push_child(c, parse_skip_clause());
  if (at(Tk::Limit)) push_child(c, parse_limit_clause());
  return finish_node(Kind::ReturnClause, std::move(c));
}

GqlSyntaxNode GqlParser::parse_group_by_clause() {
  Children c;
  expect(c, Tk::Group);
  expect(c, Tk::By);
  push_child(c, parse_expression());
  while (at(Tk::OpComma)) {
    expect(c, Tk::OpComma);
    push_child(c, parse_expression());
  }
  // HAVING is part of the GroupByClause, so without GROUP BY it is not taken and ends the
  // statement as an unexpected token.
  if (at(Tk::Having)) {
    expect(c, Tk::Having);
    push_child(c, parse_expression());
  }
  return finish_node(Kind::GroupByClause, std::move(c));
}

GqlSyntaxNode GqlParser::parse_return_item() {
  Children c;
  push_child(c, parse_expression());
  // An alias needs AS: in RETURN a b the b is left over and reported where the statement should
  // end.
  if (at(Tk::As)) {
    expect(c, Tk::As);
    expect(c, Tk::Identifier);
  }
  return finish_node(Kind::ReturnItem, std::move(c));
}

GqlSyntaxNode GqlParser::parse_order_by_clause() {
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

GqlSyntaxNode GqlParser::parse_order_item() {
  Children c;
  push_child(c, parse_expression());
  if (at(Tk::Asc) || at(Tk::Desc)) {
    // at() has looked past the trivia, so it must be taken before bump. Without ASC or DESC the
    // item holds only its expression, and a reader of the tree has to supply the default.
    trivia(c);
    push_child(c, bump());
  }
  return finish_node(Kind::OrderItem, std::move(c));
}

GqlSyntaxNode GqlParser::parse_skip_clause() {
  Children c;
  expect(c, Tk::Skip);
  // Only an integer literal is taken, not an expression: in SKIP 1 + 1 the first 1 is consumed and
  // the "+" is left unread.
  expect(c, Tk::Integer);
  return finish_node(Kind::SkipClause, std::move(c));
}

GqlSyntaxNode GqlParser::parse_limit_clause() {
  Children c;
  expect(c, Tk::Limit);
  // Restricted to an integer literal as in SKIP; any other token records an error and stays in
  // place.
  expect(c, Tk::Integer);
  return finish_node(Kind::LimitClause, std::move(c));
}

// ---- Entries

GqlParseOutcome parse_gql_tree(std::string_view text) {
  GqlParseOutcome outcome;
  // Checked before tokenizing, so an oversized text costs no token list; a text of exactly the
  // limit passes. The error goes into lex_error because there is no tree, and root stays default.
  if (text.size() > algebra_lpg::kLpgMaxStatementBytes) {
    outcome.lex_error = tokenizer::UnexpectedToken{
        tokenizer::source_position_at(text, algebra_lpg::kLpgMaxStatementBytes),
        "statement of " + std::to_string(text.size()) + " bytes",
        "at most " + std::to_string(algebra_lpg::kLpgMaxStatementBytes) + " bytes"};
    return outcome;
  }
  auto tokens = tokenizer::tokenize<GqlTokenSet>(text);
  if (!tokens) {
    outcome.lex_error = std::move(tokens.error());
    return outcome;
  }
  // The parser keeps a reference to the token list, which therefore has to outlive it; the leaves
  // copy their text.
  GqlParser parser(text, *tokens);
  outcome.root = parser.parse_statement();
  outcome.errors = parser.take_errors();
  return outcome;
}

std::expected<GqlSyntaxNode, ParseError> parse_gql_syntax(std::string_view text) {
  GqlParseOutcome outcome = parse_gql_tree(text);
  // Must come first: after a size or token error `errors` is empty, so the next line would return
  // the blank root as a success.
  if (outcome.lex_error) return std::unexpected(std::move(*outcome.lex_error));
  // Any recorded error discards the tree. A single one is returned as it is, and several are
  // wrapped in Multiple.
  if (outcome.errors.empty()) return std::move(outcome.root);
  if (outcome.errors.size() == 1) return std::unexpected(std::move(outcome.errors.front()));
  return std::unexpected(ParseError(tokenizer::Multiple{std::move(outcome.errors)}));
}

}  // namespace zinq::parse_gql
