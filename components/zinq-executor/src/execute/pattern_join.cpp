// Pattern joins (see zinq/algebra/pattern_join.hpp): the first part on its own, every later
// part only for the distinct values that the solutions so far give the variables it shares with
// them, then joined with those solutions. A part that shares no variable bound in every
// solution so far runs on its own.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include <zinq/algebra/pattern_join.hpp>
#include <zinq/executor/operators.hpp>
#include <zinq/executor/paths.hpp>

#include "execute/budget.hpp"
#include "execute/candidates_internal.hpp"
#include "execute/list_operators.hpp"

namespace zinq::executor {

namespace {

// The variables of `part` that every solution of `left` binds, in the first solution's order.
std::vector<std::string> shared_bound(const SolutionList& left, const algebra::VariableSet& part) {
  std::vector<std::string> names;
  if (left.empty()) return names;
  for (const auto& [name, value] : left.front()) {
    if (part.contains(name)) names.push_back(name);
  }
  for (const auto& solution : left) {
    std::erase_if(names, [&](const std::string& name) { return !solution.contains(name); });
    if (names.empty()) break;
  }
  return names;
}

asio::awaitable<ExecResult<SolutionList>> path_for_keys(const algebra::Path& path,
                                                        const SolutionList& keys,
                                                        const ExecutionContext& context) {
  SolutionList out;
  BudgetMeter meter(context);
  for (const Solution& key : keys) {
    auto rows = co_await evaluate_path_operator(path, key, context);
    if (!rows) co_return rows;
    out.insert(out.end(), std::make_move_iterator(rows->begin()),
               std::make_move_iterator(rows->end()));
    if (auto over = meter.charge(out); !over) co_return std::unexpected(std::move(over.error()));
  }
  co_return out;
}

bool names_key(const algebra::TermPattern& term, const Solution& key) {
  const auto* variable = std::get_if<algebra::PatternVariable>(&term);
  return variable == nullptr || key.contains(variable->name);
}

// Keyed by its object, a pattern reads the pages of the subjects the term indexes give for each
// key: worth it when those, over all keys, are fewer than the pattern's own. Where the indexes
// give none for a key (a lazily opened index) each key would scan every block: once is enough.
bool keyed_reads_less(const algebra::TriplePattern& pattern, const SolutionList& keys,
                      const storage::StorageContext& storage) {
  const auto per_key = candidate_subject_count(pattern, keys.front(), storage);
  if (!per_key) return false;
  const auto alone = candidate_subject_count(pattern, Solution{}, storage);
  return !alone || *per_key * keys.size() <= *alone;
}

// The solutions of a Bgp or Path that extend one of `keys`, evaluated once per key where a key
// gives the (first) pattern's subject or object, or a path an end, a value. Otherwise the part's
// own solutions, which the join then narrows.
asio::awaitable<ExecResult<SolutionList>> simple_part_for_keys(const algebra::AlgebraOp& part,
                                                               const SolutionList& keys,
                                                               const ExecutionContext& context) {
  if (const auto* bgp = std::get_if<algebra::Bgp>(&part)) {
    const algebra::TriplePattern* first = bgp->patterns.empty() ? nullptr : &bgp->patterns.front();
    const bool by_subject = first != nullptr && names_key(first->subject, keys.front());
    const bool by_object = first != nullptr && !by_subject &&
                           names_key(first->object, keys.front()) &&
                           keyed_reads_less(*first, keys, context.storage);
    if (!by_subject && !by_object) co_return co_await evaluate_operator(part, context);
    co_return co_await evaluate_bgp(keys, bgp->patterns, context);
  }
  const auto& path = std::get<algebra::Path>(part);
  if (!names_key(path.pattern.subject, keys.front()) &&
      !names_key(path.pattern.object, keys.front())) {
    co_return co_await evaluate_operator(part, context);
  }
  co_return co_await path_for_keys(path, keys, context);
}

// Keys held as pointers to solutions, looked up by a solution's bindings.
struct SolutionPointerHash {
  using is_transparent = void;
  std::size_t operator()(const Solution& solution) const { return hash_solution(solution); }
  std::size_t operator()(const Solution* solution) const { return hash_solution(*solution); }
};
struct SolutionPointerEqual {
  using is_transparent = void;
  static const Solution& of(const Solution& solution) { return solution; }
  static const Solution& of(const Solution* solution) { return *solution; }
  bool operator()(const auto& a, const auto& b) const { return same_solution(of(a), of(b)); }
};

// The solutions of `part` compatible with one of `keys`, each key binding variables that
// every solution of the part binds: the same solutions, in multiplicity too, as the part's own
// that agree with a key.
asio::awaitable<ExecResult<SolutionList>> part_for_keys(const algebra::AlgebraOp& part,
                                                        const SolutionList& keys,
                                                        const ExecutionContext& context) {
  const auto alternatives = algebra::pattern_alternatives(part);
  if (!alternatives) co_return co_await simple_part_for_keys(part, keys, context);
  // When the keys bind every variable the alternatives keep, a branch's solution is the key it
  // was found for, and the distinct solutions are the keys some branch finds: a later branch
  // need only look for the keys no branch before it found (a broad class's subclasses and
  // domains mostly find the same ones).
  const std::vector<std::string>& kept = *alternatives->variables;
  const bool keys_answer = std::all_of(kept.begin(), kept.end(), [&](const std::string& name) {
    return keys.front().contains(name);
  });
  // The keys no branch has found yet, by their bindings: pointers into `keys`, built once, so
  // that what a branch evaluated on its own finds beyond the keys (the join drops that) is not
  // kept.
  std::unordered_set<const Solution*, SolutionPointerHash, SolutionPointerEqual> open;
  if (keys_answer) {
    open.reserve(keys.size());
    for (const Solution& key : keys) open.insert(&key);
  }
  SolutionList unanswered;
  const SolutionList* looked_for = &keys;
  SolutionList rows;
  BudgetMeter meter(context);
  for (const auto& branch : *alternatives->branches) {
    if (looked_for->empty()) break;
    const algebra::AlternativePattern parts = algebra::alternative_pattern(branch);
    auto found = co_await simple_part_for_keys(*parts.pattern, *looked_for, context);
    if (!found) co_return found;
    // A filter judges each solution alone, so it keeps of the keyed solutions just those it
    // keeps of the pattern's own.
    for (const algebra::AlgebraOp* filter : parts.filters) {
      // The awaitable built first: g++ 12 destroys twice a temporary made inside the arguments
      // of an awaited call.
      auto filtering = apply_list_operator(*filter, std::move(*found), context);
      found = co_await std::move(filtering);
      if (!found) co_return found;
    }
    if (keys_answer && !found->empty()) {
      for (const Solution& solution : *found) {
        Solution key;
        for (const auto& name : kept) {
          if (const auto* value = solution.find(name)) key.bind(name, *value);
        }
        if (const auto at = open.find(key); at != open.end()) open.erase(at);
      }
      SolutionList still;
      for (const Solution& key : *looked_for) {
        if (open.contains(key)) still.push_back(key);
      }
      unanswered = std::move(still);
      looked_for = &unanswered;
    }
    rows.insert(rows.end(), std::make_move_iterator(found->begin()),
                std::make_move_iterator(found->end()));
    if (auto over = meter.charge(rows); !over) co_return std::unexpected(std::move(over.error()));
  }
  co_return distinct_solutions(project_list(rows, kept));
}

}  // namespace

asio::awaitable<ExecResult<SolutionList>> evaluate_pattern_join(
    const std::vector<const algebra::AlgebraOp*>& operands, const ExecutionContext& context) {
  auto current = co_await evaluate_operator(*operands.front(), context);
  if (!current) co_return current;
  for (std::size_t i = 1; i < operands.size(); ++i) {
    if (current->empty()) co_return current;
    const algebra::AlgebraOp& part = *operands[i];
    const std::vector<std::string> shared =
        shared_bound(*current, algebra::pattern_part_variables(part));
    ExecResult<SolutionList> rows;
    if (shared.empty()) {
      rows = co_await evaluate_operator(part, context);
    } else {
      const SolutionList keys = distinct_solutions(project_list(*current, shared));
      rows = co_await part_for_keys(part, keys, context);
    }
    if (!rows) co_return rows;
    auto joined = co_await join_solution_lists(*current, *rows, context);
    if (!joined) co_return joined;
    current = std::move(joined);
  }
  co_return current;
}

}  // namespace zinq::executor
