// The declarations in front of a statement that the query productions need (BASE and PREFIX),
// and the FROM / FROM NAMED clauses shared by the query forms.
#include "sparql_parser.hpp"

#include <utility>

namespace zinq::parse_sparql::detail {

OptNode SparqlParser::parse_base_decl() {
  Children children;
  take(children);  // BASE
  collect_trivia(children);
  if (!at(Tk::IriRef)) {
    (void)expect_token(Tk::IriRef);
    return std::nullopt;
  }
  bump_into(children);
  return finish_node(K::BaseDecl, std::move(children));
}

OptNode SparqlParser::parse_prefix_decl() {
  Children children;
  take(children);  // PREFIX
  collect_trivia(children);
  // The namespace is a prefix-namespace token ("ex:", ":"); a prefixed name is another kind.
  if (!at(Tk::PrefixNamespace)) {
    (void)expect_token(Tk::PrefixNamespace);
    return std::nullopt;
  }
  bump_into(children);
  collect_trivia(children);
  if (!at(Tk::IriRef)) {
    (void)expect_token(Tk::IriRef);
    return std::nullopt;
  }
  bump_into(children);
  return finish_node(K::PrefixDecl, std::move(children));
}

void SparqlParser::parse_dataset_clauses(Children& into) {
  while (at(Tk::From)) {
    Children clause;
    take(clause);  // FROM
    collect_trivia(clause);
    if (at(Tk::Named)) {
      bump_into(clause);
      collect_trivia(clause);
    }
    push_required(clause, parse_iri(), "IRI");
    into.push_back(finish_node(K::DatasetClause, std::move(clause)));
  }
}

}  // namespace zinq::parse_sparql::detail
