// The Cypher productions below the clauses: path patterns, property maps, quantifiers and the
// nine expression levels with calls, property access, lists and EXISTS subqueries.
#include "parser/cypher_parser.hpp"

namespace zinq::parse_cypher {

namespace {

using Kind = CypherSyntaxKind;

constexpr int k(Tk kind) { return static_cast<int>(kind); }

bool is_or(int kind) { return kind == k(Tk::Or); }
bool is_xor(int kind) { return kind == k(Tk::Xor); }
bool is_and(int kind) { return kind == k(Tk::And); }
bool is_additive(int kind) { return kind == k(Tk::OpPlus) || kind == k(Tk::OpMinus); }
bool is_multiplicative(int kind) {
  return kind == k(Tk::OpStar) || kind == k(Tk::OpSlash) || kind == k(Tk::OpPercent);
}
// A range test on the enum values: it relies on the comparison tokens standing side by side in Tk,
// from OpEq to OpGtEq. A kind added between them would count as a comparison.
bool is_comparison(int kind) { return kind >= k(Tk::OpEq) && kind <= k(Tk::OpGtEq); }

}  // namespace

// ---- Patterns

CypherSyntaxNode CypherParser::parse_pattern_element() {
  // Nodes and relationships become children of one flat element in turn, the order lower_path
  // relies on. The bracket part is optional, so a relationship can be just its opening and closing
  // tokens.
  Children c;
  push_child(c, parse_node_pattern());
  while (at(Tk::OpMinus) || at(Tk::OpLeftArrow)) {
    Children r;
    expect(r, at(Tk::OpLeftArrow) ? Tk::OpLeftArrow : Tk::OpMinus);
    if (at(Tk::OpLBracket)) {
      expect(r, Tk::OpLBracket);
      if (at(Tk::Identifier)) expect(r, Tk::Identifier);
      if (at(Tk::OpColon)) {
        expect(r, Tk::OpColon);
        expect(r, Tk::Identifier);
      }
      if (at(Tk::OpStar)) push_child(r, parse_quantifier());
      expect(r, Tk::OpRBracket);
    }
    // A relationship is closed by "->" or "-": without it, (a)-[r](b) would read as a hop.
    expect(r, at(Tk::OpArrow) ? Tk::OpArrow : Tk::OpMinus);
    push_child(c, finish_node(Kind::RelationshipPattern, std::move(r)));
    push_child(c, parse_node_pattern());
  }
  return finish_node(Kind::PatternElement, std::move(c));
}

// Both integers are optional, which allows *, *3, *2.., *..5 and *2..5. The .. leaf stays in the
// tree because lower_quantifier needs it to tell the bounds apart.
CypherSyntaxNode CypherParser::parse_quantifier() {
  Children q;
  expect(q, Tk::OpStar);
  if (at(Tk::Integer)) expect(q, Tk::Integer);
  if (at(Tk::OpDotDot)) {
    expect(q, Tk::OpDotDot);
    if (at(Tk::Integer)) expect(q, Tk::Integer);
  }
  return finish_node(Kind::QuantifierPattern, std::move(q));
}

// Variable, labels and map are each optional but come in this order, so (), (:A) and (n:A:B {k:
// 1}) all fit.
CypherSyntaxNode CypherParser::parse_node_pattern() {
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

CypherSyntaxNode CypherParser::parse_property_map() {
  Children m;
  expect(m, Tk::OpLBrace);
  if (at(Tk::OpRBrace)) {
    expect(m, Tk::OpRBrace);
    return finish_node(Kind::PropertyMap, std::move(m));
  }
  // At least one entry is required from here on, and each comma must be followed by another key,
  // so a trailing comma is not accepted.
  expect(m, Tk::Identifier);
  expect(m, Tk::OpColon);
  push_child(m, parse_expression());
  while (at(Tk::OpComma)) {
    expect(m, Tk::OpComma);
    expect(m, Tk::Identifier);
    expect(m, Tk::OpColon);
    push_child(m, parse_expression());
  }
  expect(m, Tk::OpRBrace);
  return finish_node(Kind::PropertyMap, std::move(m));
}

// ---- Expressions

CypherSyntaxNode CypherParser::parse_chain(Level next, bool (*is_operator)(int), bool keyword) {
  // Builds a left-associative tree. For 1 - 2 - 3, the first pass makes (1 - 2) and the second
  // makes that the left child of a new node with 3. With no operator ahead, the operand is
  // returned without a wrapper.
  CypherSyntaxNode left = (this->*next)();
  std::size_t levels = 0;
  while (is_operator(peek_kind())) {
    // Every operator nests the chain so far one level deeper in the tree.
    ++levels;
    // The refused level is already in levels, so leave() below gives it back too. left has not
    // been moved yet and can still be returned.
    if (!enter()) break;
    Children c;
    push_child(c, std::move(left));
    if (keyword) {
      expect(c, static_cast<Tk>(peek_kind()));
    } else {
      trivia(c);
      push_child(c, bump());
    }
    push_child(c, (this->*next)());
    left = finish_node(Kind::Expression, std::move(c));
  }
  leave(levels);
  return left;
}

// The loosest level and the entry for expressions in brackets, lists, calls and property maps, so
// each such nesting counts one level. Tighter levels are parsed first: a OR b AND c becomes a OR
// (b AND c). When the level is refused, an empty Expression comes back and no token is read.
CypherSyntaxNode CypherParser::parse_expression() {
  if (!enter()) {
    leave(1);
    return finish_node(Kind::Expression, {});
  }
  CypherSyntaxNode node = parse_chain(&CypherParser::parse_xor_expression, is_or, true);
  leave(1);
  return node;
}

CypherSyntaxNode CypherParser::parse_xor_expression() {
  return parse_chain(&CypherParser::parse_and_expression, is_xor, true);
}

CypherSyntaxNode CypherParser::parse_and_expression() {
  return parse_chain(&CypherParser::parse_not_expression, is_and, true);
}

// NOT binds looser than a comparison, so NOT a = b negates the whole of a = b. NOT EXISTS is
// handed over with its NOT to form one ExistsClause. The method calls itself for NOT NOT a without
// passing parse_expression, so it must count its own level.
CypherSyntaxNode CypherParser::parse_not_expression() {
  if (!at(Tk::Not)) return parse_comparison_expression();
  if (peek_second_kind() == k(Tk::Exists)) return parse_exists(true, {});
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

// Takes at most one comparison: after a < b, a second < is left for the caller. STARTS and ENDS
// are read as operators only when WITH follows. With no operator ahead, left is returned as it is.
CypherSyntaxNode CypherParser::parse_comparison_expression() {
  CypherSyntaxNode left = parse_additive_expression();
  const int next = peek_kind();
  Children c;
  if (is_comparison(next)) {
    push_child(c, std::move(left));
    trivia(c);
    push_child(c, bump());
    push_child(c, parse_additive_expression());
  } else if (next == k(Tk::In) || next == k(Tk::Contains)) {
    push_child(c, std::move(left));
    expect(c, static_cast<Tk>(next));
    push_child(c, parse_additive_expression());
  } else if ((next == k(Tk::Starts) || next == k(Tk::Ends)) &&
             peek_second_kind() == k(Tk::With)) {
    push_child(c, std::move(left));
    expect(c, static_cast<Tk>(next));
    expect(c, Tk::With);
    push_child(c, parse_additive_expression());
  } else if (next == k(Tk::Is)) {
    push_child(c, std::move(left));
    expect(c, Tk::Is);
    if (at(Tk::Not)) expect(c, Tk::Not);
    expect(c, Tk::Null);
  } else {
    return left;
  }
  return finish_node(Kind::Expression, std::move(c));
}

CypherSyntaxNode CypherParser::parse_additive_expression() {
  return parse_chain(&CypherParser::parse_multiplicative_expression, is_additive, false);
}

CypherSyntaxNode CypherParser::parse_multiplicative_expression() {
  return parse_chain(&CypherParser::parse_unary_expression, is_multiplicative, false);
}

// Accepts one sign and then a primary, so the sign binds tighter than *: -a * b is (-a) * b.
CypherSyntaxNode CypherParser::parse_unary_expression() {
  if (!is_additive(peek_kind())) return parse_primary_expression();
  Children c;
  trivia(c);
  push_child(c, bump());
  push_child(c, parse_primary_expression());
  return finish_node(Kind::Expression, std::move(c));
}

CypherSyntaxNode CypherParser::parse_primary_expression() {
  Children c;
  trivia(c);
  if (stopped_) return finish_node(Kind::Expression, std::move(c));
  if (position_ >= tokens_.size()) {
    // The error leaf has zero width and stands at the end of the source, since there is no token
    // to cover.
    record_eof_error("expression");
    push_child(c, error_leaf(source_.size(), source_.size()));
    return finish_node(Kind::Expression, std::move(c));
  }
  const tokenizer::CypherToken& token = tokens_[position_];
  switch (token.kind) {
    case Tk::Null:
    case Tk::True:
    case Tk::False:
    case Tk::String1:
    case Tk::String2:
    case Tk::Integer:
    case Tk::Decimal:
    case Tk::Double:
    case Tk::OpStar:
      push_child(c, bump());
      return finish_node(Kind::Expression, std::move(c));
    case Tk::Identifier: {
      // The token after the identifier must be looked up before bump() moves on. It decides the
      // node: ( makes a call, a dot makes a property access, and otherwise the name stands alone
      // in an Expression.
      const int after = peek_second_kind();
      push_child(c, bump());
      if (after == k(Tk::OpLParen)) {
        parse_call_arguments(c);
        return finish_node(Kind::FunctionCall, std::move(c));
      }
      if (after == k(Tk::OpDot)) {
        expect(c, Tk::OpDot);
        expect(c, Tk::Identifier);
        return finish_node(Kind::PropertyAccess, std::move(c));
      }
      return finish_node(Kind::Expression, std::move(c));
    }
    case Tk::Count:
      push_child(c, bump());
      parse_call_arguments(c);
      return finish_node(Kind::FunctionCall, std::move(c));
    case Tk::Exists:
      return parse_exists(false, std::move(c));
    case Tk::OpLParen:
      push_child(c, bump());
      push_child(c, parse_expression());
      expect(c, Tk::OpRParen);
      return finish_node(Kind::Expression, std::move(c));
    // The list gets a node of its own inside the Expression, and lower_in_list opens exactly this
    // wrapper.
    case Tk::OpLBracket: {
      Children list;
      expect(list, Tk::OpLBracket);
      if (at(Tk::OpRBracket)) {
        expect(list, Tk::OpRBracket);
      } else {
        push_child(list, parse_expression());
        while (at(Tk::OpComma)) {
          expect(list, Tk::OpComma);
          push_child(list, parse_expression());
        }
        expect(list, Tk::OpRBracket);
      }
      push_child(c, finish_node(Kind::ListLiteral, std::move(list)));
      return finish_node(Kind::Expression, std::move(c));
    }
    default:
      record_token_error(token.start, cypher_token_description(token.kind), "expression");
      push_child(c, error_leaf(token.start, token.end));
      return finish_node(Kind::Expression, std::move(c));
  }
}

// Appends to the caller's children, so name, brackets and arguments end up side by side in the
// FunctionCall. The argument list may be empty, and after * only the closing bracket is accepted.
void CypherParser::parse_call_arguments(Children& into) {
  expect(into, Tk::OpLParen);
  if (at(Tk::Distinct)) expect(into, Tk::Distinct);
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

// first carries the children the caller has already read, so that they stay ahead of EXISTS in the
// node. The NOT leaf must be kept, because lower_exists reads the negation from it.
CypherSyntaxNode CypherParser::parse_exists(bool negated, Children&& first) {
  Children c = std::move(first);
  if (negated) expect(c, Tk::Not);
  expect(c, Tk::Exists);
  expect(c, Tk::OpLBrace);
  push_child(c, parse_match_clause());
  expect(c, Tk::OpRBrace);
  return finish_node(Kind::ExistsClause, std::move(c));
}

}  // namespace zinq::parse_cypher
