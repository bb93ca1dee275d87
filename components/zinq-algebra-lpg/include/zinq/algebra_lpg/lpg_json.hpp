// A JSON rendering of the property-graph query model: one line, keys in a fixed order, absent
// optional fields left out. With spans off, two queries that differ only in where their parts
// stand in the text render the same, which is how a Cypher and a GQL query are compared.
#pragma once

#include <string>

#include <zinq/algebra_lpg/lpg_query.hpp>

namespace zinq::algebra_lpg {

enum class LpgJsonSpans : bool { Omit = false, Include = true };

[[nodiscard]] std::string lpg_query_json(const LpgQuery& query,
                                         LpgJsonSpans spans = LpgJsonSpans::Include);
[[nodiscard]] std::string lpg_expr_json(const LpgExpr& expr,
                                        LpgJsonSpans spans = LpgJsonSpans::Include);
[[nodiscard]] std::string lpg_match_json(const LpgMatchClause& match,
                                         LpgJsonSpans spans = LpgJsonSpans::Include);

}  // namespace zinq::algebra_lpg
