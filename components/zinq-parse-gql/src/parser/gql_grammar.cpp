// The GQL productions below the clauses: path patterns, property maps, quantifiers and the
// expression levels with calls, property access and EXISTS subqueries.
#include "parser/gql_parser.hpp"

namespace zinq::parse_gql {

namespace {

using Kind = GqlSyntaxKind;

// The peek methods return int so that they can also give kEndOfInput, -1; this brings a token kind
// to the same form for the comparisons below.
constexpr int k(Tk kind) { return static_cast<int>(kind); }

bool is_or(int kind) { return kind == k(Tk::Or); }
bool is_xor(int kind) { return kind == k(Tk::Xor); }
bool is_and(int kind) { return kind == k(Tk::And); }
bool is_additive(int kind) { return kind == k(Tk::OpPlus) || kind == k(Tk::OpMinus); }
bool is_multiplicative(int kind) {
  return kind == k(Tk::OpStar) || kind == k(Tk::OpSlash) || kind == k(Tk::OpPercent);
}
// A range test, which holds only while the comparison operators sit side by side in the token
// enum: a kind inserted between OpEq and OpGtEq would be read as a comparison.
bool is_comparison(int kind) { return kind >= k(Tk::OpEq) && kind <= k(Tk::OpGtEq); }

// The keywords that start a call as an identifier followed by "(" does.
bool is_aggregate_keyword(Tk kind) {
  return kind == Tk::Count || kind == Tk::Sum || kind == Tk::Avg || kind == Tk::Min ||
         kind == Tk::Max || kind == Tk::Collect;
}

}  // namespace

// ---- Patterns

GqlSyntaxNode GqlParser::parse_path_pattern() {
  Children c;
  // Two tokens are looked at before the name is taken: in p = (a) the identifier names the path,
  // while one without "=" goes on to parse_node_pattern, which records the missing "(".
  if (at(Tk::Identifier) && peek_second_kind() == k(Tk::OpEq)) {
    expect(c, Tk::Identifier);
    expect(c, Tk::OpEq);
  }
  push_child(c, parse_node_pattern());
  // Each round takes at least the "-" or "<-" it tested, so the loop ends. A node must follow
  // every edge: (a)- records a missing "(".
  while (at(Tk::OpMinus) || at(Tk::OpLeftArrow)) {
    push_child(c, parse_relationship_pattern());
    push_child(c, parse_node_pattern());
  }
  return finish_node(Kind::PatternElement, std::move(c));
}

GqlSyntaxNode GqlParser::parse_relationship_pattern() {
  Children r;
  expect(r, at(Tk::OpLeftArrow) ? Tk::OpLeftArrow : Tk::OpMinus);
  bool bracketed = false;
  if (at(Tk::OpLBracket)) {
    bracketed = true;
    expect(r, Tk::OpLBracket);
    if (at(Tk::Identifier)) expect(r, Tk::Identifier);
    if (at(Tk::OpColon)) {
      expect(r, Tk::OpColon);
      expect(r, Tk::Identifier);
    }
    expect(r, Tk::OpRBracket);
  }
  if (at(Tk::OpMinus)) {
    expect(r, Tk::OpMinus);
  } else if (at(Tk::OpArrow)) {
    expect(r, Tk::OpArrow);
  } else if (bracketed) {
    // A lone "-" or "<-" is a whole edge, but a bracketed one must be closed: without it,
    // (a)-[r](b) would read as a hop.
    expect(r, Tk::OpMinus);
  }
  if (at(Tk::OpLBrace)) push_child(r, parse_quantifier());
  return finish_node(Kind::RelationshipPattern, std::move(r));
}

GqlSyntaxNode GqlParser::parse_quantifier() {
  Children q;
  // Both bounds are required. For {2} the comma and the second integer each record an error at "}"
  // without taking it, and the last expect then matches it.
  expect(q, Tk::OpLBrace);
  expect(q, Tk::Integer);
  expect(q, Tk::OpComma);
  expect(q, Tk::Integer);
  expect(q, Tk::OpRBrace);
  return finish_node(Kind::QuantifierPattern, std::move(q));
}

GqlSyntaxNode GqlParser::parse_node_pattern() {
  Children c;
  expect(c, Tk::OpLParen);
  if (at(Tk::Identifier)) expect(c, Tk::Identifier);
  while (at(Tk::OpColon)) {
    expect(c, Tk::OpColon);
    expect(c, Tk::Identifier);
  }
  if (at(Tk::OpLBrace)) push_child(c, parse_property_map());
  expect(c, Tk::OpRParen);
  return finish_node(Kind::NodePattern, std::move(c));
}

GqlSyntaxNode GqlParser::parse_property_map() {
  Children m;
  expect(m, Tk::OpLBrace);
  // An empty map is accepted, a trailing comma is not: for {a: 1,} the key, the colon and the
  // value each record an error at "}".
  if (!at(Tk::OpRBrace)) {
    expect(m, Tk::Identifier);
    expect(m, Tk::OpColon);
    push_child(m, parse_expression());
    while (at(Tk::OpComma)) {
      expect(m, Tk::OpComma);
      expect(m, Tk::Identifier);
      expect(m, Tk::OpColon);
      push_child(m, parse_expression());
    }
  }
  expect(m, Tk::OpRBrace);
  return finish_node(Kind::PropertyMap, std::move(m));
}

// ---- Expressions

GqlSyntaxNode GqlParser::parse_chain(Level next, bool (*is_operator)(int), bool keyword) {
  // Grows the tree to the left: a - b - c becomes [[a - b] - c], each round wrapping the chain so
  // far as the first child. Without an operator the operand comes back unwrapped, so a plain value
  // does not gain a node per level.
  GqlSyntaxNode left = (this->*next)();
  std::size_t levels = 0;
  while (is_operator(peek_kind())) {
    // Every operator nests the chain so far one level deeper in the tree.
    ++levels;
    // enter() raises the depth even when it refuses, so the level is counted before the call and
    // the break still reaches leave(levels). Levels are held until the chain ends, so a long 1 + 1
    // + 1 meets the depth limit as nested parentheses do.
    if (!enter()) break;
    Children c;
    push_child(c, std::move(left));
    if (keyword) {
      expect(c, static_cast<Tk>(peek_kind()));
    } else {
      // peek_kind looks past trivia but bump takes the raw token at the position, so the trivia
      // has to go first; expect does both itself.
      trivia(c);
      push_child(c, bump());
    }
    push_child(c, (this->*next)());
    left = finish_node(Kind::Expression, std::move(c));
  }
  leave(levels);
  return left;
}

// From loosest to tightest: OR, XOR, AND, NOT, comparison, additive, multiplicative, sign,
// primary. In a OR b AND c the AND node is the right operand of OR. Parentheses, call arguments
// and map values come back here, so this enter() bounds their recursion.
GqlSyntaxNode GqlParser::parse_expression() {
  if (!enter()) {
    leave(1);
    return finish_node(Kind::Expression, {});
  }
  GqlSyntaxNode node = parse_chain(&GqlParser::parse_xor_expression, is_or, true);
  leave(1);
  return node;
}

GqlSyntaxNode GqlParser::parse_xor_expression() {
  return parse_chain(&GqlParser::parse_and_expression, is_xor, true);
}

GqlSyntaxNode GqlParser::parse_and_expression() {
  return parse_chain(&GqlParser::parse_not_expression, is_and, true);
}

GqlSyntaxNode GqlParser::parse_not_expression() {
  if (at(Tk::Not)) {
    // NOT EXISTS becomes a single ExistsClause with the NOT as one of its leaves, not an
    // Expression around an ExistsClause.
    if (peek_second_kind() == k(Tk::Exists)) return parse_exists(true, {});
    // NOT NOT a recurses without passing through parse_expression, so each NOT counts a level of
    // its own.
    if (!enter()) {
      leave(1);
      return finish_node(Kind::Expression, {});
    }
    Children c;
    expect(c, Tk::Not);
    push_child(c, parse_not_expression());
    leave(1);
    return finish_node(Kind::Expression, std::move(c));
  }
  GqlSyntaxNode left = parse_additive_expression();
  // Comparisons do not chain: after FILTER a = b = c the second "=" stays unread and
  // parse_statement reports it.
  if (!is_comparison(peek_kind())) return left;
  Children c;
  push_child(c, std::move(left));
  trivia(c);
  push_child(c, bump());
  push_child(c, parse_additive_expression());
  return finish_node(Kind::Expression, std::move(c));
}

GqlSyntaxNode GqlParser::parse_additive_expression() {
  return parse_chain(&GqlParser::parse_multiplicative_expression, is_additive, false);
}

GqlSyntaxNode GqlParser::parse_multiplicative_expression() {
  return parse_chain(&GqlParser::parse_unary_expression, is_multiplicative, false);
}

GqlSyntaxNode GqlParser::parse_unary_expression() {
  // The operand is a primary, so the sign binds tighter than "*" and only one is taken: in - +1
  // the "+" is recorded as an error.
  if (!is_additive(peek_kind())) return parse_primary_expression();
  Children c;
  trivia(c);
  push_child(c, bump());
  push_child(c, parse_primary_expression());
  return finish_node(Kind::Expression, std::move(c));
}

GqlSyntaxNode GqlParser::parse_primary_expression() {
  Children c;
  trivia(c);
  // Once parsing has stopped, no token may be taken and no error recorded here; what is left
  // belongs to the Root.
  if (stopped_) return finish_node(Kind::Expression, std::move(c));
  if (position_ >= tokens_.size()) {
    record_eof_error("expression");
    push_child(c, error_leaf(source_.size(), source_.size()));
    return finish_node(Kind::Expression, std::move(c));
  }
  const tokenizer::GqlToken& token = tokens_[position_];
  switch (token.kind) {
    case Tk::String: {
      // Literals written back to back are one literal whose doubled quote stands for one quote
      // ('it''s'); the leaf covers all of them.
      GqlSyntaxNode leaf = bump();
      // For 'it''s' at offset 0 the tokens span 0..4 and 4..7 and merge into one leaf 0..7. With a
      // space between two literals the second is not merged.
      while (position_ < tokens_.size() && tokens_[position_].kind == Tk::String &&
             tokens_[position_].start == leaf.end) {
        *leaf.text += tokens_[position_].text;
        leaf.end = tokens_[position_].end;
        ++position_;
      }
      push_child(c, std::move(leaf));
      return finish_node(Kind::Expression, std::move(c));
    }
    case Tk::Null:
    case Tk::True:
    case Tk::False:
    case Tk::Integer:
    case Tk::Decimal:
    case Tk::Double:
      push_child(c, bump());
      return finish_node(Kind::Expression, std::move(c));
    case Tk::Exists:
      return parse_exists(false, std::move(c));
    case Tk::Identifier: {
      push_child(c, bump());
      if (at(Tk::OpLParen)) {
        parse_call_arguments(c);
        return finish_node(Kind::FunctionCall, std::move(c));
      }
      if (at(Tk::OpDot)) {
        expect(c, Tk::OpDot);
        expect(c, Tk::Identifier);
        return finish_node(Kind::PropertyAccess, std::move(c));
      }
      return finish_node(Kind::Expression, std::move(c));
    }
    case Tk::OpLParen:
      push_child(c, bump());
      push_child(c, parse_expression());
      expect(c, Tk::OpRParen);
      return finish_node(Kind::Expression, std::move(c));
    default:
      if (is_aggregate_keyword(token.kind)) {
        push_child(c, bump());
        parse_call_arguments(c);
        return finish_node(Kind::FunctionCall, std::move(c));
      }
      // The token is not consumed: the Error leaf carries its range but empty text, and the token
      // itself is taken later, at the latest by parse_statement.
      record_token_error(token.start, gql_token_description(token.kind), "expression");
      push_child(c, error_leaf(token.start, token.end));
      return finish_node(Kind::Expression, std::move(c));
  }
}

void GqlParser::parse_call_arguments(Children& into) {
  expect(into, Tk::OpLParen);
  if (at(Tk::Distinct)) expect(into, Tk::Distinct);
  // The "*" of count(*) is tested first because it cannot start an expression. An empty list, f(),
  // is accepted too.
  if (at(Tk::OpStar)) {
    expect(into, Tk::OpStar);
  } else if (!at(Tk::OpRParen)) {
    push_child(into, parse_expression());
    while (at(Tk::OpComma)) {
      expect(into, Tk::OpComma);
      push_child(into, parse_expression());
    }
  }
  expect(into, Tk::OpRParen);
}

GqlSyntaxNode GqlParser::parse_exists(bool negated, Children&& first) {
  // `first` holds trivia the caller has already taken, which must stay in front. With `negated`
  // the NOT has only been peeked at, so it is consumed here.
  Children c = std::move(first);
  if (negated) expect(c, Tk::Not);
  expect(c, Tk::Exists);
  expect(c, Tk::OpLBrace);
  push_child(c, parse_match_clause());
  expect(c, Tk::OpRBrace);
  return finish_node(Kind::ExistsClause, std::move(c));
}

}  // namespace zinq::parse_gql
