// Evaluation of algebra expressions against one solution. Every failure (an unbound variable, a
// type error, a division by zero, an overflow, an unknown function) is "no value": an empty
// std::optional. Evaluation never throws and never writes to the solution.
#pragma once

#include <cstdint>
#include <optional>

#include <zinq/algebra/algebra.hpp>
#include <zinq/executor/solution.hpp>
#include <zinq/executor/values.hpp>

namespace zinq::runtime {
class CancellationToken;
}  // namespace zinq::runtime

namespace zinq::executor {

class FunctionState;
struct QueryMemory;

// Decides EXISTS and NOT EXISTS nodes for one solution. The operators that evaluate graph
// patterns provide it; the expression evaluator only asks.
class ExistsOracle {
 public:
  virtual ~ExistsOracle() = default;
  // Whether the node's pattern has a solution compatible with `solution` (before negation);
  // absent when it cannot be decided.
  virtual std::optional<bool> pattern_exists(const algebra::Exists& node,
                                             const Solution& solution) = 0;
};

struct EvalContext {
  // Without an oracle an EXISTS node gives no value.
  ExistsOracle* exists = nullptr;
  // The per-query state of the built-ins (compiled patterns, blank-node salt); without one the
  // calling thread's own state serves.
  FunctionState* functions = nullptr;
  // The query's memory meter and budget: a built-in that would build a value the budget
  // cannot hold (CONCAT, REPLACE, case mapping, ENCODE_FOR_URI) builds nothing, gives no value
  // and marks the meter exceeded, which the operator turns into the budget's error.
  QueryMemory* memory = nullptr;
  std::uint64_t max_bytes = 0;
  // The query's cancellation: a long built-in (REPLACE over many matches) stops and gives no
  // value once it is set.
  const runtime::CancellationToken* cancel = nullptr;
  // The solution's place in the list an operator extends: with the query's meter, it names
  // the solution for BNODE(text), which gives one blank node per text within one solution and
  // another in every other (successive BINDs over the same list see the same places).
  std::uint64_t row = 0;
};

[[nodiscard]] std::optional<TermPattern> evaluate_expression(const algebra::Expression& expression,
                                                            const Solution& solution,
                                                            const EvalContext& context = {});

// The effective boolean value of the expression's result; no value is false.
[[nodiscard]] bool filter_passes(const algebra::Expression& expression, const Solution& solution,
                                 const EvalContext& context = {});

}  // namespace zinq::executor
