// What stands in front of a statement besides BASE and PREFIX (VERSION declarations and the
// pragmas BRANCH, COMMIT, ASOF, EXPLAIN), and the query forms other than SELECT: CONSTRUCT,
// DESCRIBE, ASK and JSON.
#include "sparql_parser.hpp"

#include <utility>

namespace zinq::parse_sparql::detail {

SyntaxNode SparqlParser::parse_version_decl() {
  Children children;
  take(children);  // VERSION
  collect_trivia(children);
  const std::optional<Tk> next = peek_kind();
  if (next && (is_short_string(*next) || *next == Tk::Integer || *next == Tk::Decimal)) {
    bump_into(children);
  }
  return finish_node(K::VersionDecl, std::move(children));
}

bool SparqlParser::at_pragma() const {
  const std::optional<Tk> kind = peek_kind();
  if (!kind) return false;
  if (*kind == Tk::Asof || *kind == Tk::Commit || *kind == Tk::Explain) return true;
  if (*kind != Tk::Branch) return false;
  const std::optional<Tk> second = peek_second_kind();
  return second && is_short_string(*second);
}

SyntaxNode SparqlParser::parse_pragma() {
  Children children;
  take(children);  // the keyword
  collect_trivia(children);
  std::optional<Tk> next = peek_kind();
  if (next && is_short_string(*next)) bump_into(children);
  if (at(Tk::Message) || at(Tk::Author)) {
    take(children);
    collect_trivia(children);
    next = peek_kind();
    if (next && (is_short_string(*next) || *next == Tk::IriRef)) bump_into(children);
  }
  return finish_node(K::Pragma, std::move(children));
}

SyntaxNode SparqlParser::parse_ask_query() {
  Children query;
  take(query);  // ASK
  parse_dataset_clauses(query);
  if (OptNode where = parse_where_clause()) {
    query.push_back(std::move(*where));
  } else {
    require("WHERE clause or '{'");
  }
  return finish_node(K::AskQuery, std::move(query));
}

SyntaxNode SparqlParser::parse_construct_query() {
  Children query;
  take(query);  // CONSTRUCT
  // The template is a full group pattern here; the lowering decides what it may hold. Without
  // one (CONSTRUCT WHERE { ... }), the pattern is the template too.
  const bool short_form = at(Tk::Where) || at(Tk::From);
  if (!short_form) push_child(query, parse_group_graph_pattern());
  parse_dataset_clauses(query);
  if (short_form && !at(Tk::Where)) {
    require("WHERE");
  } else if (OptNode where = parse_where_clause()) {
    query.push_back(std::move(*where));
  } else {
    require("WHERE clause or '{'");
  }
  parse_solution_modifiers(query);
  return finish_node(K::ConstructQuery, std::move(query));
}

SyntaxNode SparqlParser::parse_describe_query() {
  Children query;
  take(query);  // DESCRIBE
  collect_trivia(query);
  if (at(Tk::OpStar)) {
    bump_into(query);
  } else {
    const auto target_next = [this] {
      const std::optional<Tk> kind = peek_kind();
      return kind &&
             (*kind == Tk::IriRef || *kind == Tk::PrefixedName || *kind == Tk::Variable);
    };
    // DESCRIBE with nothing to describe would answer an empty graph for a typo.
    if (!target_next()) require("IRI, variable or '*' after DESCRIBE");
    while (target_next()) {
      collect_trivia(query);
      push_child(query, parse_term());
    }
  }
  parse_dataset_clauses(query);
  if (at(Tk::Where) || at(Tk::OpLBrace)) push_child(query, parse_where_clause());
  parse_solution_modifiers(query);
  return finish_node(K::DescribeQuery, std::move(query));
}

SyntaxNode SparqlParser::parse_json_query() {
  Children query;
  take(query);  // JSON
  collect_trivia(query);
  if (at(Tk::OpLBrace)) {
    // The template is kept as a flat run of tokens up to the brace that closes it.
    std::size_t depth = 0;
    do {
      if (at(Tk::OpLBrace)) ++depth;
      if (at(Tk::OpRBrace)) --depth;
      take(query);
    } while (depth > 0 && peek_kind());
  }
  push_child(query, parse_where_clause());
  return finish_node(K::JsonQuery, std::move(query));
}

}  // namespace zinq::parse_sparql::detail
