// The bodies of the combining and modifying operators, called by the interpreter's dispatch.
#pragma once

#include <asio/awaitable.hpp>

#include <zinq/executor/execute.hpp>

namespace zinq::executor {

// Whether `evaluate_list_operator` evaluates operators of this kind.
[[nodiscard]] bool is_list_operator(const algebra::AlgebraOp& op);
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> evaluate_list_operator(
    const algebra::AlgebraOp& op, const ExecutionContext& context);

}  // namespace zinq::executor
