/*
 * Gathers the names of variables that expressions and operator trees mention. The two collectors
 * call each other: operators hand over their conditions, and an EXISTS expression hands back its
 * pattern. Both only add to the caller's set, so several calls can build one union. A name in the
 * set may still be unbound in some rows. An operator type without a branch of its own is passed
 * through by its input member, so one that brings in variables needs its own branch.
 */
#include <type_traits>

#include <zinq/algebra/variables.hpp>

namespace zinq::algebra {

namespace {

// A term that is not itself a variable adds nothing.
void add_term(const TermPattern& term, VariableSet& out) {
  if (const auto* v = std::get_if<PatternVariable>(&term)) out.insert(v->name);
}

void add_optional_term(const std::optional<TermPattern>& term, VariableSet& out) {
  if (term) add_term(*term, out);
}

}  // namespace

void collect_expression_variables(const Expression& expression, VariableSet& out) {
  std::visit(
      [&out](const auto& e) {
        using T = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Leaf>) {
          add_term(e.term, out);
        } else if constexpr (std::is_same_v<T, Binary>) {
          collect_expression_variables(*e.left, out);
          collect_expression_variables(*e.right, out);
        } else if constexpr (std::is_same_v<T, Unary>) {
          collect_expression_variables(*e.operand, out);
        } else if constexpr (std::is_same_v<T, Bound>) {
          out.insert(e.variable);
        } else if constexpr (std::is_same_v<T, If>) {
          collect_expression_variables(*e.condition, out);
          collect_expression_variables(*e.then, out);
          collect_expression_variables(*e.otherwise, out);
        } else if constexpr (std::is_same_v<T, Coalesce> || std::is_same_v<T, FunctionCall> ||
                             std::is_same_v<T, CustomFunction>) {
          for (const auto& a : e.arguments) collect_expression_variables(a, out);
        } else if constexpr (std::is_same_v<T, In> || std::is_same_v<T, NotIn>) {
          collect_expression_variables(*e.operand, out);
          for (const auto& a : e.list) collect_expression_variables(a, out);
        } else if constexpr (std::is_same_v<T, Aggregate>) {
          // An aggregate may come without an argument and then adds no name.
          if (e.argument) collect_expression_variables(*e.argument, out);
        } else if constexpr (std::is_same_v<T, Exists>) {
          // Variables used only inside the EXISTS pattern are included. A filter on EXISTS { ?s ?p
          // ?o } therefore counts as using s, p and o, and push_filter_into_join moves it only to
          // a side that mentions all three.
          collect_pattern_variables(*e.pattern, out);
        }
      },
      static_cast<const Expression::variant&>(expression));
}

void collect_pattern_variables(const AlgebraOp& op, VariableSet& out) {
  std::visit(
      [&out](const auto& node) {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Bgp>) {
          for (const auto& p : node.patterns) {
            add_term(p.subject, out);
            add_term(p.predicate, out);
            add_term(p.object, out);
            add_optional_term(p.graph, out);
          }
        } else if constexpr (std::is_same_v<T, Join> || std::is_same_v<T, Minus> ||
                             std::is_same_v<T, Lateral>) {
          // The right side of a Minus counts as well, although it only removes rows and binds
          // nothing in the result.
          collect_pattern_variables(*node.left, out);
          collect_pattern_variables(*node.right, out);
        } else if constexpr (std::is_same_v<T, LeftJoin>) {
          collect_pattern_variables(*node.left, out);
          collect_pattern_variables(*node.right, out);
          // The condition may mention names that neither side has, so it is walked too.
          if (node.expression) collect_expression_variables(*node.expression, out);
        } else if constexpr (std::is_same_v<T, Union>) {
          for (const auto& b : node.branches) collect_pattern_variables(b, out);
        } else if constexpr (std::is_same_v<T, Filter>) {
          collect_expression_variables(node.expression, out);
          collect_pattern_variables(*node.input, out);
        } else if constexpr (std::is_same_v<T, Graph>) {
          add_term(node.graph, out);
          collect_pattern_variables(*node.input, out);
        } else if constexpr (std::is_same_v<T, Extend>) {
          out.insert(node.variable);
          collect_expression_variables(node.expression, out);
          collect_pattern_variables(*node.input, out);
        } else if constexpr (std::is_same_v<T, Project>) {
          // Names hidden by the projection are kept as well: projecting s over ?s ?p ?o still
          // gives s, p and o.
          for (const auto& v : node.variables) out.insert(v);
          collect_pattern_variables(*node.input, out);
        } else if constexpr (std::is_same_v<T, Group>) {
          // The input is left out because grouping ends the scope of its variables. Grouping ?s ?p
          // ?o by ?s with a count in ?c gives s and c, but neither p nor o.
          for (const auto& k : node.keys) add_term(k, out);
          for (const auto& a : node.aggregates) out.insert(a.variable);
        } else if constexpr (std::is_same_v<T, VarLengthExpand>) {
          out.insert(node.from);
          out.insert(node.edge);
          out.insert(node.to);
          collect_pattern_variables(*node.input, out);
        } else if constexpr (std::is_same_v<T, Path>) {
          // Only the two ends and the graph are terms that can bind a variable; the path
          // expression between them is not searched.
          add_term(node.pattern.subject, out);
          add_term(node.pattern.object, out);
          add_optional_term(node.pattern.graph, out);
        } else if constexpr (std::is_same_v<T, Values>) {
          // The columns name the variables; the cells are only their values.
          for (const auto& v : node.variables) out.insert(v);
        } else if constexpr (requires { node.input; }) {
          // Distinct, Reduced, Order, Slice, Service, Branch, Delta, History, Construct,
          // Describe, Ask, Modify: the input only.
          collect_pattern_variables(*node.input, out);
        }
        // Empty, InsertData, DeleteData, Load, GraphManagement, BranchManagement: nothing.
      },
      static_cast<const AlgebraOp::variant&>(op));
}

}  // namespace zinq::algebra
