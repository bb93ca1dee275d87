// The bodies of the combining and modifying operators, called by the interpreter's dispatch.
#pragma once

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
// Filter, Extend, Project, Distinct, Order or Slice over the given input solutions.
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> apply_list_operator(
    const algebra::AlgebraOp& op, SolutionList input, const ExecutionContext& context);

}  // namespace zinq::executor
