// Join, OPTIONAL, UNION, MINUS, FILTER, BIND, projection, DISTINCT, ORDER BY and slicing over
// fully evaluated solution lists. Every body keeps the order its input gives: joins are
// left-major (all results of one left solution, in right order, before the next), and order is
// part of the result. Every output list is charged against the query's row budget.
#include "execute/list_operators.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <zinq/algebra/pattern_join.hpp>
#include <zinq/algebra/plan_text.hpp>
#include <zinq/executor/expression.hpp>
#include <zinq/executor/operators.hpp>
#include <zinq/executor/values.hpp>

#include "execute/budget.hpp"
#include "execute/pages_internal.hpp"

namespace zinq::executor {

namespace {

using algebra::AlgebraOp;
using algebra::Expression;

// ---------------------------------------------------------------------------------------------
// EXISTS by substitution

void collect_exists(const Expression& expression, std::vector<const algebra::Exists*>& out);

// Mutually recursive with collect_exists, which is why that one is declared ahead of it.
void collect_exists_list(const std::vector<Expression>& list,
                         std::vector<const algebra::Exists*>& out) {
  for (const auto& item : list) collect_exists(item, out);
}

// Appends the EXISTS nodes of the expression in the order they are met, left operand before right.
// The pointers lead into `expression`, so it has to outlive `out` and stay unmodified. The walk
// stops at an EXISTS node: one nested inside its pattern is not reported here but is dealt with
// when that pattern is itself evaluated.
void collect_exists(const Expression& expression, std::vector<const algebra::Exists*>& out) {
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, algebra::Exists>) {
          out.push_back(&node);
        } else if constexpr (std::is_same_v<T, algebra::Binary>) {
          collect_exists(*node.left, out);
          collect_exists(*node.right, out);
        } else if constexpr (std::is_same_v<T, algebra::Unary>) {
          collect_exists(*node.operand, out);
        } else if constexpr (std::is_same_v<T, algebra::If>) {
          collect_exists(*node.condition, out);
          collect_exists(*node.then, out);
          collect_exists(*node.otherwise, out);
        } else if constexpr (std::is_same_v<T, algebra::Coalesce> ||
                             std::is_same_v<T, algebra::FunctionCall> ||
                             std::is_same_v<T, algebra::CustomFunction>) {
          collect_exists_list(node.arguments, out);
        } else if constexpr (std::is_same_v<T, algebra::In> || std::is_same_v<T, algebra::NotIn>) {
          collect_exists(*node.operand, out);
          collect_exists_list(node.list, out);
        } else if constexpr (std::is_same_v<T, algebra::Aggregate>) {
          // An aggregate may come without an argument, as COUNT(*) does; there is nothing to
          // search then.
          if (node.argument.has_value()) collect_exists(*node.argument, out);
        }
      },
      static_cast<const Expression::variant&>(expression));
}

// Replaces the variables that `solution` binds by their values, throughout a pattern and the
// expressions inside it; records every variable name met in `seen`.
struct Substitution {
  // Held by reference: a Substitution must not outlive the solution it was made from. The callers
  // here use it as a temporary within one statement.
  const Solution& solution;
  // Null when only the replacement is wanted. cache_key sets it, together with an empty solution,
  // to collect names without changing anything.
  std::set<std::string>* seen = nullptr;

  // Rewrites the term in place and goes down into quoted triples and lists, so a variable at any
  // depth is replaced. A variable the solution leaves unbound stays a variable and is matched
  // freely when the pattern is evaluated. The name is recorded before the assignment, because the
  // assignment destroys the alternative that `variable` points to.
  void term(algebra::TermPattern& t) const {
    if (auto* variable = std::get_if<algebra::PatternVariable>(&t)) {
      if (seen != nullptr) seen->insert(variable->name);
      if (const auto* value = solution.find(variable->name)) t = *value;
    } else if (auto* triple = std::get_if<algebra::TripleTerm>(&t)) {
      term(*triple->subject);
      term(*triple->predicate);
      term(*triple->object);
    } else if (auto* list = std::get_if<algebra::TermList>(&t)) {
      for (auto& item : list->items) term(item);
    }
  }

  // BOUND is handled ahead of the visit because it holds a variable's name and not a term, so no
  // value can be put in its place. With x bound, BOUND(?x) becomes the literal true; with x
  // unbound it stays and is decided while the pattern is evaluated. The return matters: after the
  // assignment `bound` no longer points to a live node.
  void expression(Expression& e) const {
    if (auto* bound = std::get_if<algebra::Bound>(&e)) {
      if (seen != nullptr) seen->insert(bound->variable);
      if (solution.contains(bound->variable)) e = algebra::Leaf{boolean_literal(true)};
      return;
    }
    std::visit(
        [&](auto& node) {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, algebra::Leaf>) {
            term(node.term);
          } else if constexpr (std::is_same_v<T, algebra::Exists>) {
            // Unlike collect_exists, the substitution does enter a nested EXISTS, so the outer
            // solution's values reach the inner patterns too.
            op(*node.pattern);
          } else if constexpr (std::is_same_v<T, algebra::Binary>) {
            expression(*node.left);
            expression(*node.right);
          } else if constexpr (std::is_same_v<T, algebra::Unary>) {
            expression(*node.operand);
          } else if constexpr (std::is_same_v<T, algebra::If>) {
            expression(*node.condition);
            expression(*node.then);
            expression(*node.otherwise);
          } else if constexpr (std::is_same_v<T, algebra::Coalesce> ||
                               std::is_same_v<T, algebra::FunctionCall> ||
                               std::is_same_v<T, algebra::CustomFunction>) {
            for (auto& argument : node.arguments) expression(argument);
          } else if constexpr (std::is_same_v<T, algebra::In> ||
                               std::is_same_v<T, algebra::NotIn>) {
            expression(*node.operand);
            for (auto& item : node.list) expression(item);
          } else if constexpr (std::is_same_v<T, algebra::Aggregate>) {
            if (node.argument.has_value()) expression(*node.argument);
          }
        },
        static_cast<Expression::variant&>(e));
  }

  // Rewrites the terms and expressions an operator holds itself and then goes on to its children.
  // It modifies the tree it is given, so callers pass a copy of the plan and never the plan
  // itself.
  void op(AlgebraOp& o) const {
    if (auto* bgp = std::get_if<algebra::Bgp>(&o)) {
      for (auto& pattern : bgp->patterns) {
        term(pattern.subject);
        term(pattern.predicate);
        term(pattern.object);
        if (pattern.graph) term(*pattern.graph);
      }
    } else if (auto* filter = std::get_if<algebra::Filter>(&o)) {
      expression(filter->expression);
    } else if (auto* extend = std::get_if<algebra::Extend>(&o)) {
      expression(extend->expression);
    } else if (auto* left_join = std::get_if<algebra::LeftJoin>(&o)) {
      if (left_join->expression) expression(*left_join->expression);
    } else if (auto* order = std::get_if<algebra::Order>(&o)) {
      for (auto& condition : order->conditions) expression(condition.expression);
    } else if (auto* graph = std::get_if<algebra::Graph>(&o)) {
      term(graph->graph);
    }
    // Operators that hold no term or expression of their own handled above, such as Join or Union,
    // are still passed through here to reach the patterns beneath them.
    for (AlgebraOp* child : algebra::children(o)) op(*child);
  }
};

// Answers EXISTS nodes from results computed beforehand by `prepare`, one evaluation of the
// substituted pattern per distinct binding of the pattern's variables.
class SubstitutingExists final : public ExistsOracle {
 public:
  // Evaluates every EXISTS node of `expression` for `solution` that is not yet known.
  asio::awaitable<ExecResult<void>> prepare(const Expression& expression,
                                            const Solution& solution,
                                            const ExecutionContext& context) {
    // Evaluating a pattern has to be awaited, while pattern_exists is an ordinary function called
    // in the middle of an expression. The answers are therefore worked out here first, and each
    // caller must await prepare for a solution before it evaluates the expression on that same
    // solution.
    std::vector<const algebra::Exists*> nodes;
    collect_exists(expression, nodes);
    for (const auto* node : nodes) {
      // The key is built from the untouched node, so that pattern_exists arrives at the same key
      // later from the same node and solution.
      const std::string key = cache_key(*node, solution);
      // This reference is still good after the await below: an unordered_map does not move its
      // elements when it grows.
      auto& answers = answers_[node];
      if (answers.contains(key)) continue;
      // The substitution works on a copy. The node belongs to the plan, is needed again with its
      // variables for the next solution, and its address is the key of both maps.
      AlgebraOp pattern = *node->pattern;
      Substitution{solution}.op(pattern);
      auto result = co_await evaluate_operator(pattern, context);
      if (!result) co_return std::unexpected(std::move(result.error()));
      // Only whether there is a solution counts, not which ones. The answer is stored under the
      // key, so later solutions with the same relevant bindings skip the evaluation.
      answers.emplace(key, !result->empty());
    }
    co_return ExecResult<void>{};
  }

  // A pure lookup that never evaluates. It gives nullopt when prepare has not seen this node or
  // this binding of its variables, which keeps "not known" apart from a false answer.
  std::optional<bool> pattern_exists(const algebra::Exists& node,
                                     const Solution& solution) override {
    const auto found = answers_.find(&node);
    if (found == answers_.end()) return std::nullopt;
    const auto answer = found->second.find(cache_key(node, solution));
    if (answer == found->second.end()) return std::nullopt;
    return answer->second;
  }

 private:
  // Names the bindings that can influence the node's answer. For a pattern over x and y and a
  // solution binding x and z, the key holds only the entry for x: z does not occur in the pattern,
  // and y is left out because it is unbound. Solutions that differ only in z thus share one
  // evaluation.
  std::string cache_key(const algebra::Exists& node, const Solution& solution) {
    auto [names, inserted] = variables_.try_emplace(&node);
    // The names are gathered once per node. Substituting from an empty solution replaces nothing
    // and merely records the variables it passes, in a copy because op takes a modifiable tree.
    if (inserted) {
      AlgebraOp copy = *node.pattern;
      Solution nothing;
      Substitution{nothing, &names->second}.op(copy);
    }
    std::string key;
    // The set iterates in sorted order, so equal bindings give the same text whatever order the
    // solution holds them in.
    for (const auto& name : names->second) {
      if (const auto* value = solution.find(name)) {
        key += name;
        key += '=';
        key += diagnostic_text(*value);
        key += '\x1f';
      }
    }
    return key;
  }

  // Both maps are keyed by the address of the EXISTS node, so the expression has to stay in place
  // for as long as this object is used.
  std::unordered_map<const algebra::Exists*, std::set<std::string>> variables_;
  std::unordered_map<const algebra::Exists*, std::unordered_map<std::string, bool>> answers_;
};

// The callers use this to spare expressions without EXISTS the awaited preparation for each
// solution.
bool contains_exists(const Expression& expression) {
  std::vector<const algebra::Exists*> nodes;
  collect_exists(expression, nodes);
  return !nodes.empty();
}

// ---------------------------------------------------------------------------------------------
// Joins

// The variables every solution of the list binds.
std::vector<std::string> always_bound(const SolutionList& list) {
  // Starts from the names of the first solution and strikes out those that a later one lacks. For
  // {x, y}, {x}, {x, z} the list goes from x, y to x; z is never considered, as the first solution
  // does not bind it. An empty list yields no names.
  std::vector<std::string> names;
  if (list.empty()) return names;
  for (const auto& [name, value] : list.front()) names.push_back(name);
  for (const auto& solution : list) {
    std::erase_if(names, [&](const std::string& name) { return !solution.contains(name); });
    if (names.empty()) break;
  }
  return names;
}

// Only variables bound in every solution of both lists may serve as keys. An unbound variable is
// compatible with any value, so hashing on one that is sometimes unbound would put matching
// solutions into different groups and lose results. If the left always binds x and y and the right
// always x but y only at times, the key is x alone. With fast paths off there are no keys and
// every pair is tried.
std::vector<std::string> join_keys(const SolutionList& left, const SolutionList& right,
                                   const ExecutionContext& context) {
  if (!context.fast_paths) return {};
  auto names = always_bound(left);
  const auto right_names = always_bound(right);
  std::erase_if(names, [&](const std::string& name) {
    return std::find(right_names.begin(), right_names.end(), name) == right_names.end();
  });
  return names;
}

// Every key must be bound in `solution`, since the result of find is dereferenced unchecked;
// join_keys guarantees it for both lists. Equal hashes do not prove equal values, so whoever uses
// a group still has to compare the solutions.
std::size_t key_hash(const Solution& solution, const std::vector<std::string>& keys) {
  std::size_t seed = 0;
  // The multiplication makes the position of a key count, so two solutions with the values of x
  // and y swapped normally get different hashes. Both sides must hash with the same list of names
  // in the same order.
  for (const auto& name : keys) seed = seed * 1000003u ^ hash_term(*solution.find(name));
  return seed;
}

// The right solutions grouped by the hash of their join keys, each group in right order.
// Without keys every right solution is a candidate for every left one.
class RightIndex {
 public:
  // Keeps a reference to `right`, which must outlive the index, and stores positions instead of
  // copies. Positions are appended in ascending order, which is what keeps each group in right
  // order.
  RightIndex(const SolutionList& right, std::vector<std::string> keys)
      : right_(right), keys_(std::move(keys)) {
    if (keys_.empty()) return;
    for (std::size_t i = 0; i < right.size(); ++i) {
      buckets_[key_hash(right[i], keys_)].push_back(i);
    }
  }

  // Calls `f` on each right solution that might match, in right order, and stops at the first
  // error `f` returns. A candidate is no more than that: hashes can collide, and without keys the
  // whole right list is offered, so `f` has to check compatibility itself.
  template <class F>
  ExecResult<void> for_candidates(const Solution& left, F&& f) const {
    if (keys_.empty()) {
      for (const auto& r : right_) {
        if (auto done = f(r); !done) return done;
      }
      return {};
    }
    // No group under this hash means that no right solution agrees on the keys, so `f` is not
    // called at all.
    const auto found = buckets_.find(key_hash(left, keys_));
    if (found == buckets_.end()) return {};
    for (const std::size_t i : found->second) {
      if (auto done = f(right_[i]); !done) return done;
    }
    return {};
  }

 private:
  const SolutionList& right_;
  std::vector<std::string> keys_;
  std::unordered_map<std::size_t, std::vector<std::size_t>> buckets_;
};

// Merges each left solution with its compatible right ones. Both lists are reference parameters of
// a coroutine, so the caller has to keep them alive until the result has been awaited.
asio::awaitable<ExecResult<SolutionList>> join_lists(const SolutionList& left,
                                                     const SolutionList& right,
                                                     const ExecutionContext& context) {
  SolutionList out;
  BudgetMeter meter(context);
  CancellationCheckpoint checkpoint(context.cancel);
  const RightIndex index(right, join_keys(left, right, context));
  for (const auto& l : left) {
    // The pause can only stand here, between left solutions, because the callback below is a plain
    // function and cannot await. A pause that reports an error ends the join with that error.
    if (checkpoint.step()) {
      if (auto paused = co_await checkpoint.pause(); !paused) {
        co_return std::unexpected(std::move(paused.error()));
      }
    }
    // The output is charged after each merged row. Without shared keys 1000 left and 1000 right
    // solutions can give a million rows, so the budget has to be able to stop the join while it
    // grows and not after it.
    auto done = index.for_candidates(l, [&](const Solution& r) -> ExecResult<void> {
      if (!solutions_compatible(l, r)) return {};
      out.push_back(merge_solutions(l, r));
      return meter.charge(out);
    });
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return out;
}

// OPTIONAL: the condition is tested on the merged solution, so it sees the variables of both
// sides. With x=1 on the left, y=2 and y=5 on the right and the condition y > 3, the result is one
// row x=1, y=5. With y > 9 no merged row passes and the left solution comes out alone as x=1.
asio::awaitable<ExecResult<SolutionList>> left_join_lists(
    const SolutionList& left, const SolutionList& right,
    const std::optional<Expression>& expression, const ExecutionContext& context) {
  SolutionList out;
  BudgetMeter meter(context);
  CancellationCheckpoint checkpoint(context.cancel);
  const RightIndex index(right, join_keys(left, right, context));
  const bool with_exists = expression && contains_exists(*expression);
  SubstitutingExists exists;
  const EvalContext eval{.exists = &exists};
  for (const auto& l : left) {
    if (checkpoint.step()) {
      if (auto paused = co_await checkpoint.pause(); !paused) {
        co_return std::unexpected(std::move(paused.error()));
      }
    }
    // The merged rows are collected first and tested afterwards, since preparing EXISTS must be
    // awaited and that cannot happen inside the callback. As the callback never returns an error,
    // the result of the scan is ignored.
    std::vector<Solution> merged;
    auto collected = index.for_candidates(l, [&](const Solution& r) -> ExecResult<void> {
      if (solutions_compatible(l, r)) merged.push_back(merge_solutions(l, r));
      return {};
    });
    (void)collected;
    bool matched = false;
    for (auto& m : merged) {
      if (expression) {
        if (with_exists) {
          // Must come before filter_passes, which can only look up EXISTS answers that are already
          // stored.
          if (auto ready = co_await exists.prepare(*expression, m, context); !ready) {
            co_return std::unexpected(std::move(ready.error()));
          }
        }
        if (!filter_passes(*expression, m, eval)) continue;
      }
      // Set only after the condition has passed: a compatible right solution that the condition
      // rejects does not count as a match.
      matched = true;
      out.push_back(std::move(m));
      if (auto over = meter.charge(out); !over) co_return std::unexpected(std::move(over.error()));
    }
    // Nothing matched, so the left solution is kept unchanged and the right side's variables stay
    // unbound. Each left solution therefore gives at least one row.
    if (!matched) {
      out.push_back(l);
      if (auto over = meter.charge(out); !over) co_return std::unexpected(std::move(over.error()));
    }
  }
  co_return out;
}

// Removes the left solutions that have a compatible right solution sharing at least one variable
// with them. `left` is taken by value because the survivors are moved out of it; the index refers
// only to `right`, so those moves do not disturb it.
asio::awaitable<ExecResult<SolutionList>> minus_lists(SolutionList left, const SolutionList& right,
                                                      const ExecutionContext& context) {
  SolutionList out;
  CancellationCheckpoint checkpoint(context.cancel);
  const RightIndex index(right, join_keys(left, right, context));
  for (auto& l : left) {
    if (checkpoint.step()) {
      if (auto paused = co_await checkpoint.pause(); !paused) {
        co_return std::unexpected(std::move(paused.error()));
      }
    }
    bool removed = false;
    auto scanned = index.for_candidates(l, [&](const Solution& r) -> ExecResult<void> {
      // for_candidates can be stopped only by an error, so once a match is found the remaining
      // candidates are passed over here.
      if (removed) return {};
      // Two solutions without a common variable are compatible but must not remove each other: x=1
      // on the left stays when the right side has only y=2. A single common name is enough, so the
      // search ends at the first one.
      bool shares = false;
      for (const auto& [name, value] : r) {
        // Both sides of a MINUS inside GRAPH carry the graph in the translation's hidden
        // ".graph" variable: it keeps the sides to one graph but is not a shared variable.
        if (name.starts_with(".graph")) continue;
        if (l.contains(name)) {
          shares = true;
          break;
        }
      }
      if (shares && solutions_compatible(l, r)) removed = true;
      return {};
    });
    (void)scanned;
    if (!removed) out.push_back(std::move(l));
  }
  co_return out;
}

// ---------------------------------------------------------------------------------------------
// Unary list operations

asio::awaitable<ExecResult<SolutionList>> filter_list(SolutionList input,
                                                      const Expression& expression,
                                                      const ExecutionContext& context) {
  SolutionList out;
  CancellationCheckpoint checkpoint(context.cancel);
  SubstitutingExists exists;
  const EvalContext eval{.exists = &exists, .cancel = &context.cancel};
  // Depends on the expression alone, so it is found once and not for each solution.
  const bool with_exists = contains_exists(expression);
  for (auto& solution : input) {
    if (checkpoint.step()) {
      if (auto paused = co_await checkpoint.pause(); !paused) {
        co_return std::unexpected(std::move(paused.error()));
      }
    }
    // The answers for this solution have to be stored before filter_passes asks for them. `exists`
    // lives across the whole loop, so solutions that agree on the pattern's variables reuse one
    // evaluation.
    if (with_exists) {
      if (auto ready = co_await exists.prepare(expression, solution, context); !ready) {
        co_return std::unexpected(std::move(ready.error()));
      }
    }
    // Solutions that pass are moved on in input order, and nothing reads the input row afterwards.
    if (filter_passes(expression, solution, eval)) out.push_back(std::move(solution));
  }
  co_return out;
}

}  // namespace

// BIND, also used by try_evaluate_limited for its Extend wrappers. The solutions are extended in
// place and returned in the same order and number: an expression that yields no value leaves the
// variable unbound but never drops the row.
asio::awaitable<ExecResult<SolutionList>> extend_list(SolutionList input,
                                                      const algebra::Extend& extend,
                                                      const ExecutionContext& context) {
  CancellationCheckpoint checkpoint(context.cancel);
  SubstitutingExists exists;
  // The values BIND builds are held by the rows: they are charged as they are made, and a
  // built-in refuses to build one the budget cannot hold.
  BudgetMeter meter(context);
  EvalContext eval{.exists = &exists,
                   .memory = context.memory.get(),
                   .max_bytes = context.budget.max_bytes,
                   .cancel = &context.cancel};
  const bool with_exists = contains_exists(extend.expression);
  std::uint64_t row = 0;
  for (auto& solution : input) {
    // The row number is the solution's place in the list and advances even where the expression
    // yields no value. top_k_stored_quads passes the place in the scan as this same number, so
    // both ways must keep counting alike from 0 to name blank nodes equally.
    eval.row = row++;
    if (checkpoint.step()) {
      if (auto paused = co_await checkpoint.pause(); !paused) {
        co_return std::unexpected(std::move(paused.error()));
      }
    }
    if (with_exists) {
      if (auto ready = co_await exists.prepare(extend.expression, solution, context); !ready) {
        co_return std::unexpected(std::move(ready.error()));
      }
    }
    if (auto value = evaluate_expression(extend.expression, solution, eval)) {
      // The size has to be taken before the next line moves the value away.
      const std::uint64_t bytes = estimated_term_heap_bytes(*value);
      solution.bind(extend.variable, std::move(*value));
      if (auto over = meter.charge_more(bytes); !over) {
        co_return std::unexpected(std::move(over.error()));
      }
    } else if (context.memory->exceeded.load()) {
      // A missing value usually means an expression error, which BIND tolerates. The flag tells
      // apart the case where a value was refused for lack of memory; without this check the query
      // would go on with a silently unbound variable.
      co_return std::unexpected(memory_budget_error(context.budget));
    }
  }
  co_return input;
}

// Gives exactly one output row per input row. A name the solution does not bind stays unbound, and
// rows that become equal by losing columns are all kept; removing them is left to distinct_list.
SolutionList project_list(const SolutionList& input, const std::vector<std::string>& variables) {
  SolutionList out;
  out.reserve(input.size());
  for (const auto& solution : input) {
    Solution projected;
    for (const auto& name : variables) {
      if (const auto* value = solution.find(name)) projected.bind(name, *value);
    }
    out.push_back(std::move(projected));
  }
  return out;
}

namespace {

// Keeps the first of equal solutions, in input order. The set holds positions, and its hash and
// equality read the solutions through a pointer to `out`, so no solution is stored twice. The
// pointer is to the vector object and not to its elements, so it holds even if the elements move.
SolutionList distinct_list(SolutionList input) {
  SolutionList out;
  out.reserve(input.size());
  struct Hash {
    const SolutionList* list;
    std::size_t operator()(std::size_t i) const { return hash_solution((*list)[i]); }
  };
  struct Equal {
    const SolutionList* list;
    bool operator()(std::size_t a, std::size_t b) const {
      return same_solution((*list)[a], (*list)[b]);
    }
  };
  // Indexes into `out`; a candidate is appended first and removed again when already seen.
  std::unordered_set<std::size_t, Hash, Equal> seen(16, Hash{&out}, Equal{&out});
  for (auto& solution : input) {
    // The row must be in `out` before the insert, as the hash reads it there by position. For rows
    // A, B, A the third is put at position 2, found equal to the one at 0 and removed, and
    // position 2 is free for the next row.
    out.push_back(std::move(solution));
    if (!seen.insert(out.size() - 1).second) out.pop_back();
  }
  return out;
}

SolutionList slice_list(SolutionList input, std::uint64_t offset,
                        std::optional<std::uint64_t> limit) {
  // An offset past the end gives an empty list. Testing it first also guarantees that the iterator
  // below stays within the list.
  if (offset >= input.size()) return {};
  auto first = input.begin() + static_cast<std::ptrdiff_t>(offset);
  auto last = input.end();
  // The limit is compared with the rows left after the offset, which avoids computing offset +
  // limit and its possible overflow. With 10 rows, offset 8 and limit 5, only 2 are left, so
  // `last` stays at the end.
  if (limit && *limit < static_cast<std::uint64_t>(last - first)) {
    last = first + static_cast<std::ptrdiff_t>(*limit);
  }
  return SolutionList(std::make_move_iterator(first), std::make_move_iterator(last));
}

// The solutions in ORDER BY order; with `keep`, only the first `keep` of that order (the same
// solutions in the same order as the full sort would put first: ties keep input order).
asio::awaitable<ExecResult<SolutionList>> order_list(
    SolutionList input, const std::vector<algebra::OrderCondition>& conditions,
    std::optional<std::uint64_t> keep, const ExecutionContext& context) {
  SubstitutingExists exists;
  const EvalContext eval{.exists = &exists};
  CancellationCheckpoint checkpoint(context.cancel);
  // All sort keys are computed before sorting: EXISTS has to be awaited, which a comparison cannot
  // do, and each expression then runs once per solution and not once per comparison.
  std::vector<OrderKeys> keys(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (checkpoint.step()) {
      if (auto paused = co_await checkpoint.pause(); !paused) {
        co_return std::unexpected(std::move(paused.error()));
      }
    }
    keys[i].reserve(conditions.size());
    for (const auto& condition : conditions) {
      if (contains_exists(condition.expression)) {
        if (auto ready = co_await exists.prepare(condition.expression, input[i], context);
            !ready) {
          co_return std::unexpected(std::move(ready.error()));
        }
      }
      // An expression without a value still adds its empty result, so that entry n of the keys
      // always belongs to condition n.
      keys[i].push_back(evaluate_expression(condition.expression, input[i], eval));
    }
  }
  // Positions are sorted instead of solutions, which keeps keys and solutions aligned and moves
  // each solution only once, at the end.
  std::vector<std::size_t> positions(input.size());
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  // Equal keys are decided by the input position. This makes the order total, so std::sort and
  // std::partial_sort, which are not stable themselves, still keep ties in input order: of equal
  // solutions at 2 and 5, the one at 2 comes first, whether or not `keep` is set.
  const auto before = [&](std::size_t a, std::size_t b) {
    const auto c = compare_order_keys(keys[a], keys[b], conditions);
    return c == std::strong_ordering::less || (c == std::strong_ordering::equal && a < b);
  };
  // With fewer rows wanted than present, only the first `keep` positions are put in order; the
  // rest are left unsorted behind them and cut off.
  if (keep && *keep < positions.size()) {
    std::partial_sort(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(*keep),
                      positions.end(), before);
    positions.resize(*keep);
  } else {
    std::sort(positions.begin(), positions.end(), before);
  }
  SolutionList out;
  out.reserve(positions.size());
  for (const std::size_t i : positions) out.push_back(std::move(input[i]));
  co_return out;
}

// A Slice with a limit needs only offset + limit solutions of its input: under an Order (maybe
// under a Project) the first ones of the order, kept while a single broad pattern is scanned or
// selected from the evaluated input; over anything else the first ones of one broad pattern.
asio::awaitable<ExecResult<SolutionList>> slice_over_order(const algebra::Slice& slice,
                                                           const ExecutionContext& context,
                                                           bool& handled) {
  // An empty list alone could not say whether the slice is empty or the shortcut does not apply.
  // An empty list with `handled` false means the latter, and evaluate_list_operator then evaluates
  // the input in the general way.
  handled = false;
  const AlgebraOp* below = &*slice.input;
  const algebra::Project* project = std::get_if<algebra::Project>(below);
  // An ORDER BY is also found under a single Project, which is remembered and applied after the
  // ordering.
  if (project != nullptr) below = &*project->input;
  const auto* order = std::get_if<algebra::Order>(below);
  if (!slice.limit || !context.fast_paths) co_return SolutionList{};
  // The rows the offset skips have to be found too: offset 10 with limit 5 needs the first 15. If
  // the sum would overflow it is held at the largest value, which in effect keeps everything.
  const std::uint64_t keep =
      slice.offset > UINT64_MAX - *slice.limit ? UINT64_MAX : slice.offset + *slice.limit;
  if (order == nullptr || order->conditions.empty()) {
    // Any other input: one broad pattern stops its scan once it holds enough solutions.
    auto limited = co_await try_evaluate_limited(*slice.input, context, keep);
    if (!limited) co_return std::unexpected(std::move(limited.error()));
    // The plan is not one broad pattern under pass-through wrappers, so there is no scan to stop
    // early.
    if (!*limited) co_return SolutionList{};
    handled = true;
    // The list starts at the first solution of the full result and holds up to `keep` of them, so
    // the offset must still be cut off here.
    co_return slice_list(std::move(**limited), slice.offset, slice.limit);
  }
  // From here on the answer is always produced in this function: if the scan shortcut declines,
  // the input is evaluated and sorted below, and an error from either way is the result.
  handled = true;
  SolutionList out;
  auto scanned = co_await top_k_stored_quads(*order->input, order->conditions, keep, context);
  if (!scanned) co_return std::unexpected(std::move(scanned.error()));
  if (*scanned) {
    out = std::move(**scanned);
  } else {
    auto input = co_await evaluate_operator(*order->input, context);
    if (!input) co_return std::unexpected(std::move(input.error()));
    auto ordered = co_await order_list(std::move(*input), order->conditions, keep, context);
    if (!ordered) co_return std::unexpected(std::move(ordered.error()));
    out = std::move(*ordered);
  }
  // Projected only now, because the conditions may use variables that the projection drops.
  if (project != nullptr) out = project_list(out, project->variables);
  co_return slice_list(std::move(out), slice.offset, slice.limit);
}

// GROUP BY: groups are found by a hash of their key values and come out in the order of their
// first solution.
asio::awaitable<ExecResult<SolutionList>> group_list(SolutionList input,
                                                     const algebra::Group& group,
                                                     const ExecutionContext& context) {
  // Only keys that are plain variables take part in forming groups; `names` fixes the position of
  // each within a group's key.
  std::vector<std::string> names;
  for (const auto& term : group.keys) {
    if (const auto* variable = std::get_if<algebra::PatternVariable>(&term)) {
      names.push_back(variable->name);
    }
  }
  // A group's key holds its own copies of the values, with nullopt for a variable that is unbound
  // throughout the group.
  struct Formed {
    std::vector<std::optional<algebra::TermPattern>> key;
    SolutionList members;
  };
  std::vector<Formed> groups;
  // Maps a hash to the positions of the groups that have it. Positions and not pointers, because
  // `groups` reallocates as it grows.
  std::unordered_map<std::size_t, std::vector<std::size_t>> by_hash;
  CancellationCheckpoint checkpoint(context.cancel);
  // Points into the solution at hand and is refilled for each one, so that looking up an existing
  // group copies no terms.
  std::vector<const algebra::TermPattern*> key(names.size());
  for (auto& solution : input) {
    if (checkpoint.step()) {
      if (auto paused = co_await checkpoint.pause(); !paused) {
        co_return std::unexpected(std::move(paused.error()));
      }
    }
    std::size_t hash = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      key[i] = solution.find(names[i]);
      // An unbound key contributes a fixed number, so solutions lacking the same variable get the
      // same hash and can meet in one group.
      hash = hash * 1000003u ^ (key[i] == nullptr ? 0x51ed27 : hash_term(*key[i]));
    }
    auto& candidates = by_hash[hash];
    Formed* found = nullptr;
    // Groups with an equal hash are compared value by value, since different keys can collide.
    // Unbound equals only unbound: a solution without x never joins a group where x has a value.
    for (const std::size_t g : candidates) {
      bool same = true;
      for (std::size_t i = 0; i < names.size() && same; ++i) {
        const auto& a = groups[g].key[i];
        const auto* b = key[i];
        same = (!a && b == nullptr) || (a && b != nullptr && *a == *b);
      }
      if (same) {
        found = &groups[g];
        break;
      }
    }
    if (found == nullptr) {
      // Recorded before the group is added, while size() is still the position the new group will
      // get.
      candidates.push_back(groups.size());
      groups.emplace_back();
      found = &groups.back();
      // The key values have to be copied before the solution is moved into the group below, as
      // `key` points into that solution.
      for (const auto* value : key) {
        found->key.push_back(value == nullptr ? std::nullopt
                                              : std::optional<algebra::TermPattern>(*value));
      }
      found->members.push_back(std::move(solution));
      continue;
    }
    found->members.push_back(std::move(solution));
  }
  // Without GROUP BY keys an empty input still forms one group, so the aggregates are computed
  // over no members and give one row. With keys, an empty input gives no rows.
  if (groups.empty() && group.keys.empty()) groups.emplace_back();

  // One oracle serves all groups and aggregates, so an EXISTS answer found for one member is
  // reused for later ones.
  SubstitutingExists exists;
  const EvalContext eval{.exists = &exists};
  SolutionList out;
  out.reserve(groups.size());
  BudgetMeter meter(context);
  for (auto& formed : groups) {
    Solution result;
    // The group formed for an empty input has no key entries, so the loop runs over the group's
    // own key and not over `names`.
    for (std::size_t i = 0; i < formed.key.size(); ++i) {
      if (formed.key[i]) result.bind(names[i], std::move(*formed.key[i]));
    }
    for (const auto& binding : group.aggregates) {
      // compute_aggregate goes through all members without awaiting, so the answers for every
      // member have to be ready before it starts.
      if (binding.aggregate.argument.has_value() && contains_exists(*binding.aggregate.argument)) {
        for (const auto& member : formed.members) {
          if (auto ready = co_await exists.prepare(*binding.aggregate.argument, member, context);
              !ready) {
            co_return std::unexpected(std::move(ready.error()));
          }
        }
      }
      // An aggregate that yields no value leaves its variable unbound; the group's row is still
      // given.
      if (auto value = compute_aggregate(binding.aggregate, formed.members, eval)) {
        result.bind(binding.variable, std::move(*value));
      }
    }
    out.push_back(std::move(result));
    if (auto over = meter.charge(out); !over) co_return std::unexpected(std::move(over.error()));
  }
  co_return out;
}

// DESCRIBE: the stored triples of each resource, one solution (s, p, o) per triple, resource by
// resource in the order the targets and the WHERE solutions give them.
asio::awaitable<ExecResult<SolutionList>> describe_resources(const algebra::Describe& describe,
                                                             const ExecutionContext& context) {
  std::vector<algebra::TermPattern> resources;
  // Without a WHERE part the targets are taken as they stand. Otherwise they are filled in from
  // each solution in turn, and a variable the solution does not bind contributes nothing.
  if (std::holds_alternative<algebra::Empty>(*describe.input)) {
    resources = describe.targets;
  } else {
    auto input = co_await evaluate_operator(*describe.input, context);
    if (!input) co_return input;
    for (const auto& solution : *input) {
      for (const auto& target : describe.targets) {
        if (const auto* variable = std::get_if<algebra::PatternVariable>(&target)) {
          if (const auto* value = solution.find(variable->name)) resources.push_back(*value);
        } else {
          resources.push_back(target);
        }
      }
    }
  }
  SolutionList out;
  BudgetMeter meter(context);
  for (const auto& resource : resources) {
    // A literal is never a subject; nothing describes it.
    if (as_literal(resource) != nullptr ||
        std::holds_alternative<algebra::PatternVariable>(resource)) {
      // A variable can get here when the targets were taken as they stand. Used as the subject
      // below, it would make the pattern match the triples of any subject.
      continue;
    }
    std::vector<algebra::TriplePattern> patterns(1);
    patterns.front().subject = resource;
    patterns.front().predicate = algebra::variable_term("p");
    patterns.front().object = algebra::variable_term("o");
    auto triples = co_await evaluate_bgp(SolutionList{}, patterns, context);
    if (!triples) co_return triples;
    for (auto& triple : *triples) {
      // The subject was a constant in the pattern, so the solutions carry only p and o and s has
      // to be added by hand.
      triple.bind(std::string("s"), resource);
      out.push_back(std::move(triple));
      if (auto over = meter.charge(out); !over) co_return std::unexpected(std::move(over.error()));
    }
  }
  co_return out;
}

}  // namespace

// Makes the check available outside the unnamed namespace. top_k_stored_quads uses it to turn down
// plans whose EXISTS would need awaiting during its scan.
bool expression_has_exists(const Expression& expression) { return contains_exists(expression); }

SolutionList distinct_solutions(SolutionList input) { return distinct_list(std::move(input)); }

// Has to name the same operators as the branches of evaluate_list_operator: one listed here
// without a branch there ends in the "not supported" error.
bool is_list_operator(const AlgebraOp& op) {
  return std::holds_alternative<algebra::Join>(op) || std::holds_alternative<algebra::LeftJoin>(op) ||
         std::holds_alternative<algebra::Union>(op) || std::holds_alternative<algebra::Minus>(op) ||
         std::holds_alternative<algebra::Filter>(op) || std::holds_alternative<algebra::Extend>(op) ||
         std::holds_alternative<algebra::Project>(op) ||
         std::holds_alternative<algebra::Distinct>(op) ||
         std::holds_alternative<algebra::Order>(op) || std::holds_alternative<algebra::Slice>(op) ||
         std::holds_alternative<algebra::Group>(op) || std::holds_alternative<algebra::Ask>(op) ||
         std::holds_alternative<algebra::Describe>(op);
}

// Evaluates the operands completely, left before right, and hands the lists to the matching body
// above. An operand's error is returned at once, so after a failing left side the right one is not
// evaluated.
asio::awaitable<ExecResult<SolutionList>> evaluate_list_operator(const AlgebraOp& op,
                                                                 const ExecutionContext& context) {
  if (const auto* join = std::get_if<algebra::Join>(&op)) {
    // Tested before any operand is evaluated: a join made of patterns goes to
    // evaluate_pattern_join as a whole instead of being built from two complete lists.
    if (const auto operands = algebra::join_operands(op); algebra::is_pattern_join(operands)) {
      co_return co_await evaluate_pattern_join(operands, context);
    }
    auto left = co_await evaluate_operator(*join->left, context);
    if (!left) co_return left;
    auto right = co_await evaluate_operator(*join->right, context);
    if (!right) co_return right;
    co_return co_await join_lists(*left, *right, context);
  }
  if (const auto* left_join = std::get_if<algebra::LeftJoin>(&op)) {
    auto left = co_await evaluate_operator(*left_join->left, context);
    if (!left) co_return left;
    auto right = co_await evaluate_operator(*left_join->right, context);
    if (!right) co_return right;
    co_return co_await left_join_lists(*left, *right, left_join->expression, context);
  }
  if (const auto* minus = std::get_if<algebra::Minus>(&op)) {
    auto left = co_await evaluate_operator(*minus->left, context);
    if (!left) co_return left;
    auto right = co_await evaluate_operator(*minus->right, context);
    if (!right) co_return right;
    co_return co_await minus_lists(std::move(*left), *right, context);
  }
  if (const auto* union_op = std::get_if<algebra::Union>(&op)) {
    // The branches are appended in their given order and duplicates are kept. The budget is
    // checked after each branch, so a union that has grown too large stops before the next one is
    // evaluated.
    SolutionList out;
    for (const auto& branch : union_op->branches) {
      auto part = co_await evaluate_operator(branch, context);
      if (!part) co_return part;
      out.insert(out.end(), std::make_move_iterator(part->begin()),
                 std::make_move_iterator(part->end()));
      BudgetMeter meter(context);
      if (auto over = meter.charge(out); !over) co_return std::unexpected(std::move(over.error()));
    }
    co_return out;
  }
  if (const auto* filter = std::get_if<algebra::Filter>(&op)) {
    auto input = co_await evaluate_operator(*filter->input, context);
    if (!input) co_return input;
    co_return co_await filter_list(std::move(*input), filter->expression, context);
  }
  if (const auto* extend = std::get_if<algebra::Extend>(&op)) {
    auto input = co_await evaluate_operator(*extend->input, context);
    if (!input) co_return input;
    co_return co_await extend_list(std::move(*input), *extend, context);
  }
  if (const auto* project = std::get_if<algebra::Project>(&op)) {
    auto input = co_await evaluate_operator(*project->input, context);
    if (!input) co_return input;
    co_return project_list(*input, project->variables);
  }
  if (const auto* distinct = std::get_if<algebra::Distinct>(&op)) {
    auto input = co_await evaluate_operator(*distinct->input, context);
    if (!input) co_return input;
    co_return distinct_list(std::move(*input));
  }
  if (const auto* order = std::get_if<algebra::Order>(&op)) {
    auto input = co_await evaluate_operator(*order->input, context);
    if (!input) co_return input;
    co_return co_await order_list(std::move(*input), order->conditions, std::nullopt, context);
  }
  if (const auto* ask = std::get_if<algebra::Ask>(&op)) {
    auto input = co_await evaluate_operator(*ask->input, context);
    if (!input) co_return input;
    // ASK always gives exactly one solution, whose only binding is a boolean telling whether the
    // input had any.
    SolutionList out(1);
    out.front().bind(std::string("__ask_result"), boolean_literal(!input->empty()));
    co_return out;
  }
  if (const auto* describe = std::get_if<algebra::Describe>(&op)) {
    co_return co_await describe_resources(*describe, context);
  }
  if (const auto* group = std::get_if<algebra::Group>(&op)) {
    auto input = co_await evaluate_operator(*group->input, context);
    if (!input) co_return input;
    co_return co_await group_list(std::move(*input), *group, context);
  }
  if (const auto* slice = std::get_if<algebra::Slice>(&op)) {
    // The shortcut is tried first because it can avoid evaluating the whole input. `top` is the
    // result only if `handled` was set.
    bool handled = false;
    auto top = co_await slice_over_order(*slice, context, handled);
    if (handled) co_return top;
    auto input = co_await evaluate_operator(*slice->input, context);
    if (!input) co_return input;
    co_return slice_list(std::move(*input), slice->offset, slice->limit);
  }
  co_return std::unexpected(core::SystemError(core::QueryErrorKind::Execution{
      "operator not supported yet: " + std::string(algebra::kind_name(op))}));
}

}  // namespace zinq::executor

// ---------------------------------------------------------------------------------------------
// The bodies above for evaluators that produce their operands themselves.

namespace zinq::executor {

// Passes its arguments on by reference, so both lists must stay alive until the returned awaitable
// has finished.
asio::awaitable<ExecResult<SolutionList>> join_solution_lists(const SolutionList& left,
                                                              const SolutionList& right,
                                                              const ExecutionContext& context) {
  co_return co_await join_lists(left, right, context);
}

asio::awaitable<ExecResult<SolutionList>> left_join_solution_lists(
    const SolutionList& left, const SolutionList& right,
    const std::optional<algebra::Expression>& expression, const ExecutionContext& context) {
  co_return co_await left_join_lists(left, right, expression, context);
}

// Takes `left` by value to match minus_lists, which moves the surviving solutions out; a caller
// that needs its list afterwards has to pass a copy.
asio::awaitable<ExecResult<SolutionList>> minus_solution_lists(SolutionList left,
                                                               const SolutionList& right,
                                                               const ExecutionContext& context) {
  co_return co_await minus_lists(std::move(left), right, context);
}

// Applies an operator with a single input to a list the caller has already computed, and never
// evaluates the operator's own input. Operators without a branch here, among them the joins,
// Group, Ask and Describe, end in the error at the bottom.
asio::awaitable<ExecResult<SolutionList>> apply_list_operator(const algebra::AlgebraOp& op,
                                                              SolutionList input,
                                                              const ExecutionContext& context) {
  if (const auto* filter = std::get_if<algebra::Filter>(&op)) {
    co_return co_await filter_list(std::move(input), filter->expression, context);
  }
  if (const auto* extend = std::get_if<algebra::Extend>(&op)) {
    co_return co_await extend_list(std::move(input), *extend, context);
  }
  if (const auto* project = std::get_if<algebra::Project>(&op)) {
    co_return project_list(input, project->variables);
  }
  if (std::holds_alternative<algebra::Distinct>(op)) co_return distinct_list(std::move(input));
  if (const auto* order = std::get_if<algebra::Order>(&op)) {
    co_return co_await order_list(std::move(input), order->conditions, std::nullopt, context);
  }
  if (const auto* slice = std::get_if<algebra::Slice>(&op)) {
    // The input is already complete, so there is no scan to cut short and the slice is simply
    // taken from it. The same holds for Order above, which sorts the whole list.
    co_return slice_list(std::move(input), slice->offset, slice->limit);
  }
  co_return std::unexpected(core::SystemError(core::QueryErrorKind::Execution{
      "operator not supported yet: " + std::string(algebra::kind_name(op))}));
}

}  // namespace zinq::executor
