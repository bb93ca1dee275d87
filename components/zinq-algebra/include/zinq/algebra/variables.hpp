// The variables that occur in an operator tree or an expression, as the optimiser's filter
// placement needs them: which names occur, not which a solution binds. Each kind contributes
// its own fields: a Project its list and its whole input, a Group its keys and aggregate
// variables but not its input, an Order nothing of its conditions, a Values its variable list,
// a term only when it is a variable (not the variables inside a quoted triple or a list).
#pragma once

#include <string>
#include <unordered_set>

#include <zinq/algebra/algebra.hpp>

namespace zinq::algebra {

// Variable names without "?".
using VariableSet = std::unordered_set<std::string>;

void collect_pattern_variables(const AlgebraOp& op, VariableSet& out);
void collect_expression_variables(const Expression& expression, VariableSet& out);

}  // namespace zinq::algebra
