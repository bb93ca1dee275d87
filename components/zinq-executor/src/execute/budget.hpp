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
    if (list.size() > budget_.max_rows) {
      return std::unexpected(core::SystemError(core::QueryErrorKind::Execution{
          "query exceeds its row budget of " + std::to_string(budget_.max_rows) + " solutions"}));
    }
    if (list.empty() || list.size() - checked_ < 1024) return {};
    checked_ = list.size();
    const std::uint64_t bytes = list.size() * estimated_solution_bytes(list.back());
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
