// WHERE clauses and group graph patterns: the braces, the elements between them, the "."
// separators and the recovery after a token that begins no element.
#include "sparql_parser.hpp"

#include <utility>

#include <zinq/tokenizer/sparql_token_set.hpp>

namespace zinq::parse_sparql::detail {

OptNode SparqlParser::parse_where_clause() {
  const bool written = at(Tk::Where);
  // Without WHERE and "{" nothing is read and nothing recorded: the caller reports the missing
  // clause.
  if (!written && !at(Tk::OpLBrace)) return std::nullopt;
  Children children;
  if (written) take(children);
  if (at(Tk::OpLBrace)) {
    if (OptNode group = parse_group_graph_pattern()) {
      children.push_back(std::move(*group));
      return finish_node(K::WhereClause, std::move(children));
    }
    // The group has recorded its errors. What it read stays read, so that no enclosing
    // production reads those tokens a second time.
  }
  if (written) record_expected("'{' after WHERE");
  return std::nullopt;
}

OptNode SparqlParser::parse_group_graph_pattern() {
  Nesting nesting(*this);
  if (!nesting.enter()) return std::nullopt;
  Children group;
  collect_trivia(group);
  if (!at(Tk::OpLBrace)) {
    (void)expect_token(Tk::OpLBrace);
    return std::nullopt;
  }
  bump_into(group);
  for (;;) {
    collect_trivia(group);
    const std::optional<Tk> kind = peek_kind();
    if (!kind || *kind == Tk::OpRBrace) break;
    parse_group_element(*kind, group);
  }
  collect_trivia(group);
  if (!at(Tk::OpRBrace)) {
    // The loop ends only at "}" or at the end of the text: what was read inside is dropped.
    (void)expect_token(Tk::OpRBrace);
    return std::nullopt;
  }
  bump_into(group);
  return finish_node(K::GroupGraphPattern, std::move(group));
}

void SparqlParser::parse_group_element(Tk kind, Children& group) {
  switch (kind) {
    case Tk::OpLBrace:
      if (OptNode nested = parse_group_graph_pattern()) {
        group.push_back(parse_union_tail(std::move(*nested)));
      }
      return;
    case Tk::Select: {
      Children sub_select;
      sub_select.push_back(parse_select_query());
      group.push_back(finish_node(K::SubSelect, std::move(sub_select)));
      return;
    }
    case Tk::Optional:
      group.push_back(parse_keyword_group(K::OptionalPattern));
      return;
    case Tk::Minus:
      group.push_back(parse_keyword_group(K::MinusPattern));
      return;
    case Tk::Lateral:
      group.push_back(parse_keyword_group(K::LateralPattern));
      return;
    case Tk::Graph:
      group.push_back(parse_keyword_group(K::GraphPattern));
      return;
    case Tk::Service:
      group.push_back(parse_keyword_group(K::ServicePattern));
      return;
    case Tk::Branch:
      group.push_back(parse_keyword_group(K::BranchPattern));
      return;
    case Tk::History:
      group.push_back(parse_keyword_group(K::HistoryPattern));
      return;
    case Tk::Delta:
      group.push_back(parse_delta_pattern());
      return;
    case Tk::Filter:
      group.push_back(parse_filter());
      return;
    case Tk::Bind:
      push_child(group, parse_bind());
      return;
    case Tk::Values:
      group.push_back(parse_values());
      return;
    case Tk::OpDot:
      bump_into(group);
      return;
    default:
      break;
  }
  if (is_triple_start(kind)) {
    parse_basic_graph_pattern(group);
  } else {
    // A stray UNION lands here too: kept as a leaf it would silently join what it meant to
    // unite (OPTIONAL {..} UNION {..}).
    recover_at_token(group);
  }
}

SyntaxNode SparqlParser::parse_keyword_group(SparqlSyntaxKind kind) {
  Children children;
  take(children);  // the keyword
  if (kind == K::ServicePattern && at(Tk::Silent)) take(children);
  if (kind == K::GraphPattern || kind == K::ServicePattern) {
    push_required(children, parse_term(),
                  kind == K::GraphPattern ? "graph name" : "service endpoint");
  }
  if (kind == K::BranchPattern || kind == K::HistoryPattern) {
    const std::optional<Tk> next = peek_kind();
    if (next && is_short_string(*next)) take(children);
  }
  push_child(children, parse_group_graph_pattern());
  return finish_node(kind, std::move(children));
}

SyntaxNode SparqlParser::parse_delta_pattern() {
  Children children;
  take(children);  // DELTA
  collect_trivia(children);
  for (const Tk bound : {Tk::From, Tk::To}) {
    collect_trivia(children);
    if (!at(bound)) continue;
    bump_into(children);
    collect_trivia(children);
    const std::optional<Tk> next = peek_kind();
    if (next && is_short_string(*next)) {
      bump_into(children);
    } else {
      require("branch name");
    }
  }
  collect_trivia(children);
  push_child(children, parse_group_graph_pattern());
  return finish_node(K::DeltaPattern, std::move(children));
}

SyntaxNode SparqlParser::parse_filter() {
  Children children;
  take(children);  // FILTER
  collect_trivia(children);
  const bool bracketed = at(Tk::OpLParen);
  if (bracketed) bump_into(children);
  push_required(children, parse_expression(0), "expression");
  if (bracketed) take_required(children, Tk::OpRParen);
  return finish_node(K::FilterPattern, std::move(children));
}

SyntaxNode SparqlParser::parse_union_tail(SyntaxNode first) {
  if (!at(Tk::Union)) return first;
  Children alternatives;
  alternatives.push_back(std::move(first));
  while (at(Tk::Union)) {
    take(alternatives);
    push_child(alternatives, parse_group_graph_pattern());
  }
  return finish_node(K::UnionPattern, std::move(alternatives));
}

void SparqlParser::parse_basic_graph_pattern(Children& group) {
  OptNode first = parse_triples_same_subject();
  if (!first) {
    recover_at_token(group);  // "(": collections are not part of the grammar
    return;
  }
  Children triples;
  triples.push_back(std::move(*first));
  const auto triple_next = [this] {
    const std::optional<Tk> next = peek_kind();
    return next && is_triple_start(*next);
  };
  for (;;) {
    if (!at(Tk::OpDot)) {
      // Two triples with nothing between them: the "." that joins them is required.
      if (triple_next()) require("'.'");
      break;
    }
    take(triples);
    collect_trivia(triples);
    if (!triple_next()) break;
    push_child(triples, parse_triples_same_subject());
  }
  group.push_back(parse_union_tail(finish_node(K::BasicGraphPattern, std::move(triples))));
}

void SparqlParser::recover_at_token(Children& group) {
  record_expected("triple pattern or keyword");
  if (OptNode leaf = bump_leaf()) {
    leaf->kind = K::Error;
    group.push_back(std::move(*leaf));
  }
}

}  // namespace zinq::parse_sparql::detail
