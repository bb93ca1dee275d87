// translate_sparql_statement: the third stage of the SPARQL front end. It turns a statement of
// the statement model into the query algebra (zinq/algebra/algebra.hpp): every IRI resolved and
// validated (prefixed names against the statement's PREFIX declarations, then the caller's
// mappings), literals typed, and one operator tree built for the statement.
//
// Where the algebra must carry something the text does not name, the translation makes up
// variables whose names no query can write (algebra::is_generated_variable): blank nodes of a
// pattern, aggregates outside a plain (AGGREGATE(...) AS ?v) item, and GROUP BY expressions.
//
// Errors are tokenizer::ParseError values: InvalidIri for an IRI or prefixed name that does not
// resolve (and the misuse of BOUND), UnexpectedToken (line 0, column 0, the byte offset of the
// construct) for what the algebra cannot hold. The first error ends the translation.
//
// Pure: the statement is only read; any number of statements may be translated at once.
#pragma once

#include <expected>
#include <vector>

#include <zinq/algebra/algebra.hpp>
#include <zinq/parse_sparql/model/statement.hpp>
#include <zinq/tokenizer/parse_error.hpp>

namespace zinq::parse_sparql {

[[nodiscard]] std::expected<algebra::AlgebraStatement, tokenizer::ParseError>
translate_sparql_statement(const model::SparqlStatement& statement,
                           const std::vector<algebra::PrefixMapping>& caller_prefixes);

}  // namespace zinq::parse_sparql
