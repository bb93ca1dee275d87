// parse_sparql: the entry through which the node turns one SPARQL text into a statement of the
// statement model (zinq/parse_sparql/model/statement.hpp): the parser builds the syntax tree,
// the lowering turns it into the model, and the tree is dropped.
//
// Errors come back as one text: the display text of the first stage's ParseError and nothing
// else ("unexpected token at line 1, column 1: found 'OPTIONAL', expected query or update
// keyword"; "2 parse error(s)" when the parser found several). Errors of the lowering carry line
// 0, column 0, since it works on the tree without the text.
//
// Pure: keeps nothing between calls; any number of texts may be parsed at once on any threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <zinq/parse_sparql/model/statement.hpp>
#include <zinq/parse_sparql/syntax_node.hpp>
#include <zinq/tokenizer/parse_error.hpp>

namespace zinq::parse_sparql {

[[nodiscard]] std::expected<model::SparqlStatement, std::string> parse_sparql(
    std::string_view text);

// The second stage alone: the statement of a tree that parse_sparql_syntax returned, or the
// first error met. It refuses a root of another kind and a JSON query (which has no
// counterpart in the model).
[[nodiscard]] std::expected<model::SparqlStatement, tokenizer::ParseError> lower_sparql_syntax(
    const SyntaxNode& root);

}  // namespace zinq::parse_sparql
