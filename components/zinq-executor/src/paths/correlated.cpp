// Evaluation under one input solution, for the right side of LATERAL: the input's bindings are
// in force in every pattern below, so a per-row LIMIT or aggregate-free sub-select works per left
// solution. Operators the bindings cannot be threaded through are evaluated on their own and
// joined with the input.
#include <zinq/executor/paths.hpp>

#include <string>

#include <zinq/executor/operators.hpp>

#include "execute/budget.hpp"
#include "execute/list_operators.hpp"

namespace zinq::executor {

namespace {

// The rows compatible with the input, each extended by it.
SolutionList join_rows_with_input(const SolutionList& rows, const Solution& input) {
  SolutionList out;
  for (const Solution& row : rows) {
    if (solutions_compatible(input, row)) out.push_back(merge_solutions(input, row));
  }
  return out;
}

// The operand of the operators that pass their input's solutions on unchanged.
const algebra::AlgebraOp* pass_through_input(const algebra::AlgebraOp& op) {
  return std::visit(
      [](const auto& node) -> const algebra::AlgebraOp* {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, algebra::Graph> || std::is_same_v<T, algebra::Reduced> ||
                      std::is_same_v<T, algebra::Construct> || std::is_same_v<T, algebra::Branch> ||
                      std::is_same_v<T, algebra::Delta> || std::is_same_v<T, algebra::History>) {
          return &*node.input;
        } else {
          return nullptr;
        }
      },
      static_cast<const algebra::AlgebraOp::variant&>(op));
}

// The single operand of the list operators applied over their input.
const algebra::AlgebraOp* list_operand(const algebra::AlgebraOp& op) {
  if (const auto* n = std::get_if<algebra::Filter>(&op)) return &*n->input;
  if (const auto* n = std::get_if<algebra::Extend>(&op)) return &*n->input;
  if (const auto* n = std::get_if<algebra::Project>(&op)) return &*n->input;
  if (const auto* n = std::get_if<algebra::Distinct>(&op)) return &*n->input;
  if (const auto* n = std::get_if<algebra::Order>(&op)) return &*n->input;
  if (const auto* n = std::get_if<algebra::Slice>(&op)) return &*n->input;
  return nullptr;
}

}  // namespace

asio::awaitable<ExecResult<SolutionList>> evaluate_lateral(const algebra::Lateral& lateral,
                                                           const Solution& input,
                                                           const ExecutionContext& context) {
  auto left = co_await evaluate_with_input(*lateral.left, input, context);
  if (!left) co_return left;
  SolutionList out;
  BudgetMeter meter(context);
  for (const Solution& row : *left) {
    auto right = co_await evaluate_with_input(*lateral.right, row, context);
    if (!right) co_return right;
    // A sub-select on the right projects its own variables only: the left row's bindings
    // that it leaves out are still the row's.
    for (const Solution& r : *right) {
      if (solutions_compatible(row, r)) out.push_back(merge_solutions(row, r));
    }
    if (auto over = meter.charge(out); !over) co_return std::unexpected(std::move(over.error()));
  }
  co_return out;
}

asio::awaitable<ExecResult<SolutionList>> evaluate_with_input(const algebra::AlgebraOp& op,
                                                              const Solution& input,
                                                              const ExecutionContext& context) {
  if (const auto* inner = pass_through_input(op)) {
    co_return co_await evaluate_with_input(*inner, input, context);
  }
  if (const auto* bgp = std::get_if<algebra::Bgp>(&op)) {
    co_return co_await evaluate_bgp(SolutionList(1, input), bgp->patterns, context);
  }
  if (std::holds_alternative<algebra::Empty>(op)) co_return SolutionList(1, input);
  if (const auto* values = std::get_if<algebra::Values>(&op)) {
    co_return join_rows_with_input(values_solutions(*values), input);
  }
  if (const auto* path = std::get_if<algebra::Path>(&op)) {
    co_return co_await evaluate_path_operator(*path, input, context);
  }
  if (const auto* lateral = std::get_if<algebra::Lateral>(&op)) {
    co_return co_await evaluate_lateral(*lateral, input, context);
  }
  if (const auto* join = std::get_if<algebra::Join>(&op)) {
    auto left = co_await evaluate_with_input(*join->left, input, context);
    if (!left) co_return left;
    auto right = co_await evaluate_with_input(*join->right, input, context);
    if (!right) co_return right;
    co_return co_await join_solution_lists(*left, *right, context);
  }
  if (const auto* left_join = std::get_if<algebra::LeftJoin>(&op)) {
    auto left = co_await evaluate_with_input(*left_join->left, input, context);
    if (!left) co_return left;
    auto right = co_await evaluate_with_input(*left_join->right, input, context);
    if (!right) co_return right;
    co_return co_await left_join_solution_lists(*left, *right, left_join->expression, context);
  }
  if (const auto* minus = std::get_if<algebra::Minus>(&op)) {
    auto left = co_await evaluate_with_input(*minus->left, input, context);
    if (!left) co_return left;
    auto right = co_await evaluate_with_input(*minus->right, input, context);
    if (!right) co_return right;
    co_return co_await minus_solution_lists(std::move(*left), *right, context);
  }
  if (const auto* union_op = std::get_if<algebra::Union>(&op)) {
    SolutionList out;
    BudgetMeter meter(context);
    for (const auto& branch : union_op->branches) {
      auto part = co_await evaluate_with_input(branch, input, context);
      if (!part) co_return part;
      out.insert(out.end(), std::make_move_iterator(part->begin()),
                 std::make_move_iterator(part->end()));
      if (auto over = meter.charge(out); !over) co_return std::unexpected(std::move(over.error()));
    }
    co_return out;
  }
  if (const auto* operand = list_operand(op)) {
    auto solutions = co_await evaluate_with_input(*operand, input, context);
    if (!solutions) co_return solutions;
    co_return co_await apply_list_operator(op, std::move(*solutions), context);
  }
  // Grouping, DESCRIBE, ASK, variable-length walks, SERVICE and updates: on their own, then
  // joined with the input.
  auto rows = co_await evaluate_operator(op, context);
  if (!rows) co_return rows;
  co_return join_rows_with_input(*rows, input);
}

}  // namespace zinq::executor
