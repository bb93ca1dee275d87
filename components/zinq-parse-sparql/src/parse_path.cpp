// Property paths: alternatives "|", sequences "/", inverses "^", the modifiers "?" "*" "+",
// negated property sets "!" and groups in parentheses. A verb without path syntax comes back
// as its plain term node; a PropertyPath node stands only where path syntax was written.
#include "sparql_parser.hpp"

#include <utility>

namespace zinq::parse_sparql::detail {

OptNode SparqlParser::parse_path() {
  Nesting nesting(*this);
  if (!nesting.enter()) return std::nullopt;
  return parse_path_level(Tk::OpPipe, &SparqlParser::parse_path_sequence);
}

OptNode SparqlParser::parse_path_sequence() {
  return parse_path_level(Tk::OpSlash, &SparqlParser::parse_path_elt_or_inverse);
}

// One level of a binary path operator: operands joined by `separator`, all flat in one node.
// The node lowers to a chain nested one level per separator, so each separator counts against
// the nesting cap: a chain of a hundred thousand steps gets the depth error, not a tree that
// deep.
OptNode SparqlParser::parse_path_level(Tk separator, OptNode (SparqlParser::*operand)()) {
  OptNode first = (this->*operand)();
  if (!first || !at(separator)) return first;
  Nesting nesting(*this);
  Children children;
  children.push_back(std::move(*first));
  while (at(separator)) {
    if (!nesting.enter()) break;
    take(children);
    collect_trivia(children);
    push_required(children, (this->*operand)(), "path");
  }
  return finish_node(K::PropertyPath, std::move(children));
}

OptNode SparqlParser::parse_path_elt_or_inverse() {
  if (!at(Tk::OpCaret)) return parse_path_primary();
  Children children;
  take(children);
  collect_trivia(children);
  push_required(children, parse_path_primary(), "path");
  return finish_node(K::PropertyPath, std::move(children));
}

OptNode SparqlParser::parse_path_primary() {
  const auto modifier_next = [this] {
    const std::optional<Tk> next = peek_kind();
    return next && is_path_modifier(*next);
  };
  const std::optional<Tk> kind = peek_kind();
  Children children;
  OptNode primary;
  if (kind == Tk::A) {
    take(children);
    primary = finish_node(K::RdfType, std::move(children));
  } else if (kind && is_iri_like(*kind)) {
    primary = parse_iri();
  } else if (kind == Tk::OpBang) {
    collect_trivia(children);
    primary = parse_negated_property_set(std::move(children));
  } else if (kind == Tk::OpLParen) {
    take(children);
    collect_trivia(children);
    push_required(children, parse_path(), "path");
    collect_trivia(children);
    take_required(children, Tk::OpRParen);
    // A group takes its own modifier inside its node, and may take a second one below.
    if (modifier_next()) take(children);
    primary = finish_node(K::PropertyPath, std::move(children));
  } else {
    return std::nullopt;
  }
  if (!primary || !modifier_next()) return primary;
  Children modified;
  modified.push_back(std::move(*primary));
  take(modified);
  return finish_node(K::PropertyPath, std::move(modified));
}

SyntaxNode SparqlParser::parse_negated_property_set(Children&& leading) {
  Children children = std::move(leading);
  bump_into(children);  // !
  collect_trivia(children);
  const auto member_starts = [this] {
    const std::optional<Tk> kind = peek_kind();
    return kind && (is_iri_like(*kind) || *kind == Tk::A || *kind == Tk::OpCaret);
  };
  if (!at(Tk::OpLParen)) {
    if (member_starts()) {
      parse_path_one_in_property_set(children);
    } else {
      require("IRI or 'a'");
    }
    return finish_node(K::PropertyPath, std::move(children));
  }
  bump_into(children);  // (
  for (;;) {
    collect_trivia(children);
    if (at(Tk::OpRParen)) {
      bump_into(children);
      break;
    }
    if (member_starts()) {
      parse_path_one_in_property_set(children);
    } else if (!at(Tk::OpPipe)) {
      require("')'");
      break;
    }
    collect_trivia(children);
    if (at(Tk::OpPipe)) bump_into(children);
  }
  return finish_node(K::PropertyPath, std::move(children));
}

void SparqlParser::parse_path_one_in_property_set(Children& into) {
  if (at(Tk::OpCaret)) {
    take(into);
    collect_trivia(into);
  }
  if (OptNode iri = parse_iri()) {
    into.push_back(std::move(*iri));
  } else if (at(Tk::A)) {
    take(into);
  } else {
    require("IRI or 'a'");
  }
}

}  // namespace zinq::parse_sparql::detail
