// Translation of group graph patterns and property paths. Elements keep their source order in
// a left-deep tree; a group's FILTERs apply to the whole group; an OPTIONAL group's own FILTERs
// become the condition of its LeftJoin, so they see the variables of both sides.
#include "translation.hpp"

#include <zinq/algebra/variables.hpp>

#include <algorithm>
#include <type_traits>
#include <variant>

namespace zinq::parse_sparql::detail {

namespace {

using algebra::AlgebraOp;
using algebra::Expression;

// Empty is the starting value of a group that has no pattern yet, and the joins below treat it as
// "nothing to combine with".
bool is_empty(const AlgebraOp& op) { return std::holds_alternative<algebra::Empty>(op); }

// The FILTER conditions of a group as one condition: (f1 && f2) && f3 ...
Expression conjunction(std::vector<Expression> filters) {
  // front() needs at least one filter; group_parts checks for that before it calls. Each round
  // then wraps the condition built so far as the left side of a new And.
  Expression out = std::move(filters.front());
  for (std::size_t i = 1; i < filters.size(); ++i) {
    out = algebra::Binary{algebra::BinaryOperator::And, std::move(out), std::move(filters[i])};
  }
  return out;
}

// Operators whose graph scoping consists of passing the graph to their one input. Order is among
// them, but its sort conditions are visited as well.
template <typename T>
constexpr bool kInputOnly =
    std::is_same_v<T, algebra::Distinct> || std::is_same_v<T, algebra::Reduced> ||
    std::is_same_v<T, algebra::Order> || std::is_same_v<T, algebra::Slice>;

// Declared ahead because it and scope_expressions call each other.
void scope_expression(Expression& expression, const algebra::TermPattern& graph);

void scope_expressions(std::vector<Expression>& list, const algebra::TermPattern& graph) {
  for (auto& e : list) scope_expression(e, graph);
}

// EXISTS patterns inside an expression are matched in the same active graph.
void scope_expression(Expression& expression, const algebra::TermPattern& graph) {
  // Walks down through operands and arguments to reach each EXISTS. Kinds without a branch are
  // left as they are; a Leaf or a Bound, for example, has no pattern inside.
  std::visit(
      [&graph](auto& e) {
        using T = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<T, algebra::Exists>) {
          scope_pattern_to_graph(*e.pattern, graph);
        } else if constexpr (std::is_same_v<T, algebra::Binary>) {
          scope_expression(*e.left, graph);
          scope_expression(*e.right, graph);
        } else if constexpr (std::is_same_v<T, algebra::Unary>) {
          scope_expression(*e.operand, graph);
        } else if constexpr (std::is_same_v<T, algebra::If>) {
          scope_expression(*e.condition, graph);
          scope_expression(*e.then, graph);
          scope_expression(*e.otherwise, graph);
        } else if constexpr (std::is_same_v<T, algebra::Coalesce> ||
                             std::is_same_v<T, algebra::FunctionCall> ||
                             std::is_same_v<T, algebra::CustomFunction>) {
          scope_expressions(e.arguments, graph);
        } else if constexpr (std::is_same_v<T, algebra::In> || std::is_same_v<T, algebra::NotIn>) {
          scope_expression(*e.operand, graph);
          scope_expressions(e.list, graph);
        }
      },
      static_cast<Expression::variant&>(expression));
}

// Searches the whole operator tree below `op`, not just its top, and stops at the first MINUS it
// finds. An operator without children gives false.
bool contains_minus(const AlgebraOp& op) {
  if (std::holds_alternative<algebra::Minus>(op)) return true;
  return std::ranges::any_of(algebra::children(op),
                             [](const AlgebraOp* child) { return contains_minus(*child); });
}

// Whether GRAPH ?g over `inner` needs the graph in a variable of its own: the group uses ?g
// itself (a sub-select, an OPTIONAL or VALUES could bind it to something else), or a MINUS
// would otherwise see ?g as a variable both sides share.
bool needs_graph_carrier(const AlgebraOp& inner, const std::string& variable) {
  // The variables are collected before any graph is set on the patterns, so ?g is found here only
  // when the group itself mentions it.
  algebra::VariableSet used;
  algebra::collect_pattern_variables(inner, used);
  return used.contains(variable) || contains_minus(inner);
}

}  // namespace

// Writes the graph into the triple and path patterns below `op`, changing the tree in place. A
// pattern that has a graph already keeps it. Because element() translates inner groups first, an
// inner GRAPH has set its own graph by the time the outer one gets here.
void scope_pattern_to_graph(AlgebraOp& op, const algebra::TermPattern& graph) {
  // Null when the graph is a fixed IRI. Project and Group then need no extra variable, since there
  // is only one graph to tell apart.
  const auto* graph_variable = std::get_if<algebra::PatternVariable>(&graph);
  std::visit(
      [&](auto& node) {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, algebra::Bgp>) {
          for (auto& p : node.patterns) {
            if (!p.graph) p.graph = graph;
          }
        } else if constexpr (std::is_same_v<T, algebra::Path>) {
          if (!node.pattern.graph) node.pattern.graph = graph;
        } else if constexpr (std::is_same_v<T, algebra::Join> ||
                             std::is_same_v<T, algebra::Minus> ||
                             std::is_same_v<T, algebra::Lateral>) {
          scope_pattern_to_graph(*node.left, graph);
          scope_pattern_to_graph(*node.right, graph);
        } else if constexpr (std::is_same_v<T, algebra::LeftJoin>) {
          scope_pattern_to_graph(*node.left, graph);
          scope_pattern_to_graph(*node.right, graph);
          // The condition of an OPTIONAL may hold an EXISTS, whose pattern needs the graph too.
          if (node.expression) scope_expression(*node.expression, graph);
        } else if constexpr (std::is_same_v<T, algebra::Union>) {
          for (auto& branch : node.branches) scope_pattern_to_graph(branch, graph);
        } else if constexpr (std::is_same_v<T, algebra::Filter> ||
                             std::is_same_v<T, algebra::Extend>) {
          scope_pattern_to_graph(*node.input, graph);
          scope_expression(node.expression, graph);
        } else if constexpr (std::is_same_v<T, algebra::Project>) {
          // A sub-select is evaluated once per graph: its graph variable stays visible, so
          // the solutions join with the graph outside.
          scope_pattern_to_graph(*node.input, graph);
          // GRAPH ?g { SELECT ?s ... } turns the projected variables [s] into [s, g]. Without this
          // the projection would drop the graph, and a solution from one graph could join with a
          // pattern matched in another. The search prevents a second ?g.
          if (graph_variable != nullptr &&
              std::find(node.variables.begin(), node.variables.end(), graph_variable->name) ==
                  node.variables.end()) {
            node.variables.push_back(graph_variable->name);
          }
        } else if constexpr (std::is_same_v<T, algebra::Group>) {
          // Groups are formed within one graph.
          scope_pattern_to_graph(*node.input, graph);
          // A query that groups by ?s under GRAPH ?g gets the keys ?s and ?g, so rows from two
          // graphs never fall into one group. With no keys at all, ?g becomes the only one and
          // each graph is aggregated separately.
          if (graph_variable != nullptr &&
              std::find(node.keys.begin(), node.keys.end(), graph) == node.keys.end()) {
            node.keys.push_back(graph);
          }
        } else if constexpr (kInputOnly<T>) {
          scope_pattern_to_graph(*node.input, graph);
          if constexpr (std::is_same_v<T, algebra::Order>) {
            for (auto& c : node.conditions) scope_expression(c.expression, graph);
          }
        }
        // A nested Graph keeps its own graph; Service, Values, Empty and the branch patterns
        // are not entered.
      },
      static_cast<AlgebraOp::variant&>(op));
}

// Translates a group with its filters on top. They go on after all elements have been combined, so
// a FILTER written first still sees variables bound later in the group. The first filter ends up
// innermost.
Translated<AlgebraOp> Translator::group(const model::GroupPattern& g) {
  auto parts = group_parts(g);
  if (!parts) return std::unexpected(std::move(parts.error()));
  AlgebraOp out = std::move(parts->pattern);
  for (auto& filter : parts->filters) {
    // Asked once for each layer about to be added, with the start of the group as the position; a
    // failure ends the translation.
    auto stacked = stack_operator(g.span.start);
    if (!stacked) return std::unexpected(std::move(stacked.error()));
    out = algebra::Filter{std::move(out), std::move(filter)};
  }
  return out;
}

// Returns the pattern and the filters apart, because the callers use them differently: group()
// stacks the filters on the pattern, while an OPTIONAL turns them into its join condition. For { A
// OPTIONAL { B FILTER(f) } } the result is LeftJoin(A, B, f) with an empty filter list.
Translated<GroupParts> Translator::group_parts(const model::GroupPattern& g) {
  GroupParts parts{algebra::Empty{}, {}};
  // A reference into the result, so each assignment to acc below updates what is returned.
  AlgebraOp& acc = parts.pattern;
  for (const auto& item : g.elements) {
    const auto& value = item.value;
    // While nothing has been gathered, the next element has nothing to stand on, so no level is
    // asked for.
    if (!is_empty(acc)) {
      auto stacked = stack_operator(g.span.start);
      if (!stacked) return std::unexpected(std::move(stacked.error()));
    }
    // A FILTER leaves acc alone, so its place among the other elements does not matter.
    if (const auto* filter = std::get_if<model::FilterElement>(&value)) {
      auto e = expression(filter->expression);
      if (!e) return std::unexpected(std::move(e.error()));
      parts.filters.push_back(std::move(*e));
    } else if (const auto* optional = std::get_if<model::OptionalElement>(&value)) {
      // group_parts and not group: the filters must come back separately, or they would be applied
      // to the right side alone and could not see variables of the left.
      auto inner = group_parts(optional->group);
      if (!inner) return std::unexpected(std::move(inner.error()));
      std::optional<Expression> condition;
      if (!inner->filters.empty()) condition = conjunction(std::move(inner->filters));
      // As the first element of a group, an OPTIONAL has Empty as its left side. The same holds
      // for MINUS, LATERAL and BIND below.
      acc = algebra::LeftJoin{std::move(acc), std::move(inner->pattern), std::move(condition)};
    } else if (const auto* minus = std::get_if<model::MinusElement>(&value)) {
      // Unlike in an OPTIONAL, the filters of a MINUS or LATERAL group stay inside the right side,
      // so group() is used.
      auto inner = group(minus->group);
      if (!inner) return std::unexpected(std::move(inner.error()));
      acc = algebra::Minus{std::move(acc), std::move(*inner)};
    } else if (const auto* lateral = std::get_if<model::LateralElement>(&value)) {
      auto inner = group(lateral->group);
      if (!inner) return std::unexpected(std::move(inner.error()));
      acc = algebra::Lateral{std::move(acc), std::move(*inner)};
    } else if (const auto* bind = std::get_if<model::BindElement>(&value)) {
      auto e = expression(bind->expression);
      if (!e) return std::unexpected(std::move(e.error()));
      // Wraps only what came before the BIND; later elements are joined to the result. { A BIND(e
      // AS ?x) B } gives Join(Extend(A, x, e), B).
      acc = algebra::Extend{std::move(acc), bind->variable.name, std::move(*e)};
    } else {
      auto next = element(item);
      if (!next) return std::unexpected(std::move(next.error()));
      // Empty is dropped instead of joined: { {} A } gives just A, and A B C gives Join(Join(A,
      // B), C).
      if (is_empty(acc)) {
        acc = std::move(*next);
      } else if (!is_empty(*next)) {
        acc = algebra::Join{std::move(acc), std::move(*next)};
      }
    }
  }
  return parts;
}

// Translates one element that stands by itself. The kinds that need their left neighbour are
// handed back to group_parts at the end. A new element kind must therefore get a branch here or in
// group_parts; without one, the two would call each other without end.
Translated<AlgebraOp> Translator::element(const model::PatternElement& item) {
  const auto& value = item.value;
  if (const auto* triples_element = std::get_if<model::TriplesElement>(&value)) {
    auto patterns = triples(triples_element->triples, BlankNodes::AsVariables, std::nullopt);
    if (!patterns) return std::unexpected(std::move(patterns.error()));
    return algebra::Bgp{std::move(*patterns)};
  }
  if (const auto* path_triple = std::get_if<model::PathTripleElement>(&value)) {
    // Subject, path and object are translated in written order, so the leftmost error is the one
    // reported.
    auto s = term(path_triple->subject, BlankNodes::AsVariables);
    if (!s) return std::unexpected(std::move(s.error()));
    auto p = path(path_triple->path);
    if (!p) return std::unexpected(std::move(p.error()));
    auto o = term(path_triple->object, BlankNodes::AsVariables);
    if (!o) return std::unexpected(std::move(o.error()));
    // The last field is the graph; it stays unset until an enclosing GRAPH fills it in through
    // scope_pattern_to_graph.
    return algebra::Path{
        algebra::PathPattern{std::move(*s), std::move(*p), std::move(*o), std::nullopt}};
  }
  if (const auto* union_element = std::get_if<model::UnionElement>(&value)) {
    // The union stays flat: three branches give one node with three entries, in source order, and
    // not two nested nodes.
    algebra::Union out;
    out.branches.reserve(union_element->branches.size());
    for (const auto& branch : union_element->branches) {
      auto b = group(branch);
      if (!b) return std::unexpected(std::move(b.error()));
      out.branches.push_back(std::move(*b));
    }
    return out;
  }
  if (const auto* graph = std::get_if<model::GraphElement>(&value)) {
    auto name = term(graph->name, BlankNodes::AsVariables);
    if (!name) return std::unexpected(std::move(name.error()));
    // The group has to be complete before the choice below, because needs_graph_carrier inspects
    // the translated tree.
    auto inner = group(graph->group);
    if (!inner) return std::unexpected(std::move(inner.error()));
    const auto* variable = std::get_if<algebra::PatternVariable>(&*name);
    if (variable != nullptr && needs_graph_carrier(*inner, variable->name)) {
      // The group is matched in one graph at a time and binds the variable on its own: the
      // graph travels in a hidden variable, and an answer is kept when its own binding, if
      // any, is that graph (a MINUS inside then shares only the graph, not the variable).
      const algebra::TermPattern carrier = algebra::PatternVariable{fresh_variable("graph")};
      scope_pattern_to_graph(*inner, carrier);
      algebra::AlgebraOp scoped = algebra::Graph{std::move(*inner), carrier};
      // The condition reads !BOUND(?g) || sameTerm(?g, carrier). In graph <a>, a solution whose
      // group bound ?g to <b> is dropped, one that bound it to <a> is kept, and one that left it
      // unbound is kept as well.
      Expression same_graph = algebra::Binary{
          algebra::BinaryOperator::Or,
          algebra::Unary{algebra::UnaryOperator::Not, algebra::Bound{variable->name}},
          algebra::FunctionCall{algebra::BuiltinFunction::SameTerm,
                                {algebra::Leaf{*name}, algebra::Leaf{carrier}}}};
      algebra::AlgebraOp kept = algebra::Filter{std::move(scoped), std::move(same_graph)};
      // ?g gets its value only after the filter, which has to see the group's own binding first.
      // For rows that had ?g bound, the filter has already ensured that the value is the same.
      return algebra::Extend{std::move(kept), variable->name, algebra::Leaf{carrier}};
    }
    // The scoping reads *name, so it has to run before the name is moved into the Graph node.
    scope_pattern_to_graph(*inner, *name);
    return algebra::Graph{std::move(*inner), std::move(*name)};
  }
  if (const auto* service = std::get_if<model::ServiceElement>(&value)) {
    auto endpoint = term(service->endpoint, BlankNodes::AsVariables);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    auto inner = group(service->group);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return algebra::Service{std::move(*inner), std::move(*endpoint), service->silent};
  }
  if (const auto* values = std::get_if<model::ValuesBlock>(&value)) {
    algebra::Values out;
    // Cells are matched to variables by position, so both keep their source order.
    for (const auto& v : values->variables) out.variables.push_back(v.name);
    out.rows.reserve(values->rows.size());
    for (const auto& row : values->rows) {
      std::vector<std::optional<algebra::TermPattern>> cells;
      cells.reserve(row.size());
      for (const auto& cell : row) {
        // An UNDEF cell is stored as an empty optional and not skipped: the row (UNDEF 5) keeps 5
        // in the second column.
        if (!cell) {
          cells.emplace_back(std::nullopt);
          continue;
        }
        auto t = term(*cell, BlankNodes::AsVariables);
        if (!t) return std::unexpected(std::move(t.error()));
        cells.emplace_back(std::move(*t));
      }
      out.rows.push_back(std::move(cells));
    }
    return out;
  }
  if (const auto* sub = std::get_if<model::SubSelectElement>(&value)) return select(*sub->query);
  // A nested group is translated with its filters inside. In { A { B FILTER(f) } } the result is
  // Join(A, Filter(B, f)), so f does not see variables bound only in A.
  if (const auto* nested = std::get_if<model::NestedGroupElement>(&value)) {
    return group(*nested->group);
  }
  if (const auto* branch_element = std::get_if<model::BranchElement>(&value)) {
    auto inner = group(branch_element->group);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return algebra::Branch{std::move(*inner), branch_element->name};
  }
  if (const auto* delta = std::get_if<model::DeltaElement>(&value)) {
    auto inner = group(delta->group);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return algebra::Delta{std::move(*inner), delta->from, delta->to};
  }
  if (const auto* history = std::get_if<model::HistoryElement>(&value)) {
    auto inner = group(history->group);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return algebra::History{std::move(*inner), history->name};
  }
  // OPTIONAL, MINUS, LATERAL, FILTER and BIND combine with what comes before them.
  auto parts = group_parts(model::GroupPattern{{item}, {}});
  if (!parts) return std::unexpected(std::move(parts.error()));
  AlgebraOp out = std::move(parts->pattern);
  // The group held one item, so there is at most one filter: a lone FILTER(f) becomes
  // Filter(Empty, f).
  for (auto& filter : parts->filters) out = algebra::Filter{std::move(out), std::move(filter)};
  return out;
}

// Translates a path from the inside out, one node for each operator: ^a/b* becomes
// Sequence(Inverse(a), ZeroOrMore(b)). An IRI that cannot be resolved ends the work with its
// error.
Translated<algebra::PathExpression> Translator::path(const model::SparqlPath& value) const {
  using algebra::PathExpression;
  // wrap1 and wrap2 translate one or two inner paths and call `make` only when these succeed, so
  // the branches below need no error handling of their own.
  const auto wrap1 = [this](const model::SparqlPath& inner,
                            auto make) -> Translated<PathExpression> {
    auto p = path(inner);
    if (!p) return p;
    return make(std::move(*p));
  };
  const auto wrap2 = [this](const model::SparqlPath& first, const model::SparqlPath& second,
                            auto make) -> Translated<PathExpression> {
    auto a = path(first);
    if (!a) return a;
    auto b = path(second);
    if (!b) return b;
    return make(std::move(*a), std::move(*b));
  };
  if (const auto* iri = std::get_if<model::SpannedIri>(&value)) {
    auto resolved = resolve_iri_ref(*iri);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return algebra::PathPredicate{algebra::IriRef{std::move(*resolved)}};
  }
  if (const auto* p = std::get_if<model::InversePath>(&value)) {
    return wrap1(*p->path, [](PathExpression x) -> PathExpression {
      return algebra::PathInverse{std::move(x)};
    });
  }
  if (const auto* p = std::get_if<model::SequencePath>(&value)) {
    return wrap2(*p->first, *p->second, [](PathExpression a, PathExpression b) -> PathExpression {
      return algebra::PathSequence{std::move(a), std::move(b)};
    });
  }
  if (const auto* p = std::get_if<model::AlternativePath>(&value)) {
    return wrap2(*p->first, *p->second, [](PathExpression a, PathExpression b) -> PathExpression {
      return algebra::PathAlternative{std::move(a), std::move(b)};
    });
  }
  if (const auto* p = std::get_if<model::ZeroOrMorePath>(&value)) {
    return wrap1(*p->path, [](PathExpression x) -> PathExpression {
      return algebra::PathZeroOrMore{std::move(x)};
    });
  }
  if (const auto* p = std::get_if<model::OneOrMorePath>(&value)) {
    return wrap1(*p->path, [](PathExpression x) -> PathExpression {
      return algebra::PathOneOrMore{std::move(x)};
    });
  }
  if (const auto* p = std::get_if<model::ZeroOrOnePath>(&value)) {
    return wrap1(*p->path, [](PathExpression x) -> PathExpression {
      return algebra::PathZeroOrOne{std::move(x)};
    });
  }
  // A negated set with inverted members matches forwards by its plain members and backwards
  // by its inverted ones: !(a|^b) is !(a) | ^!(b).
  const auto& set = std::get<model::NegatedSetPath>(value);
  // Members are sorted by direction, keeping their order within each set: !(a|^b|c) gives forward
  // {a, c} and backward {b}.
  algebra::NegatedPropertySet forward;
  algebra::NegatedPropertySet backward;
  for (const auto& member : set.members) {
    auto resolved = resolve_iri_ref(member.iri);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    (member.inverse ? backward : forward).iris.emplace_back(std::move(*resolved));
  }
  // Returns early so that no side with an empty set is added: an empty negated set excludes
  // nothing and would match every predicate in that direction. A set without members also ends
  // here.
  if (backward.iris.empty()) return forward;
  PathExpression inverse = algebra::PathInverse{PathExpression{std::move(backward)}};
  // With inverted members only, !(^b) is just ^!(b), without an alternative around it.
  if (forward.iris.empty()) return inverse;
  return algebra::PathAlternative{PathExpression{std::move(forward)}, std::move(inverse)};
}

}  // namespace zinq::parse_sparql::detail
