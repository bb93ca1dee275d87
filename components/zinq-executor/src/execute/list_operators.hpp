// The bodies of the combining and modifying operators, called by the interpreter's dispatch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/executor/execute.hpp>

namespace zinq::executor {

// Whether `evaluate_list_operator` evaluates operators of this kind.
[[nodiscard]] bool is_list_operator(const algebra::AlgebraOp& op);
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> evaluate_list_operator(
    const algebra::AlgebraOp& op, const ExecutionContext& context);

// The same bodies over operands evaluated by the caller.
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> join_solution_lists(
    const SolutionList& left, const SolutionList& right, const ExecutionContext& context);
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> left_join_solution_lists(
    const SolutionList& left, const SolutionList& right,
    const std::optional<algebra::Expression>& expression, const ExecutionContext& context);
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> minus_solution_lists(
    SolutionList left, const SolutionList& right, const ExecutionContext& context);
// A join whose operands make a pattern join (zinq/algebra/pattern_join.hpp), given as
// `algebra::join_operands` lists them: each part after the first evaluated for the values the
// parts before it found.
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> evaluate_pattern_join(
    const std::vector<const algebra::AlgebraOp*>& operands, const ExecutionContext& context);
// Filter, Extend, Project, Distinct, Order or Slice over the given input solutions.
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> apply_list_operator(
    const algebra::AlgebraOp& op, SolutionList input, const ExecutionContext& context);

// The rows of a VALUES block, one solution each; an undefined cell leaves its variable unbound.
[[nodiscard]] SolutionList values_solutions(const algebra::Values& values);

// Whether EXISTS or NOT EXISTS occurs anywhere in the expression.
[[nodiscard]] bool expression_has_exists(const algebra::Expression& expression);

// BIND: each solution extended by the expression's value; one without a value stays unchanged.
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> extend_list(
    SolutionList input, const algebra::Extend& extend, const ExecutionContext& context);
// Each solution reduced to the listed variables.
[[nodiscard]] SolutionList project_list(const SolutionList& input,
                                        const std::vector<std::string>& variables);

// Each solution once, where it first occurs, in input order.
[[nodiscard]] SolutionList distinct_solutions(SolutionList input);

// The shortcuts of a Slice with a limit. Each answers no list when the plan is not of its shape
// (then the Slice evaluates its input in full), and otherwise exactly the solutions, in the same
// order, that the full evaluation would put first.
//
// A single triple pattern that no index narrows, under Graph, Extend and Project wrappers: the
// first `k` solutions, scanning blocks only until that many matched.
[[nodiscard]] asio::awaitable<ExecResult<std::optional<SolutionList>>> try_evaluate_limited(
    const algebra::AlgebraOp& op, const ExecutionContext& context, std::uint64_t k);
// The same shape under an ORDER BY: the first `k` solutions in ORDER BY order, holding no more
// than `k` of them during the scan.
[[nodiscard]] asio::awaitable<ExecResult<std::optional<SolutionList>>> top_k_stored_quads(
    const algebra::AlgebraOp& op, const std::vector<algebra::OrderCondition>& conditions,
    std::uint64_t k, const ExecutionContext& context);

}  // namespace zinq::executor
