// The GQL front end's entry: statement text in, property-graph query model out.
//
// `parse_gql` parses (gql_syntax.hpp), lowers the tree and releases it; a failure of either stage
// is returned as the display text of its ParseError with nothing added. The lowering stops at the
// first error; its positions are line 1, column 1 with the byte offset of the node concerned.
// Numbers outside their range, malformed string escapes and nesting deeper than 256 levels are
// errors. Pure: safe on any number of threads at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <zinq/algebra_lpg/lpg_query.hpp>
#include <zinq/parse_gql/gql_syntax.hpp>
#include <zinq/tokenizer/parse_error.hpp>

namespace zinq::parse_gql {

[[nodiscard]] std::expected<algebra_lpg::LpgQuery, tokenizer::ParseError> lower_gql_syntax(
    const GqlSyntaxNode& root);

[[nodiscard]] std::expected<algebra_lpg::LpgQuery, std::string> parse_gql(std::string_view text);

}  // namespace zinq::parse_gql
