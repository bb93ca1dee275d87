// Expressions by precedence climbing, IN and NOT IN, unary operators, parentheses, built-in
// calls, aggregates, EXISTS and NOT EXISTS, and the BIND element.
#include "sparql_parser.hpp"

#include <utility>

namespace zinq::parse_sparql::detail {

// Reads one expression by precedence climbing: parse_unary_expression supplies the first operand,
// then the loop folds each following operator around what has been built so far. An operator
// weaker than min_binding_power ends the loop and stays unread for the caller. Parentheses,
// argument lists and BIND start again at 0, which closes the recursion between these methods. An
// empty result means that the depth limit was hit or no operand was found; once an operand exists,
// a tree is returned.
OptNode SparqlParser::parse_expression(std::uint8_t min_binding_power) {
  // Each left fold nests the tree one level deeper, so folds count against the depth as well as
  // the recursion: a chain of a million "+" must not build a million-deep tree.
  Nesting nesting(*this);
  if (!nesting.enter()) return std::nullopt;
  OptNode left = parse_unary_expression();
  if (!left) return std::nullopt;
  // The trivia in front of an operator belong to its node; in front of anything else they stay
  // unread.
  for (std::optional<Tk> kind = peek_kind(); kind; kind = peek_kind()) {
    // NOT counts as an infix operator only with IN straight after it, so the second token is
    // checked before anything is taken.
    const bool is_in = *kind == Tk::In || (*kind == Tk::Not && peek_second_kind() == Tk::In);
    const std::optional<std::uint8_t> power = binding_power(*kind);
    if (is_in ? min_binding_power > kInBindingPower : !power || *power < min_binding_power) {
      break;
    }
    // This check comes before left is moved from, so hitting the limit here still returns the tree
    // folded so far.
    if (!nesting.enter()) break;
    Children node;
    // This empties left, so both branches below must assign it again before the loop goes round.
    node.push_back(std::move(*left));
    if (is_in) {
      if (*kind == Tk::Not) take(node);
      take(node);  // IN
      parse_in_list(node);
      left = finish_node(K::InExpr, std::move(node));
      continue;
    }
    take(node);  // the operator
    // The + 1 makes operators left-associative: in a - b - c the right operand of the first "-"
    // refuses the second one, giving (a - b) - c.
    push_required(node, parse_expression(static_cast<std::uint8_t>(*power + 1)), "expression");
    left = finish_node(K::BinaryExpr, std::move(node));
  }
  return left;
}

// Appends the list to the caller's node instead of building its own. If "(" is missing it returns
// at once, and the caller still finishes the InExpr with what was read.
void SparqlParser::parse_in_list(Children& in_expr) {
  collect_trivia(in_expr);
  if (!take_required(in_expr, Tk::OpLParen)) return;
  collect_trivia(in_expr);
  // An empty list, as in ?x IN (), is accepted.
  if (!at(Tk::OpRParen)) {
    push_required(in_expr, parse_expression(0), "expression");
    while (at(Tk::OpComma)) {
      take(in_expr);
      collect_trivia(in_expr);
      push_required(in_expr, parse_expression(0), "expression");
    }
  }
  collect_trivia(in_expr);
  take_required(in_expr, Tk::OpRParen);
}

// Picks the production from the next token alone, except for an IRI, where the token after it
// decides between a call and a plain term.
OptNode SparqlParser::parse_unary_expression() {
  const std::optional<Tk> kind = peek_kind();
  if (!kind) return std::nullopt;
  Children children;
  if (is_aggregate(*kind)) {
    collect_trivia(children);
    return parse_aggregate(std::move(children));
  }
  if (is_builtin(*kind)) {
    collect_trivia(children);
    return parse_builtin_call(std::move(children));
  }
  switch (*kind) {
    case Tk::Not:
      take(children);
      collect_trivia(children);
      // A NOT in operand position must introduce EXISTS. Without it the node is closed early, with
      // no group read.
      if (!take_required(children, Tk::Exists)) {
        return finish_node(K::ExistsExpr, std::move(children));
      }
      push_child(children, parse_group_graph_pattern());
      return finish_node(K::ExistsExpr, std::move(children));
    case Tk::Exists:
      take(children);
      push_child(children, parse_group_graph_pattern());
      return finish_node(K::ExistsExpr, std::move(children));
    case Tk::OpBang:
    case Tk::OpPlus:
    case Tk::OpMinus: {
      // The operand recurses straight into this method and bypasses the depth check in
      // parse_expression, so a run such as !!!!?x has to be counted here.
      Nesting nesting(*this);
      if (!nesting.enter()) return std::nullopt;
      take(children);
      // Only a unary operand is read, so -?a + ?b groups as (-?a) + ?b.
      push_required(children, parse_unary_expression(), "expression");
      return finish_node(K::UnaryExpr, std::move(children));
    }
    case Tk::OpLParen:
      take(children);
      push_required(children, parse_expression(0), "expression");
      collect_trivia(children);
      take_required(children, Tk::OpRParen);
      return finish_node(K::ParenExpr, std::move(children));
    default:
      // An IRI followed by an argument list calls the function it names.
      if (is_iri_like(*kind) && peek_second_kind() == Tk::OpLParen) {
        return parse_iri_call();
      }
      return parse_term();
  }
}

// The caller must already have seen an IRI followed by "(". An empty argument list is valid.
SyntaxNode SparqlParser::parse_iri_call() {
  Children children;
  push_required(children, parse_term(), "function IRI");
  collect_trivia(children);
  take_required(children, Tk::OpLParen);
  collect_trivia(children);
  if (!at(Tk::OpRParen)) {
    push_required(children, parse_expression(0), "expression");
    while (at(Tk::OpComma)) {
      take(children);
      push_required(children, parse_expression(0), "expression");
    }
  }
  collect_trivia(children);
  take_required(children, Tk::OpRParen);
  return finish_node(K::FunctionCall, std::move(children));
}

// The leading trivia arrive already collected by parse_unary_expression, so the keyword is the
// very next token to bump.
SyntaxNode SparqlParser::parse_builtin_call(Children&& leading) {
  Children children = std::move(leading);
  bump_into(children);  // the keyword
  collect_trivia(children);
  // The parentheses are required even for NOW() and RAND(); how many arguments each function
  // takes is checked when the call is translated.
  if (!take_required(children, Tk::OpLParen)) {
    return finish_node(K::FunctionCall, std::move(children));
  }
  collect_trivia(children);
  if (!at(Tk::OpRParen)) {
    push_required(children, parse_expression(0), "expression");
    while (at(Tk::OpComma)) {
      take(children);
      push_required(children, parse_expression(0), "expression");
    }
  }
  collect_trivia(children);
  take_required(children, Tk::OpRParen);
  return finish_node(K::FunctionCall, std::move(children));
}

// Shares the calling convention of parse_builtin_call, but reads one argument or "*", optionally
// after DISTINCT, and then an optional separator clause.
SyntaxNode SparqlParser::parse_aggregate(Children&& leading) {
  Children children = std::move(leading);
  bump_into(children);  // the keyword
  collect_trivia(children);
  if (!take_required(children, Tk::OpLParen)) {
    return finish_node(K::Aggregate, std::move(children));
  }
  collect_trivia(children);
  if (at(Tk::Distinct)) bump_into(children);
  collect_trivia(children);
  if (at(Tk::OpStar)) {
    bump_into(children);
  } else {
    push_required(children, parse_expression(0), "expression");
  }
  collect_trivia(children);
  // Each part of "; SEPARATOR = expression" is read only if the one before it was found. Whatever
  // is missing, the closing parenthesis is still asked for below.
  if (at(Tk::OpSemicolon)) {
    bump_into(children);
    collect_trivia(children);
    if (take_required(children, Tk::Separator)) {
      collect_trivia(children);
      if (take_required(children, Tk::OpEq)) {
        collect_trivia(children);
        push_required(children, parse_expression(0), "expression");
      }
    }
  }
  collect_trivia(children);
  take_required(children, Tk::OpRParen);
  return finish_node(K::Aggregate, std::move(children));
}

// The next token is taken as the keyword without a check, so call this only at BIND, as
// parse_group_element does. The result is empty only at the end of the text.
OptNode SparqlParser::parse_bind() {
  Children children;
  collect_trivia(children);
  if (!peek_kind()) return std::nullopt;
  bump_into(children);  // BIND
  collect_trivia(children);
  // Without "(" nothing more is consumed, and the BindPattern holds just the keyword and its
  // trivia.
  if (take_required(children, Tk::OpLParen)) {
    push_required(children, parse_expression(0), "expression");
    take_required(children, Tk::As);
    if (at(Tk::Variable)) {
      take(children);
    } else {
      // A missing variable is reported without consuming a token, so a ")" standing in its place
      // still closes the element.
      require("variable");
    }
    take_required(children, Tk::OpRParen);
  }
  return finish_node(K::BindPattern, std::move(children));
}

}  // namespace zinq::parse_sparql::detail
