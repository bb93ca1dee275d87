// The operator interpreter: one evaluation per operator, each awaited in place.
#include <zinq/executor/execute.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/executor/paths.hpp>
#include <zinq/executor/values.hpp>

#include "execute/budget.hpp"
#include "execute/list_operators.hpp"
#include "execute/var_length_expand.hpp"

namespace zinq::executor {

namespace {

core::SystemError execution_error(std::string detail) {
  return core::QueryErrorKind(core::QueryErrorKind::Execution{std::move(detail)});
}

// The dataset's named graphs that GRAPH may reach, each with its text, sorted by that text (the
// set's own order varies between runs). The caller has checked that the dataset lists them.
std::vector<std::pair<std::string, algebra::TermPattern>> visible_named_graphs(
    const algebra::Graph& graph, const ExecutionContext& context) {
  algebra::TriplePattern probe;
  probe.graph = graph.graph;
  std::vector<std::pair<std::string, algebra::TermPattern>> visible;
  for (const TermId& id : *context.dataset.named_graphs) {
    const blockstore::EncodedQuad quad{id, id, blockstore::EncodedObject::text(""), id};
    if (!graph_visible(probe, quad, context.dataset)) continue;
    algebra::TermPattern term = decode_term_id(id, context.storage.dictionary());
    visible.emplace_back(algebra::render_term(term), std::move(term));
  }
  std::ranges::sort(visible, {}, &std::pair<std::string, algebra::TermPattern>::first);
  return visible;
}

// GRAPH over the empty group: one solution per named graph of the dataset, binding the graph
// variable, or for a graph IRI one empty solution when it names one of them. The graph travels
// in the patterns otherwise; with no pattern to carry it, the dataset's list answers. Without a
// list of named graphs the empty group runs as it is.
std::optional<SolutionList> named_graphs_of_empty_group(const algebra::Graph& graph,
                                                        const ExecutionContext& context) {
  const auto* bgp = std::get_if<algebra::Bgp>(&*graph.input);
  const bool empty_group =
      (bgp != nullptr && bgp->patterns.empty()) || std::holds_alternative<algebra::Empty>(*graph.input);
  if (!empty_group || !context.dataset.named_graphs) return std::nullopt;
  auto visible = visible_named_graphs(graph, context);
  SolutionList out;
  if (const auto* variable = std::get_if<algebra::PatternVariable>(&graph.graph)) {
    for (auto& [text, term] : visible) {
      Solution solution;
      solution.bind(variable->name, std::move(term));
      out.push_back(std::move(solution));
    }
    return out;
  }
  const auto wanted = pattern_term_id(graph.graph, Solution{});
  for (const auto& [text, term] : visible) {
    if (wanted && pattern_term_id(term, Solution{}) == wanted) {
      out.emplace_back();
      break;
    }
  }
  return out;
}

bool holds_group(const algebra::AlgebraOp& op) {
  if (std::holds_alternative<algebra::Group>(op)) return true;
  return std::ranges::any_of(algebra::children(op),
                             [](const algebra::AlgebraOp* child) { return holds_group(*child); });
}

// Puts `term` wherever a pattern under `op` names the graph variable `name`.
void fix_graph(algebra::AlgebraOp& op, const std::string& name, const algebra::TermPattern& term) {
  const auto names_variable = [&](const std::optional<algebra::TermPattern>& graph) {
    const auto* variable = graph ? std::get_if<algebra::PatternVariable>(&*graph) : nullptr;
    return variable != nullptr && variable->name == name;
  };
  if (auto* bgp = std::get_if<algebra::Bgp>(&op)) {
    for (auto& pattern : bgp->patterns) {
      if (names_variable(pattern.graph)) pattern.graph = term;
    }
  } else if (auto* path = std::get_if<algebra::Path>(&op)) {
    if (names_variable(path->pattern.graph)) path->pattern.graph = term;
  } else if (auto* inner = std::get_if<algebra::Graph>(&op)) {
    if (names_variable(inner->graph)) inner->graph = term;
  } else if (auto* group = std::get_if<algebra::Group>(&op)) {
    // With the graph fixed it is no longer a key: the graph's one group exists even when empty.
    std::erase_if(group->keys, [&](const algebra::TermPattern& key) {
      const auto* variable = std::get_if<algebra::PatternVariable>(&key);
      return variable != nullptr && variable->name == name;
    });
  }
  for (algebra::AlgebraOp* child : algebra::children(op)) fix_graph(*child, name, term);
}

}  // namespace

SolutionList values_solutions(const algebra::Values& values) {
  SolutionList out;
  out.reserve(values.rows.size());
  for (const auto& row : values.rows) {
    Solution solution;
    for (std::size_t i = 0; i < row.size() && i < values.variables.size(); ++i) {
      if (row[i]) solution.bind(values.variables[i], term_clone(*row[i]));
    }
    out.push_back(std::move(solution));
  }
  return out;
}

namespace {

// A heap block as the allocator hands it out: the bytes asked for and its header, in 16-byte
// steps, at least 32.
std::uint64_t heap_block(std::uint64_t bytes) { return std::max<std::uint64_t>(32, (bytes + 8 + 15) & ~std::uint64_t{15}); }

// The heap block of a string's text; short texts live inside the string.
std::uint64_t string_heap(const std::string& text) {
  return text.capacity() > 15 ? heap_block(text.capacity() + 1) : 0;
}

std::uint64_t iri_heap(const algebra::IriRef& iri) {
  if (iri.is_full()) return string_heap(iri.full().str());
  const auto& prefixed = std::get<algebra::PrefixedName>(iri);
  return string_heap(prefixed.prefix) + string_heap(prefixed.local);
}

}  // namespace

std::uint64_t estimated_term_heap_bytes(const algebra::TermPattern& term) {
  return std::visit(
      [](const auto& value) -> std::uint64_t {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, algebra::IriRef>) {
          return iri_heap(value);
        } else if constexpr (std::is_same_v<T, algebra::PatternLiteral>) {
          return string_heap(value.value) + (value.lang ? string_heap(*value.lang) : 0) +
                 (value.datatype ? iri_heap(*value.datatype) : 0);
        } else if constexpr (std::is_same_v<T, algebra::BlankNodeLabel>) {
          return string_heap(value.label);
        } else if constexpr (std::is_same_v<T, algebra::PatternVariable>) {
          return string_heap(value.name);
        } else if constexpr (std::is_same_v<T, algebra::TripleTerm>) {
          return 3 * heap_block(sizeof(algebra::TermPattern)) +
                 estimated_term_heap_bytes(*value.subject) +
                 estimated_term_heap_bytes(*value.predicate) +
                 estimated_term_heap_bytes(*value.object);
        } else if constexpr (std::is_same_v<T, algebra::TermList>) {
          std::uint64_t total = heap_block(value.items.capacity() * sizeof(algebra::TermPattern));
          for (const auto& item : value.items) total += estimated_term_heap_bytes(item);
          return total;
        } else {
          return 0;
        }
      },
      static_cast<const algebra::TermPattern::variant&>(term));
}

std::uint64_t estimated_solution_bytes(const Solution& solution) {
  std::uint64_t total = sizeof(Solution);
  if (solution.empty()) return total;
  // The entries' buffer grows by doubling as bindings are added.
  std::size_t capacity = 1;
  while (capacity < solution.size()) capacity *= 2;
  total += heap_block(capacity * sizeof(SolutionEntry));
  for (const auto& [name, value] : solution) {
    total += string_heap(name) + estimated_term_heap_bytes(value);
  }
  return total;
}

std::uint64_t estimated_list_bytes(const SolutionList& list) {
  if (list.empty()) return list.capacity() * sizeof(Solution);
  // Up to eight rows spread over the list stand for all of them.
  const std::size_t samples = std::min<std::size_t>(8, list.size());
  std::uint64_t sampled = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    sampled += estimated_solution_bytes(list[i * (list.size() - 1) / std::max<std::size_t>(1, samples - 1)]) -
               sizeof(Solution);
  }
  return list.capacity() * sizeof(Solution) + sampled * list.size() / samples;
}

namespace {

asio::awaitable<ExecResult<SolutionList>> evaluate_operator_body(const algebra::AlgebraOp& op,
                                                                 const ExecutionContext& context);

}  // namespace

// Every evaluation settles the query's memory meter when it ends: what its inputs were charged
// is gone with them, and its output is what the caller now holds.
asio::awaitable<ExecResult<SolutionList>> evaluate_operator(const algebra::AlgebraOp& op,
                                                            const ExecutionContext& context) {
  QueryMemory& memory = *context.memory;
  const std::uint64_t before = memory.held.load();
  auto result = co_await evaluate_operator_body(op, context);
  if (result) {
    memory.settle(before + estimated_list_bytes(*result));
    if (memory.held.load() > context.budget.max_bytes) {
      memory.exceeded.store(true);
      co_return std::unexpected(memory_budget_error(context.budget));
    }
    if (memory.over_node_limit()) co_return std::unexpected(node_memory_error(*memory.node));
  }
  co_return result;
}

namespace {

asio::awaitable<ExecResult<SolutionList>> evaluate_operator_body(const algebra::AlgebraOp& op,
                                                                 const ExecutionContext& context) {
  if (const auto* graph = std::get_if<algebra::Graph>(&op)) {
    if (auto graphs = named_graphs_of_empty_group(*graph, context)) co_return std::move(*graphs);
    // A grouping under GRAPH ?g groups each graph on its own: a graph where nothing matches
    // still has its group (COUNT gives 0 there), which one pass over all graphs cannot see.
    const auto* variable = std::get_if<algebra::PatternVariable>(&graph->graph);
    if (variable != nullptr && context.dataset.named_graphs && holds_group(*graph->input)) {
      SolutionList out;
      for (const auto& [text, term] : visible_named_graphs(*graph, context)) {
        algebra::AlgebraOp input = *graph->input;
        fix_graph(input, variable->name, term);
        auto solutions = co_await evaluate_operator(input, context);
        if (!solutions) co_return std::unexpected(std::move(solutions.error()));
        for (Solution& solution : *solutions) {
          if (const auto* bound = solution.find(variable->name)) {
            if (!term_eq(*bound, term)) continue;
          } else {
            solution.bind(variable->name, term_clone(term));
          }
          out.push_back(std::move(solution));
        }
      }
      co_return out;
    }
  }
  // Operators that yield their input's solutions unchanged: graph selection travels in the
  // patterns, the state was chosen before the evaluation, the caller applies templates.
  const algebra::AlgebraOp* input = std::visit(
      [](const auto& node) -> const algebra::AlgebraOp* {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, algebra::Graph> || std::is_same_v<T, algebra::Reduced> ||
                      std::is_same_v<T, algebra::Construct> ||
                      std::is_same_v<T, algebra::Branch> || std::is_same_v<T, algebra::Delta> ||
                      std::is_same_v<T, algebra::History>) {
          return &*node.input;
        } else {
          return nullptr;
        }
      },
      static_cast<const algebra::AlgebraOp::variant&>(op));
  if (input != nullptr) co_return co_await evaluate_operator(*input, context);

  if (is_list_operator(op)) co_return co_await evaluate_list_operator(op, context);
  if (const auto* bgp = std::get_if<algebra::Bgp>(&op)) {
    co_return co_await evaluate_bgp(SolutionList{}, bgp->patterns, context);
  }
  if (const auto* values = std::get_if<algebra::Values>(&op)) {
    SolutionList out = values_solutions(*values);
    BudgetMeter meter(context);
    if (auto over = meter.charge(out); !over) co_return std::unexpected(std::move(over.error()));
    co_return out;
  }
  if (std::holds_alternative<algebra::Empty>(op)) co_return SolutionList(1);
  if (const auto* path = std::get_if<algebra::Path>(&op)) {
    co_return co_await evaluate_path_operator(*path, Solution{}, context);
  }
  if (const auto* lateral = std::get_if<algebra::Lateral>(&op)) {
    co_return co_await evaluate_lateral(*lateral, Solution{}, context);
  }
  if (const auto* expand = std::get_if<algebra::VarLengthExpand>(&op)) {
    co_return co_await evaluate_var_length_expand(*expand, context);
  }
  if (const auto* service = std::get_if<algebra::Service>(&op)) {
    // Remote endpoints are not queried, and local data must not pass for their answer.
    if (service->silent) co_return SolutionList(1);
    co_return std::unexpected(execution_error("SERVICE not supported"));
  }
  // Updates and branch management are carried out by the update side, never here.
  if (std::holds_alternative<algebra::InsertData>(op) ||
      std::holds_alternative<algebra::DeleteData>(op) ||
      std::holds_alternative<algebra::Modify>(op) || std::holds_alternative<algebra::Load>(op) ||
      std::holds_alternative<algebra::GraphManagement>(op) ||
      std::holds_alternative<algebra::BranchManagement>(op)) {
    co_return SolutionList{};
  }
  co_return std::unexpected(
      execution_error("operator not supported yet: " + std::string(algebra::kind_name(op))));
}

}  // namespace

asio::awaitable<ExecResult<SolutionList>> evaluate_algebra(const algebra::AlgebraOp& op,
                                                           const ExecutionContext& context) {
  co_return co_await evaluate_operator(op, context);
}

}  // namespace zinq::executor
