// The walk reads its relationships through basic graph patterns, one level of every walk at a
// time: the frontier of all walks is the input of one pattern per direction and type, so a
// level costs a few pattern evaluations however many walks run. Each frontier row carries the
// index of its walk beside its node.
#include "execute/var_length_expand.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "execute/budget.hpp"
#include "execute/pages_internal.hpp"

namespace zinq::executor {

namespace {

using algebra::PatternVariable;
using algebra::TermPattern;

// Bytes a reached node is counted for: its id in the visited set and its binding.
constexpr std::uint64_t kVisitBytes = 160;

// Names no query can write (a space is no part of a variable name).
constexpr const char* kWalk = " walk";
constexpr const char* kNode = " walk node";
constexpr const char* kNext = " walk next";
constexpr const char* kType = " walk type";

TermPattern variable(const char* name) { return TermPattern(PatternVariable{name}); }

const TermId& rdf_type_id() {
  static const TermId id = *pattern_term_id(TermPattern(algebra::RdfType{}), Solution{});
  return id;
}

// A node of a walk: its term as a binding (with the stored id it was read from, if any) and
// the id that tells it apart.
struct Node {
  SolutionEntry entry;
  TermId id;
};

std::optional<Node> node_of(const SolutionEntry& entry, const Solution& solution) {
  if (std::holds_alternative<algebra::PatternLiteral>(entry.second)) return std::nullopt;
  std::optional<TermId> id =
      entry.has_stored_id ? std::optional<TermId>(entry.stored_id)
                          : pattern_term_id(entry.second, solution);
  if (!id) return std::nullopt;
  return Node{entry, *id};
}

void bind_entry(Solution& solution, const std::string& name, const SolutionEntry& entry) {
  if (entry.has_stored_id) {
    solution.bind_stored(name, entry.second, entry.stored_id, entry.stored_id_checked);
  } else {
    solution.bind(name, entry.second);
  }
}

// The patterns that follow one relationship from the node bound to kNode to kNext: per type,
// forwards for Out, backwards for In, both for Both; with no types, one pattern whose predicate
// is kType, filtered afterwards.
std::vector<algebra::TriplePattern> step_patterns(algebra::ExpandDirection direction,
                                                  const std::vector<TermPattern>& types) {
  std::vector<TermPattern> predicates = types;
  if (predicates.empty()) predicates.push_back(variable(kType));
  std::vector<algebra::TriplePattern> out;
  for (const TermPattern& predicate : predicates) {
    if (direction != algebra::ExpandDirection::In) {
      out.push_back({variable(kNode), predicate, variable(kNext), std::nullopt});
    }
    if (direction != algebra::ExpandDirection::Out) {
      out.push_back({variable(kNext), predicate, variable(kNode), std::nullopt});
    }
  }
  return out;
}

// Whether a solution of a step pattern is a relationship: an untyped walk skips rdf:type.
bool is_relationship(const Solution& solution) {
  const SolutionEntry* type = solution.find_entry(kType);
  if (type == nullptr) return true;
  const std::optional<TermId> id = pattern_term_id(type->second, solution);
  return !id || *id != rdf_type_id();
}

// One walk: an input row and a start node.
struct Walk {
  std::size_t row = 0;
  Node start;
  TermIdSet visited;
  std::vector<Node> reached;
};

class Expander {
 public:
  Expander(const algebra::VarLengthExpand& expand, const ExecutionContext& context)
      : expand_(expand), context_(context), meter_(context), checkpoint_(context.cancel) {}

  // Runs the walks of rows that share one list of step patterns to their end.
  asio::awaitable<ExecResult<void>> run(std::vector<Walk>& walks,
                                        const std::vector<algebra::TriplePattern>& patterns) {
    SolutionList frontier;
    for (std::size_t w = 0; w < walks.size(); ++w) {
      Walk& walk = walks[w];
      if (expand_.min == 0) {
        walk.visited.insert(walk.start.id);
        if (auto counted = visit(); !counted) co_return counted;
        walk.reached.push_back(walk.start);
      }
      if (expand_.max > 0 && expand_.min <= expand_.max) {
        frontier.push_back(frontier_row(w, walk.start));
      }
    }
    for (std::uint64_t depth = 1; !frontier.empty(); ++depth) {
      SolutionList next;
      for (std::size_t p = 0; p < patterns.size(); ++p) {
        // Built first: g++ 12 cannot keep an initializer list across an awaited call. The last
        // pattern takes the frontier itself; the others read a copy.
        std::vector<algebra::TriplePattern> one{patterns[p]};
        SolutionList input = p + 1 == patterns.size() ? std::move(frontier) : frontier;
        auto found = co_await evaluate_bgp(std::move(input), std::move(one), context_);
        if (!found) co_return std::unexpected(std::move(found.error()));
        for (const Solution& solution : *found) {
          if (checkpoint_.step()) {
            if (auto paused = co_await checkpoint_.pause(); !paused) co_return paused;
          }
          if (!is_relationship(solution)) continue;
          const SolutionEntry* walk_entry = solution.find_entry(kWalk);
          const SolutionEntry* next_entry = solution.find_entry(kNext);
          if (walk_entry == nullptr || next_entry == nullptr) continue;
          const std::size_t index = static_cast<std::size_t>(
              std::stoull(std::get<algebra::PatternLiteral>(walk_entry->second).value));
          Walk& walk = walks[index];
          std::optional<Node> node = node_of(*next_entry, solution);
          if (!node || !walk.visited.insert(node->id).second) continue;
          if (auto counted = visit(); !counted) co_return counted;
          if (depth >= expand_.min) walk.reached.push_back(*node);
          if (depth < expand_.max) next.push_back(frontier_row(index, *node));
        }
      }
      frontier = std::move(next);
    }
    co_return ExecResult<void>{};
  }

 private:
  static Solution frontier_row(std::size_t walk, const Node& node) {
    Solution row;
    algebra::PatternLiteral index;
    index.value = std::to_string(walk);
    row.bind(kWalk, TermPattern(std::move(index)));
    bind_entry(row, kNode, node.entry);
    return row;
  }

  // Counts a node a walk has just marked visited. Every node a walk reaches is held until the
  // walks end and most become output rows, so each counts against the row budget and its bytes
  // against the memory budget, whether or not it is far enough to be kept.
  ExecResult<void> visit() {
    ++visits_;
    if (visits_ > context_.budget.max_rows) {
      return std::unexpected(core::SystemError(core::QueryErrorKind::Execution{
          "query exceeds its row budget of " + std::to_string(context_.budget.max_rows) +
          " solutions"}));
    }
    if (visits_ % 64 == 1) return meter_.charge_bytes(visits_ * kVisitBytes);
    return {};
  }

  const algebra::VarLengthExpand& expand_;
  const ExecutionContext& context_;
  BudgetMeter meter_;
  CancellationCheckpoint checkpoint_;
  std::uint64_t visits_ = 0;
};

// The types of a row: a variable type takes the row's value (none when unbound).
std::vector<TermPattern> row_types(const std::vector<TermPattern>& types, const Solution& row,
                                   bool& any_unbound) {
  std::vector<TermPattern> out;
  for (const TermPattern& type : types) {
    if (const auto* v = std::get_if<PatternVariable>(&type)) {
      if (const TermPattern* bound = row.find(v->name)) {
        out.push_back(*bound);
      } else {
        any_unbound = true;
      }
    } else {
      out.push_back(type);
    }
  }
  return out;
}

bool has_variable_type(const std::vector<TermPattern>& types) {
  return std::ranges::any_of(
      types, [](const TermPattern& t) { return std::holds_alternative<PatternVariable>(t); });
}

// The nodes an unbound start ranges over: the ends of relationships a walk can leave by (the
// subjects for Out, the objects for In), and with a minimum of 0 every node of the default
// graphs (every subject, every object but a literal or a class), in order of first appearance.
asio::awaitable<ExecResult<std::vector<Node>>> start_nodes(const algebra::VarLengthExpand& expand,
                                                           const std::vector<TermPattern>& types,
                                                           const ExecutionContext& context) {
  const std::vector<algebra::TriplePattern> patterns =
      expand.min == 0 ? step_patterns(algebra::ExpandDirection::Out, {})
                      : step_patterns(expand.direction, types);
  std::vector<Node> out;
  TermIdSet seen;
  auto add = [&](const SolutionEntry* entry, const Solution& solution) {
    if (entry == nullptr) return;
    std::optional<Node> node = node_of(*entry, solution);
    if (node && seen.insert(node->id).second) out.push_back(std::move(*node));
  };
  for (const algebra::TriplePattern& pattern : patterns) {
    // Built first: g++ 12 destroys twice a temporary made inside the arguments of an awaited
    // call.
    std::vector<algebra::TriplePattern> one{pattern};
    SolutionList unit(1);
    auto found = co_await evaluate_bgp(std::move(unit), std::move(one), context);
    if (!found) co_return std::unexpected(std::move(found.error()));
    for (const Solution& solution : *found) {
      if (!is_relationship(solution)) {
        // An rdf:type quad still names its subject as a node.
        if (expand.min == 0) add(solution.find_entry(kNode), solution);
        continue;
      }
      add(solution.find_entry(kNode), solution);
      if (expand.min == 0) add(solution.find_entry(kNext), solution);
    }
  }
  co_return out;
}

}  // namespace

asio::awaitable<ExecResult<SolutionList>> evaluate_var_length_expand(
    const algebra::VarLengthExpand& expand, const ExecutionContext& context) {
  auto input = co_await evaluate_operator(*expand.input, context);
  if (!input) co_return input;

  // Walks share their levels when every row walks the same types.
  const bool shared_types = !has_variable_type(expand.types);
  std::vector<std::vector<algebra::TriplePattern>> group_patterns;
  std::optional<std::vector<Node>> all_starts;
  std::vector<std::vector<Walk>> group_walks;
  for (std::size_t r = 0; r < input->size(); ++r) {
    const Solution& row = (*input)[r];
    bool unbound_type = false;
    std::vector<TermPattern> types = row_types(expand.types, row, unbound_type);
    if (!shared_types || group_walks.empty()) {
      group_walks.emplace_back();
      // A type variable the row leaves unbound admits no relationship: with no other type,
      // only the zero-length walk remains.
      group_patterns.push_back(unbound_type && types.empty()
                                   ? std::vector<algebra::TriplePattern>{}
                                   : step_patterns(expand.direction, types));
    }
    std::vector<Walk>& walks = group_walks.back();
    if (const SolutionEntry* from = row.find_entry(expand.from)) {
      std::optional<Node> start = node_of(*from, row);
      if (!start) continue;
      walks.push_back(Walk{r, std::move(*start), {}, {}});
    } else {
      if (!shared_types || !all_starts) {
        auto starts = co_await start_nodes(expand, types, context);
        if (!starts) co_return std::unexpected(std::move(starts.error()));
        all_starts = std::move(*starts);
      }
      for (const Node& start : *all_starts) walks.push_back(Walk{r, start, {}, {}});
    }
  }

  Expander expander(expand, context);
  std::vector<Walk*> ordered;
  for (std::size_t g = 0; g < group_walks.size(); ++g) {
    if (auto ran = co_await expander.run(group_walks[g], group_patterns[g]); !ran) {
      co_return std::unexpected(std::move(ran.error()));
    }
    for (Walk& walk : group_walks[g]) ordered.push_back(&walk);
  }

  SolutionList out;
  BudgetMeter meter(context);
  for (const Walk* walk : ordered) {
    const Solution& row = (*input)[walk->row];
    for (const Node& node : walk->reached) {
      Solution solution = row.with_room(2);
      if (!solution.contains(expand.from)) bind_entry(solution, expand.from, walk->start.entry);
      if (const SolutionEntry* bound = solution.find_entry(expand.to)) {
        // A bound end (or the start's own variable) keeps only the walks that end there.
        std::optional<Node> end = node_of(*bound, solution);
        if (!end || end->id != node.id) continue;
      } else {
        bind_entry(solution, expand.to, node.entry);
      }
      out.push_back(std::move(solution));
      if (auto over = meter.charge(out); !over) co_return std::unexpected(std::move(over.error()));
    }
  }
  co_return out;
}

}  // namespace zinq::executor
