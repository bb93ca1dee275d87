// Everything of the tokenizer component: tokenize, the three token sets, source positions and
// the parse error of the text front ends.
#pragma once

#include <zinq/tokenizer/cypher_token_set.hpp>
#include <zinq/tokenizer/gql_token_set.hpp>
#include <zinq/tokenizer/parse_error.hpp>
#include <zinq/tokenizer/source_position.hpp>
#include <zinq/tokenizer/sparql_token_set.hpp>
#include <zinq/tokenizer/token.hpp>
#include <zinq/tokenizer/tokenize.hpp>
