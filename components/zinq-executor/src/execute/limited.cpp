// Shortcuts of a Slice with a limit over one broad triple pattern: the scan of the stored blocks
// stops once the limit is reached, or, under an ORDER BY, keeps only the best k solutions while
// it reads. Both give exactly the solutions, in the same order, that the full evaluation and a
// full sort would put first; tests compare the two.
#include <algorithm>
#include <limits>
#include <vector>

#include <zinq/executor/expression.hpp>
#include <zinq/executor/operators.hpp>

#include "execute/budget.hpp"
#include "execute/candidates_internal.hpp"
#include "execute/list_operators.hpp"
#include "execute/pages_internal.hpp"

namespace zinq::executor {

namespace {

using algebra::AlgebraOp;

// A plan that is one triple pattern under pass-through wrappers.
struct SinglePattern {
  // The Graph, Extend and Project operators from the top down to the pattern.
  std::vector<const AlgebraOp*> wrappers;
  const algebra::TriplePattern* pattern = nullptr;
};

// The single pattern of the plan when the plan is Graph, Extend and Project wrappers over a Bgp
// of exactly one pattern whose subject has no term id (a constant subject reads its own page).
std::optional<SinglePattern> single_pattern_candidate(const AlgebraOp& op) {
  SinglePattern plan;
  const AlgebraOp* at = &op;
  while (true) {
    if (const auto* graph = std::get_if<algebra::Graph>(at)) {
      plan.wrappers.push_back(at);
      at = &*graph->input;
    } else if (const auto* extend = std::get_if<algebra::Extend>(at)) {
      plan.wrappers.push_back(at);
      at = &*extend->input;
    } else if (const auto* project = std::get_if<algebra::Project>(at)) {
      plan.wrappers.push_back(at);
      at = &*project->input;
    } else {
      break;
    }
  }
  const auto* bgp = std::get_if<algebra::Bgp>(at);
  if (bgp == nullptr || bgp->patterns.size() != 1) return std::nullopt;
  plan.pattern = &bgp->patterns.front();
  if (pattern_term_id(plan.pattern->subject, Solution{})) return std::nullopt;
  return plan;
}

// Whether the full evaluation of the pattern would scan every block: no index narrows it.
bool scans_all_blocks(const SinglePattern& plan, const ExecutionContext& context) {
  return !candidate_subject_count(*plan.pattern, Solution{}, context.storage).has_value();
}

// One solution of the pattern carried through the wrappers, innermost first, as the full
// evaluation does it (the caller has made sure no expression holds EXISTS).
void apply_wrappers(const SinglePattern& plan, Solution& solution, const EvalContext& eval) {
  for (auto it = plan.wrappers.rbegin(); it != plan.wrappers.rend(); ++it) {
    if (const auto* extend = std::get_if<algebra::Extend>(*it)) {
      if (auto value = evaluate_expression(extend->expression, solution, eval)) {
        solution.bind(extend->variable, std::move(*value));
      }
    } else if (const auto* project = std::get_if<algebra::Project>(*it)) {
      Solution projected;
      for (const auto& name : project->variables) {
        if (const auto* value = solution.find(name)) projected.bind(name, *value);
      }
      solution = std::move(projected);
    }
  }
}

bool wrappers_hold_exists(const SinglePattern& plan) {
  return std::ranges::any_of(plan.wrappers, [](const AlgebraOp* op) {
    const auto* extend = std::get_if<algebra::Extend>(op);
    return extend != nullptr && expression_has_exists(extend->expression);
  });
}

}  // namespace

asio::awaitable<ExecResult<std::optional<SolutionList>>> try_evaluate_limited(
    const AlgebraOp& op, const ExecutionContext& context, std::uint64_t k) {
  const auto plan = single_pattern_candidate(op);
  if (!plan || !scans_all_blocks(*plan, context)) co_return std::nullopt;
  SolutionList out;
  if (k > 0) {
    auto scanned = co_await scan_all_blocks(*plan->pattern, Solution{}, context, out,
                                            static_cast<std::size_t>(std::min<std::uint64_t>(
                                                k, std::numeric_limits<std::size_t>::max())));
    if (!scanned) co_return std::unexpected(std::move(scanned.error()));
  }
  // The wrappers over the at most k solutions, innermost first, by the operators' own bodies.
  for (auto it = plan->wrappers.rbegin(); it != plan->wrappers.rend(); ++it) {
    if (const auto* extend = std::get_if<algebra::Extend>(*it)) {
      auto extended = co_await extend_list(std::move(out), *extend, context);
      if (!extended) co_return std::unexpected(std::move(extended.error()));
      out = std::move(*extended);
    } else if (const auto* project = std::get_if<algebra::Project>(*it)) {
      out = project_list(out, project->variables);
    }
  }
  BudgetMeter meter(context);
  if (auto over = meter.charge(out); !over) co_return std::unexpected(std::move(over.error()));
  co_return std::optional<SolutionList>(std::move(out));
}

asio::awaitable<ExecResult<std::optional<SolutionList>>> top_k_stored_quads(
    const AlgebraOp& op, const std::vector<algebra::OrderCondition>& conditions, std::uint64_t k,
    const ExecutionContext& context) {
  const auto plan = single_pattern_candidate(op);
  if (!plan || conditions.empty() || !scans_all_blocks(*plan, context)) co_return std::nullopt;
  // EXISTS needs the interpreter per solution; such plans take the full path.
  if (wrappers_hold_exists(*plan)) co_return std::nullopt;
  for (const auto& condition : conditions) {
    if (expression_has_exists(condition.expression)) co_return std::nullopt;
  }
  if (k == 0) co_return std::optional<SolutionList>(SolutionList{});

  // The best k so far as a heap whose top is the worst of them. Ties between equal keys go to
  // the earlier solution, as the stable full sort keeps them.
  struct Kept {
    OrderKeys keys;
    std::uint64_t sequence = 0;
    Solution solution;
  };
  const auto before = [&](const Kept& a, const Kept& b) {
    const auto c = compare_order_keys(a.keys, b.keys, conditions);
    return c == std::strong_ordering::less ||
           (c == std::strong_ordering::equal && a.sequence < b.sequence);
  };
  std::vector<Kept> heap;
  std::uint64_t sequence = 0;
  auto scanned = co_await scan_all_blocks_with(
      *plan->pattern, Solution{}, context, [&](Solution&& match) -> ExecResult<bool> {
        Kept candidate{{}, sequence++, std::move(match)};
        // The solution's place in the scan names it for BNODE, as its place in the list does
        // on the full path.
        apply_wrappers(*plan, candidate.solution,
                       EvalContext{.memory = context.memory.get(),
                                   .max_bytes = context.budget.max_bytes,
                                   .cancel = &context.cancel,
                                   .row = candidate.sequence});
        candidate.keys.reserve(conditions.size());
        for (const auto& condition : conditions) {
          candidate.keys.push_back(evaluate_expression(condition.expression, candidate.solution));
        }
        if (heap.size() < k) {
          heap.push_back(std::move(candidate));
          std::ranges::push_heap(heap, before);
        } else if (before(candidate, heap.front())) {
          std::ranges::pop_heap(heap, before);
          heap.back() = std::move(candidate);
          std::ranges::push_heap(heap, before);
        }
        return true;
      });
  if (!scanned) co_return std::unexpected(std::move(scanned.error()));
  std::ranges::sort_heap(heap, before);
  SolutionList out;
  out.reserve(heap.size());
  for (auto& kept : heap) out.push_back(std::move(kept.solution));
  BudgetMeter meter(context);
  if (auto over = meter.charge(out); !over) co_return std::unexpected(std::move(over.error()));
  co_return std::optional<SolutionList>(std::move(out));
}

}  // namespace zinq::executor
