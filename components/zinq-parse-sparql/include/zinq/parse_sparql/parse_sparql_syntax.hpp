// parse_sparql_syntax: the first stage of the SPARQL front end. Reads one SPARQL text by
// recursive descent into a syntax tree that keeps every token (see SyntaxNode), or returns the
// syntax errors it found.
//
// Errors: a text that does not lex returns the tokenizer's error unchanged. Otherwise the parser
// records every syntax error it meets, recovering inside groups so that one text can report
// several, and returns one UnexpectedToken or UnexpectedEof alone, or a Multiple of them in the
// order found (capped at tokenizer::kMaxListedErrors, closed by a TooManyErrors that counts the
// rest). The parser is strict: a token left after the complete statement, and a missing required
// token (an object, an operand, AS, a closing bracket), are errors. Nesting deeper than
// kMaxNestingDepth levels is refused with one error, so no text can exhaust the stack.
//
// Pure: keeps nothing between calls and may run on any number of threads at once. The caller
// owns the returned tree, which does not borrow `text`. Linear in the length of the text.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include <zinq/parse_sparql/syntax_node.hpp>
#include <zinq/tokenizer/parse_error.hpp>
#include <zinq/tokenizer/sparql_token_set.hpp>

namespace zinq::parse_sparql {

// Levels of nesting the parser accepts: groups, sub-selects, parentheses, unary and binary
// operators, argument lists, path groups, blank-node property lists, triple terms, annotations.
inline constexpr std::size_t kMaxNestingDepth = 256;

// What the depth error expects, as in "... found '{', expected at most 256 levels of nesting".
inline constexpr std::string_view kNestingExpected = "at most 256 levels of nesting";

// The display text of a token kind, as errors quote it ("'SELECT'", "prefix namespace").
using tokenizer::sparql_token_description;

// The root of the tree, of kind Root, or the error(s) as described above.
[[nodiscard]] std::expected<SyntaxNode, tokenizer::ParseError> parse_sparql_syntax(
    std::string_view text);

}  // namespace zinq::parse_sparql
