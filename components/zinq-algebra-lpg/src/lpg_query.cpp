/*
 * Supplies the deleter for match clauses and the span lookup over the expression alternatives,
 * each of which must carry a span.
 */
#include <zinq/algebra_lpg/lpg_query.hpp>

namespace zinq::algebra_lpg {

void LpgMatchClauseDeleter::operator()(LpgMatchClause* clause) const noexcept { delete clause; }

TextSpan LpgExpr::span() const {
  return std::visit([](const auto& v) { return v.span; }, value);
}

}  // namespace zinq::algebra_lpg
