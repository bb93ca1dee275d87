// The GQL parser: cursor, error collection, the statement and its clauses.
#include "parser/gql_parser.hpp"

#include <array>
#include <string>

#include <zinq/algebra_lpg/front_end_text.hpp>
#include <zinq/tokenizer/source_position.hpp>
#include <zinq/tokenizer/tokenize.hpp>

template class zinq::algebra_lpg::LpgParserCursor<zinq::parse_gql::GqlCursorTraits>;
template class zinq::algebra_lpg::LpgParserBase<zinq::parse_gql::GqlParser,
                                                zinq::parse_gql::GqlCursorTraits>;

namespace zinq::parse_gql {

namespace {

using tokenizer::GqlTokenSet;
using tokenizer::ParseError;
using Kind = GqlSyntaxKind;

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

}  // namespace

std::string_view gql_syntax_kind_name(GqlSyntaxKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kKindNames.size() ? kKindNames[index] : std::string_view("Unknown");
}

std::string gql_syntax_text(const GqlSyntaxNode& node) {
  return algebra_lpg::lpg_syntax_text(node);
}

std::string gql_syntax_outline(const GqlSyntaxNode& node) {
  std::string out;
  algebra_lpg::append_lpg_outline(node, 0, out, kKindNames);
  return out;
}

GqlSyntaxKind GqlCursorTraits::leaf_kind(Tk kind) {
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
  const auto k = static_cast<int>(kind);
  if (k >= 66 && k <= 79) return Kind::Operator;
  if (k >= 80 && k <= 91) return Kind::Punctuation;
  return Kind::Keyword;
}

// ---- Statement

GqlSyntaxNode GqlParser::parse_statement() {
  Children root;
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

GqlSyntaxNode GqlParser::parse_match_clause() {
  Children c;
  expect(c, Tk::Match);
  push_child(c, parse_path_pattern());
  while (at(Tk::OpComma)) {
    expect(c, Tk::OpComma);
    push_child(c, parse_path_pattern());
  }
  if (at(Tk::Where)) {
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
  if (at(Tk::Having)) {
    expect(c, Tk::Having);
    push_child(c, parse_expression());
  }
  return finish_node(Kind::GroupByClause, std::move(c));
}

GqlSyntaxNode GqlParser::parse_order_item() {
  Children c;
  push_child(c, parse_expression());
  if (at(Tk::Asc) || at(Tk::Desc)) {
    trivia(c);
    push_child(c, bump());
  }
  return finish_node(Kind::OrderItem, std::move(c));
}

// ---- Entries

GqlParseOutcome parse_gql_tree(std::string_view text) {
  return algebra_lpg::parse_lpg_tree<GqlTokenSet, GqlParser, GqlParseOutcome>(text);
}

std::expected<GqlSyntaxNode, ParseError> parse_gql_syntax(std::string_view text) {
  return algebra_lpg::lpg_tree_or_error(parse_gql_tree(text));
}

}  // namespace zinq::parse_gql
