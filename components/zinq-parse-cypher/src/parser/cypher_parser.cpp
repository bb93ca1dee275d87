// The Cypher parser: cursor, error collection, the statement and its clauses.
#include "parser/cypher_parser.hpp"

#include <array>
#include <string>

#include <zinq/algebra_lpg/front_end_text.hpp>
#include <zinq/tokenizer/source_position.hpp>
#include <zinq/tokenizer/tokenize.hpp>

template class zinq::algebra_lpg::LpgParserCursor<zinq::parse_cypher::CypherCursorTraits>;
template class zinq::algebra_lpg::LpgParserBase<zinq::parse_cypher::CypherParser,
                                                zinq::parse_cypher::CypherCursorTraits>;

namespace zinq::parse_cypher {

namespace {

using tokenizer::CypherTokenSet;
using tokenizer::ParseError;
using Kind = CypherSyntaxKind;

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

}  // namespace

std::string_view cypher_syntax_kind_name(CypherSyntaxKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kKindNames.size() ? kKindNames[index] : std::string_view("Unknown");
}

std::string cypher_syntax_text(const CypherSyntaxNode& node) {
  return algebra_lpg::lpg_syntax_text(node);
}

std::string cypher_syntax_outline(const CypherSyntaxNode& node) {
  std::string out;
  algebra_lpg::append_lpg_outline(node, 0, out, kKindNames);
  return out;
}

CypherSyntaxKind CypherCursorTraits::leaf_kind(Tk kind) {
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
  if ((k >= 54 && k <= 64) || (k >= 66 && k <= 68)) return Kind::Operator;
  if ((k >= 69 && k <= 78) || k == 80) return Kind::Punctuation;
  return Kind::Keyword;
}

// ---- Statement

CypherSyntaxNode CypherParser::parse_statement() {
  Children root;
  trivia(root);
  if (is_mutation(peek_kind())) {
    const tokenizer::CypherToken& token = tokens_[position_];
    record_token_error(token.start, cypher_token_description(token.kind), kMutationExpected);
  } else {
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
  if (at(Tk::OpStar)) {
    expect(c, Tk::OpStar);
  } else {
    push_child(c, parse_return_item());
    while (at(Tk::OpComma)) {
      expect(c, Tk::OpComma);
      push_child(c, parse_return_item());
    }
  }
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

CypherSyntaxNode CypherParser::parse_order_item() {
  Children c;
  push_child(c, parse_expression());
  const int next = peek_kind();
  if (next >= static_cast<int>(Tk::Asc) && next <= static_cast<int>(Tk::Descending)) {
    trivia(c);
    push_child(c, bump());
  }
  return finish_node(Kind::OrderItem, std::move(c));
}

// ---- Entries

CypherParseOutcome parse_cypher_tree(std::string_view text) {
  return algebra_lpg::parse_lpg_tree<CypherTokenSet, CypherParser, CypherParseOutcome>(text);
}

std::expected<CypherSyntaxNode, ParseError> parse_cypher_syntax(std::string_view text) {
  return algebra_lpg::lpg_tree_or_error(parse_cypher_tree(text));
}

}  // namespace zinq::parse_cypher
