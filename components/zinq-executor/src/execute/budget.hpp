// The row and memory budget of one solution list being built.
#pragma once

#include <string>

#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/executor/execute.hpp>

namespace zinq::executor {

// The bytes a solution holds, roughly: its own size, each binding's entry, name and texts.
[[nodiscard]] std::uint64_t estimated_solution_bytes(const Solution& solution);

// Checks a growing list against the budget: the row count at every append, the memory estimate
// (the rows times the size of the latest row) every 1024 appends.
class BudgetMeter {
 public:
  explicit BudgetMeter(const QueryBudget& budget) : budget_(budget) {}

  [[nodiscard]] ExecResult<void> charge(const SolutionList& list) {
    if (list.empty()) return {};
    return charge_rows(list.size(), list.back());
  }

  // The same for a list that is handed on as it grows rather than kept: `rows` made so far,
  // the latest of them `latest`.
  [[nodiscard]] ExecResult<void> charge_rows(std::size_t rows, const Solution& latest) {
    if (rows > budget_.max_rows) {
      return std::unexpected(core::SystemError(core::QueryErrorKind::Execution{
          "query exceeds its row budget of " + std::to_string(budget_.max_rows) + " solutions"}));
    }
    if (rows - checked_ < 1024) return {};
    checked_ = rows;
    const std::uint64_t bytes = rows * estimated_solution_bytes(latest);
    if (bytes > budget_.max_bytes) {
      return std::unexpected(core::SystemError(core::QueryErrorKind::Execution{
          "query exceeds its memory budget of " + std::to_string(budget_.max_bytes) + " bytes"}));
    }
    return {};
  }

 private:
  const QueryBudget& budget_;
  std::size_t checked_ = 0;
};

}  // namespace zinq::executor
