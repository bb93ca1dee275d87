// The row and memory budget of one query, charged by the solution lists it builds.
#pragma once

#include <optional>
#include <string>

#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/executor/execute.hpp>

namespace zinq::executor {

// The bytes a solution holds, roughly as the allocator sees them: its own size, each binding's
// entry, and every heap block of its names and texts with the allocator's overhead.
[[nodiscard]] std::uint64_t estimated_solution_bytes(const Solution& solution);
// The heap bytes a term holds beyond its own size.
[[nodiscard]] std::uint64_t estimated_term_heap_bytes(const algebra::TermPattern& term);
// A list of solutions as a whole: its buffer and its rows, the rows' size taken from a sample.
[[nodiscard]] std::uint64_t estimated_list_bytes(const SolutionList& list);

[[nodiscard]] inline core::SystemError memory_budget_error(const QueryBudget& budget) {
  return core::SystemError(core::QueryErrorKind::Execution{
      "query exceeds its memory budget of " + std::to_string(budget.max_bytes) + " bytes"});
}

[[nodiscard]] inline core::SystemError node_memory_error(const NodeQueryMemory& node) {
  return core::SystemError(core::QueryErrorKind::Execution{
      "the node's running queries would hold more than their memory limit of " +
      std::to_string(node.max_bytes) + " bytes"});
}

// The query's own budget first, then the node's; none when both hold.
[[nodiscard]] inline std::optional<core::SystemError> memory_over(const QueryMemory& memory,
                                                                  const QueryBudget& budget) {
  if (memory.held.load() > budget.max_bytes || memory.exceeded.load()) {
    return memory_budget_error(budget);
  }
  if (memory.over_node_limit()) return node_memory_error(*memory.node);
  return std::nullopt;
}

// Checks a growing list against the budget: the row count at every append; the memory estimate
// (the rows times the size of the latest row) at the first appends and every 64 after. The bytes
// are charged to the query's meter, so lists the query holds at once count together; the
// evaluation of an operator settles the meter to its output once its inputs are gone.
class BudgetMeter {
 public:
  explicit BudgetMeter(const ExecutionContext& context)
      : budget_(context.budget), memory_(*context.memory) {}

  [[nodiscard]] ExecResult<void> charge(const SolutionList& list) {
    if (list.empty()) return {};
    return charge_rows(list.size(), list.back(), list.capacity());
  }

  // The same for a list that is handed on as it grows rather than kept: `rows` made so far,
  // the latest of them `latest`.
  [[nodiscard]] ExecResult<void> charge_rows(std::size_t rows, const Solution& latest,
                                             std::size_t capacity = 0) {
    if (rows > budget_.max_rows) {
      return std::unexpected(core::SystemError(core::QueryErrorKind::Execution{
          "query exceeds its row budget of " + std::to_string(budget_.max_rows) + " solutions"}));
    }
    if (rows > 64 && rows - checked_ < 64) return {};
    checked_ = rows;
    const std::uint64_t row_bytes = estimated_solution_bytes(latest);
    const std::uint64_t bytes =
        rows * (row_bytes - sizeof(Solution)) + std::max(rows, capacity) * sizeof(Solution);
    return charge_bytes(bytes);
  }

  // Sets what this list holds to `bytes` and checks the query's total.
  [[nodiscard]] ExecResult<void> charge_bytes(std::uint64_t bytes) {
    if (bytes > charged_) {
      memory_.add(bytes - charged_);
    } else {
      memory_.release(charged_ - bytes);
    }
    charged_ = bytes;
    if (auto over = memory_over(memory_, budget_)) {
      memory_.exceeded.store(true);
      return std::unexpected(std::move(*over));
    }
    return {};
  }

  // Adds `bytes` held beside the list's rows (values built for them).
  [[nodiscard]] ExecResult<void> charge_more(std::uint64_t bytes) {
    return charge_bytes(charged_ + bytes);
  }

 private:
  const QueryBudget& budget_;
  QueryMemory& memory_;
  std::size_t checked_ = 0;
  std::uint64_t charged_ = 0;
};

}  // namespace zinq::executor
