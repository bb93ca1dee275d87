#include <zinq/algebra/pattern_join.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace zinq::algebra {

namespace {

// The variables of a Bgp's patterns or of a path's ends and graph: each such variable is bound
// in every solution of the operand.
VariableSet mentioned_variables(const AlgebraOp& op) {
  VariableSet out;
  collect_pattern_variables(op, out);
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

// A path is estimated as the triple pattern of its predicate when it is one predicate, maybe
// repeated, and as a pattern of any predicate otherwise.
std::uint64_t estimate_path(const PathPattern& path, const VariableSet& bound,
                            const StatisticsSource& statistics) {
  const PathExpression* inner = &path.path;
  if (const auto* more = std::get_if<PathOneOrMore>(inner)) inner = &*more->path;
  else if (const auto* any = std::get_if<PathZeroOrMore>(inner)) inner = &*any->path;
  TriplePattern pattern{path.subject, variable_term(" path"), path.object, path.graph};
  if (const auto* predicate = std::get_if<PathPredicate>(inner)) pattern.predicate = predicate->iri;
  return estimate_pattern_cardinality(pattern, bound, statistics);
}

// A Bgp of several patterns is estimated by its most selective one.
std::uint64_t estimate_part(const AlgebraOp& op, const VariableSet& bound,
                            const StatisticsSource& statistics) {
  if (const auto* bgp = std::get_if<Bgp>(&op)) {
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (const auto& pattern : bgp->patterns) {
      best = std::min(best, estimate_pattern_cardinality(pattern, bound, statistics));
    }
    return bgp->patterns.empty() ? 1 : best;
  }
  if (const auto* path = std::get_if<Path>(&op)) {
    return estimate_path(path->pattern, bound, statistics);
  }
  std::uint64_t total = 0;
  if (const auto alternatives = pattern_alternatives(op)) {
    for (const auto& branch : *alternatives->branches) {
      // A filter keeps no more than its pattern finds: estimated as the pattern.
      const AlgebraOp& pattern = *alternative_pattern(branch).pattern;
      total = saturating_add(total, estimate_part(pattern, bound, statistics));
    }
  }
  return total;
}

}  // namespace

AlternativePattern alternative_pattern(const AlgebraOp& branch) {
  AlternativePattern out;
  const AlgebraOp* at = &branch;
  while (const auto* filter = std::get_if<Filter>(at)) {
    out.filters.push_back(at);
    at = &*filter->input;
  }
  std::reverse(out.filters.begin(), out.filters.end());
  if (std::holds_alternative<Bgp>(*at) || std::holds_alternative<Path>(*at)) out.pattern = at;
  return out;
}

std::optional<PatternAlternatives> pattern_alternatives(const AlgebraOp& op) {
  const auto* distinct = std::get_if<Distinct>(&op);
  if (distinct == nullptr) return std::nullopt;
  const auto* project = std::get_if<Project>(&*distinct->input);
  if (project == nullptr) return std::nullopt;
  const auto* branches = std::get_if<Union>(&*project->input);
  if (branches == nullptr || branches->branches.empty()) return std::nullopt;
  for (const auto& branch : branches->branches) {
    // Only the pattern's variables: one a filter names may be left unbound.
    const AlgebraOp* pattern = alternative_pattern(branch).pattern;
    if (pattern == nullptr) return std::nullopt;
    const VariableSet mentioned = mentioned_variables(*pattern);
    for (const auto& name : project->variables) {
      if (!mentioned.contains(name)) return std::nullopt;
    }
  }
  return PatternAlternatives{&project->variables, &branches->branches};
}

std::vector<const AlgebraOp*> join_operands(const AlgebraOp& op) {
  std::vector<const AlgebraOp*> out;
  std::vector<const AlgebraOp*> pending{&op};
  while (!pending.empty()) {
    const AlgebraOp* at = pending.back();
    pending.pop_back();
    if (const auto* join = std::get_if<Join>(at)) {
      pending.push_back(&*join->right);
      pending.push_back(&*join->left);
    } else {
      out.push_back(at);
    }
  }
  return out;
}

bool is_pattern_join(const std::vector<const AlgebraOp*>& operands) {
  bool alternatives = false;
  for (const AlgebraOp* op : operands) {
    if (pattern_alternatives(*op)) {
      alternatives = true;
    } else if (!std::holds_alternative<Bgp>(*op) && !std::holds_alternative<Path>(*op)) {
      return false;
    }
  }
  return alternatives;
}

VariableSet pattern_part_variables(const AlgebraOp& op) {
  if (std::holds_alternative<Bgp>(op) || std::holds_alternative<Path>(op)) {
    return mentioned_variables(op);
  }
  // Not the variables of the alternatives' branches: only the projected ones reach the join.
  VariableSet out;
  if (const auto alternatives = pattern_alternatives(op)) {
    out.insert(alternatives->variables->begin(), alternatives->variables->end());
  }
  return out;
}

AlgebraOp order_pattern_join(AlgebraOp op, const StatisticsSource& statistics) {
  if (!std::holds_alternative<Join>(op) || !is_pattern_join(join_operands(op))) return op;
  std::vector<AlgebraOp> parts;
  for (AlgebraOp& operand : flatten_join(std::move(op))) {
    if (auto* bgp = std::get_if<Bgp>(&operand); bgp != nullptr && bgp->patterns.size() > 1) {
      for (auto& pattern : bgp->patterns) parts.push_back(Bgp{{std::move(pattern)}});
    } else {
      parts.push_back(std::move(operand));
    }
  }
  std::vector<VariableSet> variables;
  variables.reserve(parts.size());
  for (const auto& part : parts) variables.push_back(pattern_part_variables(part));

  // Greedy: among the parts that share a variable with those taken (all of them while none
  // does), the first with the smallest estimate once the taken parts' variables are bound.
  std::vector<bool> taken(parts.size(), false);
  VariableSet bound;
  std::vector<AlgebraOp> ordered;
  ordered.reserve(parts.size());
  for (std::size_t step = 0; step < parts.size(); ++step) {
    const auto connected = [&](std::size_t i) {
      return std::any_of(variables[i].begin(), variables[i].end(),
                         [&](const std::string& name) { return bound.contains(name); });
    };
    bool any_connected = false;
    for (std::size_t i = 0; i < parts.size() && !any_connected; ++i) {
      any_connected = !taken[i] && connected(i);
    }
    std::size_t best = parts.size();
    std::uint64_t best_estimate = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (taken[i] || (any_connected && !connected(i))) continue;
      const std::uint64_t estimate = estimate_part(parts[i], bound, statistics);
      if (best == parts.size() || estimate < best_estimate) {
        best = i;
        best_estimate = estimate;
      }
    }
    taken[best] = true;
    bound.insert(variables[best].begin(), variables[best].end());
    // Adjacent patterns go back into one Bgp, evaluated in this order.
    auto* last = ordered.empty() ? nullptr : std::get_if<Bgp>(&ordered.back());
    auto* next = std::get_if<Bgp>(&parts[best]);
    if (last != nullptr && next != nullptr) {
      for (auto& pattern : next->patterns) last->patterns.push_back(std::move(pattern));
    } else {
      ordered.push_back(std::move(parts[best]));
    }
  }
  AlgebraOp out = std::move(ordered.front());
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    out = Join{std::move(out), std::move(ordered[i])};
  }
  return out;
}

}  // namespace zinq::algebra
