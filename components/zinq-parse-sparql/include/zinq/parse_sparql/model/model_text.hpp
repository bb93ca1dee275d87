// Text forms of the statement model, for golden tests, diagnostics and tools: one line of
// nested forms without spans, as `Ask(where=Group(Triples((?s <urn:p> "1"^^xsd:integer))))`.
// IRIs print as <value> or prefix:local, variables as ?name, labelled blank nodes as _:label,
// bracketed ones as [n], strings quoted with `"` and `\` escaped.
#pragma once

#include <string>

#include <zinq/parse_sparql/model/statement.hpp>

namespace zinq::parse_sparql::model {

[[nodiscard]] std::string statement_text(const SparqlStatement& statement);
[[nodiscard]] std::string group_text(const GroupPattern& group);
[[nodiscard]] std::string expression_text(const SparqlExpression& expression);
[[nodiscard]] std::string path_text(const SparqlPath& path);
[[nodiscard]] std::string term_text(const SparqlTerm& term);

}  // namespace zinq::parse_sparql::model
