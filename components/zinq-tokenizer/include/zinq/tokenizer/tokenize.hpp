// tokenize: runs one token set over a whole text.
//
// Returns every token in order, trivia included (so the token texts concatenate back to the
// input), or the lexical errors: one UnexpectedCharacter alone, or a Multiple of them in the
// order found. Never tokens and errors together. The list of a Multiple is capped at
// kMaxListedErrors; past that it ends with one TooManyErrors that counts the rest.
//
// Linear in the length of the text. The tokens view `text` and live no longer than it. Pure:
// safe on any number of threads at once. Instantiated for SparqlTokenSet, CypherTokenSet and
// GqlTokenSet.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include <zinq/tokenizer/parse_error.hpp>
#include <zinq/tokenizer/token.hpp>

namespace zinq::tokenizer {

inline constexpr std::size_t kMaxListedErrors = 100;

template <TokenSet Set>
using TokenList = std::vector<Token<typename Set::Kind>>;

template <TokenSet Set>
[[nodiscard]] std::expected<TokenList<Set>, ParseError> tokenize(std::string_view text);

}  // namespace zinq::tokenizer
